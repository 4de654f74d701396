import { describe, expect, it } from 'vitest'
import { leaf, pane, row, tab, thread, workspace } from '../test/records'
import type { EngineDescriptor } from '../types'
import { workspaceThreads } from '../store'
import { agentsBadgeCount, computeDrop, groups, paneList, shownStatus, type Pair } from './derive'

const engine = (id: string, installed: boolean, auth: EngineDescriptor['auth']): EngineDescriptor => ({
  id, name: id, models: [], defaultModel: '', efforts: [], installed, auth, installCommand: null, loginCommand: null, version: null,
})

describe('Agents badge', () => {
  it.each([
    ['signed-out claude and missing codex', [engine('claude', true, { loggedIn: false }), engine('codex', false, null)], 2],
    ['a signed-out gemini does not count', [engine('gemini', true, { loggedIn: false }), engine('opencode', false, null)], 0],
    ['both installed, neither signed out', [engine('claude', true, null), engine('codex', true, { loggedIn: true })], 0],
    ['only claude installed', [engine('claude', true, null), engine('codex', false, null)], 1],
    ['an auth without loggedIn', [engine('claude', true, {} as { loggedIn: boolean })], 0],
    ['no engines yet', [], 0],
  ])('%s', (_name, engines, count) => {
    expect(agentsBadgeCount(engines)).toBe(count)
  })
})

describe('lists', () => {
  it('splits pinned from folders in store order', () => {
    const ws = [workspace('a'), workspace('b', { pinned: true }), workspace('c'), workspace('d', { pinned: true })]
    const g = groups(ws)
    expect(g.pinned.map((w) => w.id)).toEqual(['b', 'd'])
    expect(g.folders.map((w) => w.id)).toEqual(['a', 'c'])
  })

  it('lists panes by tab position and layout order, skipping unknown ids and other workspaces', () => {
    const tabs = [tab('t2', 'w', 1, row([50, 50], leaf('p3'), leaf('gone'))), tab('t1', 'w', 0, row([50, 50], leaf('p2'), leaf('p1'))), tab('x', 'v', 0, leaf('q'))]
    const panes = ['p1', 'p2', 'p3'].map((id) => pane(id, 'w', id === 'p3' ? 't2' : 't1')).concat(pane('q', 'v', 'x'))
    expect(paneList(tabs, panes, 'w').map((e) => [e.pane.id, e.tabId])).toEqual([
      ['p2', 't1'],
      ['p1', 't1'],
      ['p3', 't2'],
    ])
  })

  it('orders threads by updatedAt, newest first', () => {
    const threads = [
      thread('a', 'w', { updatedAt: '2026-01-01T10:00:00Z' }),
      thread('b', 'w', { updatedAt: '2026-01-02T10:00:00Z' }),
      thread('c', 'v', { updatedAt: '2026-01-03T10:00:00Z' }),
      thread('d', 'w', { updatedAt: '2026-01-01T11:00:00Z' }),
    ]
    expect(workspaceThreads(threads, 'w').map((t) => t.id)).toEqual(['b', 'd', 'a'])
  })

  it('shows a dead pane as idle', () => {
    expect(shownStatus(pane('p', 'w', 't', { status: 'waiting', alive: false }))).toBe('idle')
    expect(shownStatus(pane('p', 'w', 't', { status: 'waiting' }))).toBe('waiting')
  })
})

// Rows "A1 B1 B2" stand for panes A1 of tab A, B1 and B2 of tab B.
const pairs = (rows: string): Pair[] => rows.split(' ').map((id) => ({ paneId: id, tabId: id[0] }))

describe('computeDrop', () => {
  it.each([
    // rows, tab order, dragged, slot, drop
    ['A1 B1 B2 B3 B4', 'AB', 'A1', 3, { kind: 'tab', tabId: 'A', position: 1, slot: 4 }],
    ['A1 B1 B2 B3 B4', 'AB', 'A1', 1, null],
    ['A1 B1 B2 B3 B4', 'AB', 'A1', 2, { kind: 'tab', tabId: 'A', position: 1, slot: 4 }],
    ['A1 B1 B2 B3 B4', 'AB', 'A1', 4, { kind: 'tab', tabId: 'A', position: 1, slot: 4 }],
    ['A1 B1 B2 B3 B4', 'AB', 'A1', 0, null],
    ['A1 B1 B2 C1', 'ABC', 'B2', 0, { kind: 'tab', tabId: 'B', position: 0, slot: 0 }],
    ['A1 B1 B2 C1', 'ABC', 'B1', 3, { kind: 'tab', tabId: 'B', position: 2, slot: 3 }],
    ['A1 B1 B2 C1', 'ABC', 'A1', 3, { kind: 'tab', tabId: 'A', position: 2, slot: 3 }],
    ['A1 B1 B2 C1', 'ABC', 'C1', 1, { kind: 'tab', tabId: 'C', position: 1, slot: 1 }],
    ['A1 B1 B2 C1', 'ABC', 'C1', 3, null],
    // A tab without panes (D, between A and B by position) counts for the position only.
    ['A1 B1 C1', 'ADBC', 'C1', 1, { kind: 'tab', tabId: 'C', position: 1, slot: 1 }],
    ['A1 B1 C1', 'ADBC', 'A1', 2, { kind: 'tab', tabId: 'A', position: 3, slot: 2 }],
  ])('%s (tabs %s): %s at slot %d', (rows, order, dragged, slot, drop) => {
    expect(computeDrop(pairs(rows), order.split(''), dragged, slot)).toEqual(drop)
  })

  it.each([
    ['P1 P2 P3', 'P1', 2, ['P2', 'P3', 'P1']],
    ['P1 P2 P3', 'P1', 1, ['P2', 'P1', 'P3']],
    ['P1 P2 P3', 'P3', 0, ['P3', 'P1', 'P2']],
    ['A1 P1 P2 P3 B1', 'P2', 1, ['P2', 'P1', 'P3']],
    ['A1 P1 P2 P3 B1', 'P2', 3, ['P1', 'P3', 'P2']],
    ['A1 P1 P2', 'P1', 1, null],
    ['P1 P2 P3', 'P2', 1, null],
  ])('%s: %s at slot %d changes seats to %j', (rows, dragged, slot, order) => {
    const drop = computeDrop(pairs(rows), ['A', 'P', 'B'], dragged, slot)
    expect(drop === null ? null : drop.kind === 'seat' ? drop.order : drop).toEqual(order)
    if (drop) expect(drop).toMatchObject({ kind: 'seat', tabId: 'P', slot })
  })

  it('answers no drop for a pane that is not listed', () => {
    expect(computeDrop(pairs('A1 B1'), ['A', 'B'], 'Z9', 0)).toBeNull()
  })
})
