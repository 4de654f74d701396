import { describe, expect, it } from 'vitest'
import { DEFAULT_ROW_HEIGHT, covers, estimateHeight, rowOffsets, rowsIn, type Range } from './window'

const rows = (...ids: string[]) => ids.map((id) => ({ id }))

describe('windowed list arithmetic', () => {
  it('stacks measured rows and estimates the others at the measured mean', () => {
    const heights = new Map([['a', { index: 0, height: 100 }], ['c', { index: 2, height: 300 }]])
    expect(estimateHeight(new Map())).toBe(DEFAULT_ROW_HEIGHT)
    expect(estimateHeight(heights)).toBe(200)
    expect([...rowOffsets(rows('a', 'b', 'c', 'd'), heights, 200)]).toEqual([0, 100, 300, 600, 800])
    expect([...rowOffsets([], heights, 200)]).toEqual([0])
  })

  // A size counts for the row with its id wherever the list holds it now.
  it.each<[string, string[], [string, number, number][], number[]]>([
    ['rows at the indexes they were measured at', ['a', 'b', 'c'], [['a', 0, 10], ['c', 2, 30]], [0, 10, 60, 90]],
    ['a row the list moved since', ['x', 'a', 'b'], [['a', 0, 10]], [0, 50, 60, 110]],
    ['rows moved and in place together', ['x', 'a', 'c'], [['a', 0, 10], ['c', 2, 30]], [0, 50, 60, 90]],
    ['an index past the end', ['a'], [['a', 5, 10]], [0, 10]],
    ['an id the list does not hold', ['a', 'b'], [['z', 1, 10]], [0, 50, 100]],
  ])('offsets of %s', (_name, ids, sizes, expected) => {
    const heights = new Map(sizes.map(([id, index, height]) => [id, { index, height }]))
    expect([...rowOffsets(rows(...ids), heights, 50)]).toEqual(expected)
  })

  // Rows of 100 px at 0, 100, 200, 300, 400.
  const offsets = rowOffsets(rows('a', 'b', 'c', 'd', 'e'), new Map(), 100)
  it.each<[string, number, number, Range]>([
    ['a band inside one row', 120, 180, [1, 2]],
    ['a band across rows', 150, 350, [1, 4]],
    ['edges that touch a row draw only the rows they enter', 100, 300, [1, 3]],
    ['a band above every row draws the first rows it reaches', -500, 50, [0, 1]],
    ['a band below every row draws none', 600, 900, [5, 5]],
    ['a band over everything draws everything', -100, 1000, [0, 5]],
  ])('%s', (_name, top, bottom, expected) => {
    expect(rowsIn(offsets, top, bottom)).toEqual(expected)
  })

  it('draws nothing of an empty list and tells which ranges hold others', () => {
    expect(rowsIn(rowOffsets([], new Map(), 100), 0, 1000)).toEqual([0, 0])
    expect(covers([2, 9], [3, 9])).toBe(true)
    expect(covers([2, 9], [1, 4])).toBe(false)
    expect(covers([2, 9], [8, 10])).toBe(false)
    expect(covers([2, 9], [0, 0])).toBe(true)
  })
})
