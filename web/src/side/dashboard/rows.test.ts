import { describe, expect, it } from 'vitest'
import { pane, thread, workspace } from '../../test/records'
import type { PaneStatus, ThreadStatus } from '../../types'
import { STATUS_WORDS } from '../../kit'
import { seededRandom, testSeed } from '../../test/random'
import {
  STATUS_ORDER, agentRows, filterCounts, filterMatches, groupRows, isCurrent, rowDetail, shownRows, summaryLine, type AgentRow, type DashFilter, type FilterCounts,
} from './rows'

const agent = (id: string, status: PaneStatus, alive = true, extra = {}) =>
  pane(id, 'w1', 't1', { kind: 'agent', engine: 'claude', label: `L-${id}`, title: `T-${id}`, status, alive, ...extra })

describe('agent rows', () => {
  it.each<[string, ReturnType<typeof pane>, Partial<AgentRow> | null]>([
    ['an alive agent pane keeps its status', agent('a', 'working'), { kind: 'pane', status: 'working', title: 'T-a', label: 'L-a' }],
    ['a pane that is not alive is idle', agent('a', 'waiting', false), { status: 'idle' }],
    ['an exited failed pane is idle', agent('a', 'error', false), { status: 'idle' }],
    ['an empty title falls back to the label', agent('a', 'idle', true, { title: '' }), { title: 'L-a' }],
    ['"New agent" falls back to the label', agent('a', 'idle', true, { title: 'New agent' }), { title: 'L-a' }],
    ['the worktree branch is kept', agent('a', 'done', true, { worktree: { path: '/x', branch: 'claude-3f9a' } }), { branch: 'claude-3f9a' }],
    ['a shell pane is no agent', pane('s', 'w1', 't1', { kind: 'shell' }), null],
    ['an agent pane without engine is left out', agent('a', 'working', true, { engine: '' }), null],
    ['a browser pane is no agent', pane('b', 'w1', 't1', { kind: 'browser', engine: 'claude' }), null],
  ])('%s', (_name, p, expected) => {
    const rows = agentRows([p], [])
    if (expected === null) expect(rows).toEqual([])
    else expect(rows).toEqual([expect.objectContaining(expected)])
  })

  it.each<[ThreadStatus, boolean]>([
    ['idle', false],
    ['working', true],
    ['done', true],
    ['error', true],
  ])('a thread with status %s is a row: %s', (status, shown) => {
    const rows = agentRows([], [thread('h', 'w1', { status, title: 'Refactor' })])
    expect(rows.map((r) => [r.kind, r.status, r.title, r.label])).toEqual(shown ? [['thread', status, 'Refactor', undefined]] : [])
  })
})

const row = (id: string, status: PaneStatus, extra: Partial<AgentRow> = {}): AgentRow => ({
  kind: 'pane', id, title: id, engine: 'claude', workspaceId: 'w1', status, updatedAt: '2026-01-01T00:00:00Z', ...extra,
})

// One row of each status.
const ALL: AgentRow[] = (['idle', 'working', 'waiting', 'done', 'error'] as const).map((s) => row(s, s))

describe('filters and counts', () => {
  it('counts before filtering: Needs you holds waiting and error', () => {
    expect(filterCounts(ALL)).toEqual({ all: 5, waiting: 2, working: 1, done: 1 })
    expect(filterCounts([])).toEqual({ all: 0, waiting: 0, working: 0, done: 0 })
  })

  it.each<[DashFilter, string[]]>([
    ['all', ['idle', 'working', 'waiting', 'done', 'error']],
    ['waiting', ['waiting', 'error']],
    ['working', ['working']],
    ['done', ['done']],
  ])('filter %s keeps %j', (filter, ids) => {
    expect(shownRows(ALL, filter, '').map((r) => r.id).sort()).toEqual([...ids].sort())
  })

  it.each([
    ['API', ['Fix api tests']],
    ['  api  ', ['Fix api tests']],
    ['zzz', []],
    ['', ['Fix api tests', 'Write docs']],
    ['claude', []],
    ['w1', []],
  ])('the query %j searches titles only', (query, titles) => {
    const rows = [row('a', 'working', { title: 'Fix api tests', label: 'claude' }), row('b', 'done', { title: 'Write docs' })]
    expect(shownRows(rows, 'all', query).map((r) => r.title)).toEqual(titles)
  })

  it('sorts by the updatedAt text, newest first', () => {
    const rows = [row('a', 'done', { updatedAt: '2026-01-01T10:00:00Z' }), row('b', 'done', { updatedAt: '2026-01-02T09:00:00Z' }), row('c', 'done', { updatedAt: '2026-01-01T11:00:00Z' })]
    expect(shownRows(rows, 'all', '').map((r) => r.id)).toEqual(['b', 'c', 'a'])
  })
})

