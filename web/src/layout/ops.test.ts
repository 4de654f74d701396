import { describe, expect, it } from 'vitest'
import { dividerSizes, evenSizes, layoutOrder, removePane, reorderPanes, replaceSizes, swapPanes } from './ops'
import { col, leaf, row } from '../test/records'
import type { Layout } from '../types'

const nested: Layout = row([0.5, 0.5], leaf('a'), col([0.3, 0.7], leaf('b'), leaf('c')))

describe('layout operations', () => {
  it('lists pane ids depth-first', () => {
    expect(layoutOrder(nested)).toEqual(['a', 'b', 'c'])
    expect(layoutOrder(null)).toEqual([])
  })

  it.each<[string, number[], Layout]>([
    ['the root', [], row([0.4, 0.6], leaf('a'), col([0.3, 0.7], leaf('b'), leaf('c')))],
    ['a nested split', [1], row([0.5, 0.5], leaf('a'), col([0.4, 0.6], leaf('b'), leaf('c')))],
    ['a path ending at a pane', [0], nested],
    ['a path through a pane', [0, 1], nested],
    ['a path leaving the tree', [5], nested],
  ])('replaces sizes at %s', (_name, path, expected) => {
    expect(replaceSizes(nested, path, [0.4, 0.6])).toEqual(expected)
  })

  it('leaves a pane root unchanged by a size change', () => {
    expect(replaceSizes(leaf('a'), [], [1])).toEqual(leaf('a'))
  })

  it('swaps two panes keeping structure and sizes', () => {
    expect(swapPanes(nested, 'a', 'c')).toEqual(row([0.5, 0.5], leaf('c'), col([0.3, 0.7], leaf('b'), leaf('a'))))
  })

  it.each<[string, string[], string[]]>([
    ['a full list', ['c', 'a', 'b'], ['c', 'a', 'b']],
    ['a short list keeps the rest', ['c'], ['c', 'b', 'c']],
    ['an empty list', [], ['a', 'b', 'c']],
  ])('reorders panes by %s', (_name, ids, order) => {
    const out = reorderPanes(nested, ids)
    expect(layoutOrder(out)).toEqual(order)
    expect(out.type === 'split' && out.sizes).toEqual([0.5, 0.5])
  })

  it.each<[string, Layout | null, string, Layout | null]>([
    ['the middle of three at 1/3 leaves two at 0.5', row([1 / 3, 1 / 3, 1 / 3], leaf('a'), leaf('b'), leaf('c')), 'b', row([0.5, 0.5], leaf('a'), leaf('c'))],
    ['one of a nested column puts the other in its place with its share', nested, 'b', row([0.5, 0.5], leaf('a'), leaf('c'))],
    ['the last pane leaves null', leaf('a'), 'a', null],
    ['an unknown pane changes nothing', nested, 'x', nested],
    ['missing sizes count as 1/n', { type: 'split', direction: 'row', sizes: [0.5], children: [leaf('a'), leaf('b'), leaf('c')] }, 'a', row([0.5, 0.5], leaf('b'), leaf('c'))],
    ['zero sizes stay zero', row([0, 0, 1], leaf('a'), leaf('b'), leaf('c')), 'c', row([0, 0], leaf('a'), leaf('b'))],
    ['null stays null', null, 'a', null],
  ])('removing %s', (_name, layout, paneId, expected) => {
    const out = removePane(layout, paneId)
    if (expected && expected.type === 'split' && out?.type === 'split') {
      expect(out.children).toEqual(expected.children)
      out.sizes.forEach((s, i) => expect(s).toBeCloseTo(expected.sizes[i]!, 10))
    } else {
      expect(out).toEqual(expected)
    }
  })
})

describe('divider math', () => {
  it.each<[string, number[], number, number, number[]]>([
    ['100.8 of 1008 px right of 0.5/0.5', [0.5, 0.5], 0, 100.8 / 1008, [0.6, 0.4]],
    ['dragged all the way right', [0.5, 0.5], 0, 5, [0.88, 0.12]],
    ['dragged all the way left', [0.5, 0.5], 0, -5, [0.12, 0.88]],
    ['the second divider of three moves only the last two', [0.5, 0.25, 0.25], 1, 0.1, [0.5, 0.35, 0.15]],
    ['the second divider of three clamps the pair', [0.5, 0.25, 0.25], 1, 1, [0.5, 0.38, 0.12]],
    ['a pair under 0.24 stays positive at P/2', [0.8, 0.1, 0.1], 1, 1, [0.8, 0.1, 0.1]],
    ['a pair under 0.24 moved left', [0.8, 0.1, 0.1], 1, -1, [0.8, 0.1, 0.1]],
  ])('%s', (_name, start, i, d, expected) => {
    const out = dividerSizes(start, i, d)
    out.forEach((s, k) => expect(s).toBeCloseTo(expected[k]!, 10))
    expect(out.reduce((a, b) => a + b, 0)).toBeCloseTo(1, 10)
    expect(out.every((s) => s > 0)).toBe(true)
  })

  it('evens out n children', () => {
    expect(evenSizes(3)).toEqual([1 / 3, 1 / 3, 1 / 3])
  })
})
