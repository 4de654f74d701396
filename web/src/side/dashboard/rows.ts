import type { Pane, PaneStatus, Thread, Workspace } from '../../types'
import { STATUS_WORDS } from '../../kit'
import { newestFirst, type DashFilter, type DashGroupBy } from '../../store'

export type { DashFilter, DashGroupBy }

// The Dashboard's rows and their filters, counts, order, groups and summary, computed from the
// store's panes, threads and workspaces.

export interface AgentRow {
  kind: 'pane' | 'thread'
  id: string
  title: string
  // The pane's label; threads have none.
  label?: string
  engine: string
  workspaceId: string
  status: PaneStatus
  updatedAt: string
  // The branch of the pane's own worktree.
  branch?: string
}


export interface FilterDef {
  value: DashFilter
  label: string
  // The statuses it matches; null matches every status.
  statuses: readonly PaneStatus[] | null
  // The class of its dot; none for "All".
  dot?: string
}

export const FILTERS: readonly FilterDef[] = [
  { value: 'all', label: 'All', statuses: null },
  { value: 'waiting', label: 'Needs you', statuses: ['waiting', 'error'], dot: 'bg-bad' },
  { value: 'working', label: 'Working', statuses: ['working'], dot: 'bg-warn' },
  { value: 'done', label: 'Done', statuses: ['done'], dot: 'bg-accent' },
]

const UNTITLED = new Set(['', 'New agent'])

// One row per agent pane (kind "agent" with an engine) and per thread that is not idle, panes
// first. A pane that is not alive counts as idle; an untitled pane is titled by its label.
export function agentRows(panes: readonly Pane[], threads: readonly Thread[]): AgentRow[] {
  const rows: AgentRow[] = []
  for (const p of panes) {
    if (p.kind !== 'agent' || !p.engine) continue
    rows.push({
      kind: 'pane',
      id: p.id,
      title: UNTITLED.has(p.title) ? p.label : p.title,
      label: p.label,
      engine: p.engine,
      workspaceId: p.workspaceId,
      status: p.alive ? p.status : 'idle',
      updatedAt: p.updatedAt,
      branch: p.worktree?.branch,
    })
  }
  for (const t of threads) {
    if (t.status === 'idle') continue
    rows.push({ kind: 'thread', id: t.id, title: t.title, engine: t.engine, workspaceId: t.workspaceId, status: t.status, updatedAt: t.updatedAt })
  }
  return rows
}

export function filterMatches(filter: DashFilter, status: PaneStatus): boolean {
  const statuses = FILTERS.find((f) => f.value === filter)?.statuses
  return statuses === null || statuses === undefined || statuses.includes(status)
}

export type FilterCounts = Record<DashFilter, number>

// For each filter, how many rows it matches, before filtering and search: one pass counting the
// statuses.
export function filterCounts(rows: readonly AgentRow[]): FilterCounts {
  const byStatus = new Map<PaneStatus, number>()
  for (const r of rows) byStatus.set(r.status, (byStatus.get(r.status) ?? 0) + 1)
  const counts: FilterCounts = { all: 0, waiting: 0, working: 0, done: 0 }
  for (const f of FILTERS) {
    for (const [status, n] of byStatus) if (filterMatches(f.value, status)) counts[f.value] += n
  }
  return counts
}

// The rows the filter matches whose lower-cased title holds the trimmed, lower-cased query, newest
// first by the text of `updatedAt`.
export function shownRows(rows: readonly AgentRow[], filter: DashFilter, query: string): AgentRow[] {
  const q = query.trim().toLowerCase()
  return rows
    .filter((r) => filterMatches(filter, r.status) && (q === '' || r.title.toLowerCase().includes(q)))
    .sort(newestFirst)
}

export interface RowGroup {
  key: string
  label: string
  // Project groups carry a folder icon.
  folder: boolean
  rows: AgentRow[]
}

export const STATUS_ORDER: readonly PaneStatus[] = ['waiting', 'error', 'working', 'done', 'idle']

// The shown rows in groups without empty ones: by workspace in the store's order (a row of a
// workspace the store does not hold is in no group), or by status in the order Needs you, Failed,
// Working, Done, Idle.
// One pass over the rows, each put in its group by a lookup.
export function groupRows(rows: readonly AgentRow[], groupBy: DashGroupBy, workspaces: readonly Workspace[]): RowGroup[] {
  const project = groupBy === 'project'
  const buckets = new Map<string, AgentRow[]>()
  for (const r of rows) {
    const key = project ? r.workspaceId : r.status
    const bucket = buckets.get(key)
    if (bucket) bucket.push(r)
    else buckets.set(key, [r])
  }
  const groups: RowGroup[] = project
    ? workspaces.map((w) => ({ key: w.id, label: w.name, folder: true, rows: buckets.get(w.id) ?? [] }))
    : STATUS_ORDER.map((st) => ({ key: st, label: STATUS_WORDS[st], folder: false, rows: buckets.get(st) ?? [] }))
  return groups.filter((g) => g.rows.length > 0)
}

// "2 need you · 1 working · 3 done", leaving out the parts of 0; "Nothing running" when none is left.
export function summaryLine(counts: FilterCounts): string {
  const parts: string[] = []
  if (counts.waiting > 0) parts.push(`${counts.waiting} need you`)
  if (counts.working > 0) parts.push(`${counts.working} working`)
  if (counts.done > 0) parts.push(`${counts.done} done`)
  return parts.length > 0 ? parts.join(' · ') : 'Nothing running'
}

// A pane row is current while Code mode shows the focused pane; a thread row while Thread mode shows
// the active thread.
export function isCurrent(row: AgentRow, mode: 'code' | 'thread', focusedPaneId?: string, activeThreadId?: string): boolean {
  return row.kind === 'pane' ? mode === 'code' && row.id === focusedPaneId : mode === 'thread' && row.id === activeThreadId
}

// The parts of a row's second line: the label when a pane's label differs from its title, the
// engine name, the worktree branch or else the workspace name, and the relative time.
export function rowDetail(row: AgentRow, engineName: string, workspaceName: string | undefined, time: string): string {
  const parts: string[] = []
  if (row.kind === 'pane' && row.label !== undefined && row.label !== row.title) parts.push(row.label)
  parts.push(engineName)
  const place = row.branch ?? workspaceName
  if (place) parts.push(place)
  parts.push(time)
  return parts.join(' · ')
}