describe('groups', () => {
  const workspaces = [workspace('w2', { name: 'api' }), workspace('w1', { name: 'web' })]

  it('by status: Needs you, Failed, Working, Done, Idle, without empty groups', () => {
    expect(groupRows(ALL, 'status', workspaces).map((g) => [g.label, g.folder, g.rows.length])).toEqual([
      ['Needs you', false, 1],
      ['Failed', false, 1],
      ['Working', false, 1],
      ['Done', false, 1],
      ['Idle', false, 1],
    ])
    expect(groupRows([row('a', 'error'), row('b', 'idle')], 'status', workspaces).map((g) => g.label)).toEqual(['Failed', 'Idle'])
  })

  it('by project: in the store order, empty workspaces and unknown workspaces left out', () => {
    const rows = [row('a', 'done'), row('b', 'working', { workspaceId: 'w2' }), row('c', 'done', { workspaceId: 'gone' })]
    expect(groupRows(rows, 'project', [...workspaces, workspace('w3')]).map((g) => [g.label, g.folder, g.rows.map((r) => r.id)])).toEqual([
      ['api', true, ['b']],
      ['web', true, ['a']],
    ])
    // The row of the unknown workspace still counts.
    expect(filterCounts(rows).all).toBe(3)
  })
})

describe('groups and counts at random', () => {
  // The groups a walk over every row for every group makes.
  const naive = (rows: readonly AgentRow[], groupBy: 'project' | 'status', spaces: ReturnType<typeof workspace>[]) =>
    (groupBy === 'project'
      ? spaces.map((w) => ({ key: w.id, label: w.name, folder: true, rows: rows.filter((r) => r.workspaceId === w.id) }))
      : STATUS_ORDER.map((st) => ({ key: st, label: STATUS_WORDS[st], folder: false, rows: rows.filter((r) => r.status === st) }))
    ).filter((g) => g.rows.length > 0)

  it('groups by lookup and counts in one pass as the walks do, rows in their order (seeded)', () => {
    const seed = testSeed()
    const random = seededRandom(seed)
    const below = (n: number) => Math.floor(random() * n)
    const statuses: PaneStatus[] = ['waiting', 'error', 'working', 'done', 'idle']
    for (let round = 0; round < 300; round++) {
      const spaces = Array.from({ length: below(6) }, (_, i) => workspace(`w${below(8)}`, { name: `n${i}` }))
      const rows = Array.from({ length: below(80) }, (_, i) => row(`r${i}`, statuses[below(5)]!, { workspaceId: `w${below(9)}` }))
      for (const groupBy of ['project', 'status'] as const) {
        expect(groupRows(rows, groupBy, spaces), `seed ${seed}, round ${round}, ${groupBy}`).toEqual(naive(rows, groupBy, spaces))
      }
      const counts = Object.fromEntries((['all', 'waiting', 'working', 'done'] as const).map((f) => [f, rows.filter((r) => filterMatches(f, r.status)).length]))
      expect(filterCounts(rows), `seed ${seed}, round ${round}, counts`).toEqual(counts)
    }
  })
})

describe('summary line', () => {
  it.each<[Partial<FilterCounts>, string]>([
    [{}, 'Nothing running'],
    [{ waiting: 1 }, '1 need you'],
    [{ waiting: 2, working: 1 }, '2 need you · 1 working'],
    [{ done: 3 }, '3 done'],
    [{ waiting: 1, working: 2, done: 3 }, '1 need you · 2 working · 3 done'],
    [{ all: 4 }, 'Nothing running'],
  ])('%j reads %j', (counts, text) => {
    expect(summaryLine({ all: 0, waiting: 0, working: 0, done: 0, ...counts })).toBe(text)
  })

  it('counts a failed agent as one that needs you', () => {
    expect(summaryLine(filterCounts([row('a', 'error'), row('b', 'idle')]))).toBe('1 need you')
  })
})

describe('current row and second line', () => {
  it.each<[AgentRow['kind'], 'code' | 'thread', boolean]>([
    ['pane', 'code', true],
    ['pane', 'thread', false],
    ['thread', 'thread', true],
    ['thread', 'code', false],
  ])('a %s row in %s mode is current: %s', (kind, mode, current) => {
    expect(isCurrent(row('x', 'done', { kind }), mode, 'x', 'x')).toBe(current)
    expect(isCurrent(row('x', 'done', { kind }), mode, 'y', 'y')).toBe(false)
  })

  it.each<[string, Partial<AgentRow>, string | undefined, string]>([
    ['a label that differs from the title leads', { title: 'Fix api tests', label: 'Claude 2' }, 'web', 'Claude 2 · Claude Code · web · 5m'],
    ['a title taken from the label has no prefix', { title: 'Claude 2', label: 'Claude 2' }, 'web', 'Claude Code · web · 5m'],
    ['the worktree branch replaces the workspace', { title: 'T', label: 'T', branch: 'claude-3f9a' }, 'web', 'Claude Code · claude-3f9a · 5m'],
    ['a thread has no label', { kind: 'thread', title: 'T' }, 'web', 'Claude Code · web · 5m'],
    ['an unknown workspace is left out', { title: 'T', label: 'T' }, undefined, 'Claude Code · 5m'],
  ])('%s', (_name, extra, wsName, text) => {
    expect(rowDetail(row('x', 'done', extra), 'Claude Code', wsName, '5m')).toBe(text)
  })
})

describe('status × alive × filter × grouping', () => {
  // For an agent pane of each status, alive or not: the status it shows, the filters that keep it,
  // and its heading in both groupings.
  const CASES: [PaneStatus, boolean, PaneStatus, DashFilter[], string][] = [
    ['idle', true, 'idle', ['all'], 'Idle'],
    ['working', true, 'working', ['all', 'working'], 'Working'],
    ['waiting', true, 'waiting', ['all', 'waiting'], 'Needs you'],
    ['done', true, 'done', ['all', 'done'], 'Done'],
    ['error', true, 'error', ['all', 'waiting'], 'Failed'],
    ['idle', false, 'idle', ['all'], 'Idle'],
    ['working', false, 'idle', ['all'], 'Idle'],
    ['waiting', false, 'idle', ['all'], 'Idle'],
    ['done', false, 'idle', ['all'], 'Idle'],
    ['error', false, 'idle', ['all'], 'Idle'],
  ]
  it.each(CASES)('%s, alive %s: shown as %s, kept by %j, grouped under %s', (status, alive, shown, filters, heading) => {
    const rows = agentRows([agent('a', status, alive)], [])
    expect(rows.map((r) => r.status)).toEqual([shown])
    const kept = (['all', 'waiting', 'working', 'done'] as const).filter((f) => shownRows(rows, f, '').length === 1)
    expect(kept).toEqual(filters)
    for (const f of ['all', 'waiting', 'working', 'done'] as const) expect(filterCounts(rows)[f]).toBe(filters.includes(f) ? 1 : 0)
    expect(groupRows(rows, 'status', [workspace('w1')]).map((g) => g.label)).toEqual([heading])
    expect(groupRows(rows, 'project', [workspace('w1', { name: 'web' })]).map((g) => g.label)).toEqual(['web'])
  })
})
