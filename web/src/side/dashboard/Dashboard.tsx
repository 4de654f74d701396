import { useMemo, useState } from 'react'
import { Folder, MessagesSquare, Search, SquareTerminal } from 'lucide-react'
import { useShallow } from 'zustand/react/shallow'
import { EngineIcon, Segmented, StatusPill, WindowedRows, cn, relativeTime, usePeriodicRefresh } from '../../kit'
import { engineName, recordById, useStore, type DashGroupBy } from '../../store'
import type { PaneStatus } from '../../types'
import {
  FILTERS, agentRows, filterCounts, groupRows, isCurrent, rowDetail, shownRows, summaryLine, type AgentRow, type FilterCounts, type RowGroup,
} from './rows'

const GROUPINGS: { value: DashGroupBy; label: string }[] = [
  { value: 'status', label: 'Status' },
  { value: 'project', label: 'Project' },
]

const CORNER_DOT: Record<PaneStatus, string> = {
  waiting: 'bg-bad',
  error: 'bg-bad',
  working: 'bg-warn pulse-dot',
  done: 'bg-accent',
  idle: 'bg-faint',
}

// The share of each status filter on a 4-pixel track, labelled with the summary line.
function StatusBar({ counts, total, summary }: { counts: FilterCounts; total: number; summary: string }) {
  return (
    <div role="img" aria-label={summary} className="flex h-1 gap-0.5 overflow-hidden rounded-full bg-line">
      {FILTERS.filter((f) => f.dot && counts[f.value] > 0).map((f) => (
        <div
          key={f.value}
          className={cn('h-full rounded-full transition-[width] duration-500', f.dot)}
          style={{ width: `${(counts[f.value] / total) * 100}%` }}
        />
      ))}
    </div>
  )
}

function Chips({ counts }: { counts: FilterCounts }) {
  const filter = useStore((s) => s.dash.filter)
  return (
    <div className="flex flex-wrap gap-1.5">
      {FILTERS.map((f) => {
        const selected = f.value === filter
        return (
          <button
            key={f.value}
            type="button"
            aria-pressed={selected}
            onClick={() => useStore.getState().setDash({ filter: f.value })}
            className={cn(
              'inline-flex h-7 items-center gap-1.5 rounded-full border px-2.5 text-[12px] transition-colors',
              selected ? 'border-line-strong bg-hover font-medium text-text' : 'border-line text-muted hover:text-text',
            )}
          >
            {f.dot && <span className={cn('size-1.5 rounded-full', f.dot)} />}
            {f.label}
            <span className="text-faint tabular-nums">{counts[f.value]}</span>
          </button>
        )
      })}
    </div>
  )
}

function SearchField() {
  const query = useStore((s) => s.dash.query)
  return (
    <label className="flex h-8 items-center gap-2 rounded-lg border border-line bg-raised px-2.5 focus-within:border-accent/60">
      <Search size={13} className="shrink-0 text-faint" aria-hidden="true" />
      <input
        value={query}
        onChange={(e) => useStore.getState().setDash({ query: e.target.value })}
        placeholder="Search agents"
        aria-label="Search agents"
        className="min-w-0 flex-1 bg-transparent text-[13px] text-text outline-none placeholder:text-faint"
      />
    </label>
  )
}

function Row({ row, current, detail }: { row: AgentRow; current: boolean; detail: string }) {
  const KindIcon = row.kind === 'pane' ? SquareTerminal : MessagesSquare
  return (
    <button
      type="button"
      data-row-id={row.id}
      aria-current={current || undefined}
      onClick={() => useStore.getState().openTarget({ type: row.kind, id: row.id })}
      className={cn(
        'flex w-full items-center gap-3 rounded-xl border bg-raised px-3 py-2.5 text-left transition-colors hover:border-line-strong',
        current ? 'border-line-strong' : 'border-line',
      )}
    >
      <span className="relative shrink-0">
        <EngineIcon engine={row.engine} boxed />
        <span className={cn('absolute -right-0.5 -bottom-0.5 size-2.5 rounded-full ring-2 ring-raised', CORNER_DOT[row.status])} />
      </span>
      <span className="min-w-0 flex-1">
        <span className="block truncate text-[13px] font-semibold">{row.title}</span>
        <span className="flex items-center gap-1 text-[12px] text-muted">
          <KindIcon size={11} className="shrink-0" aria-hidden="true" />
          <span className="truncate">{detail}</span>
        </span>
      </span>
      <StatusPill status={row.status} />
    </button>
  )
}

// A row's height and the space between rows, a group heading's height with the space below it, and
// the space between groups.
const ROW_PX = 58
const ROW_GAP_PX = 6
const HEADING_PX = 28
const GROUP_GAP_PX = 16

function Group({ group, scroller, now }: { group: RowGroup; scroller: HTMLElement | null; now: number }) {
  const { engines, workspaces, mode, focusedPaneId, activeThreadId } = useStore(
    useShallow((s) => ({
      engines: s.engines,
      workspaces: s.workspaces,
      mode: s.mode,
      focusedPaneId: s.focusedPaneId,
      activeThreadId: s.activeThreadId,
    })),
  )
  const done = group.folder ? group.rows.filter((r) => r.status === 'done').length : 0
  return (
    <section aria-label={group.label}>
      <div className="mb-2 flex items-center gap-1.5 text-[13px]">
        {group.folder && <Folder size={13} className="shrink-0 text-faint" aria-hidden="true" />}
        <span className="truncate font-semibold">{group.label}</span>
        <span className="text-faint">{group.rows.length}</span>
        {done > 0 && <span className="ml-auto shrink-0 text-[12px] text-accent">{done} done</span>}
      </div>
      <WindowedRows items={group.rows} keyOf={(r) => `${r.kind}:${r.id}`} estimate={ROW_PX} gap={ROW_GAP_PX} scroller={scroller}>
        {(r) => (
          <Row
            key={`${r.kind}:${r.id}`}
            row={r}
            current={isCurrent(r, mode, focusedPaneId, activeThreadId)}
            detail={rowDetail(r, engineName(engines, r.engine), recordById(workspaces, r.workspaceId)?.name, relativeTime(r.updatedAt, now))}
          />
        )}
      </WindowedRows>
    </section>
  )
}

// The height of a group before it is drawn.
const groupEstimate = (g: RowGroup) => HEADING_PX + g.rows.length * ROW_PX + Math.max(0, g.rows.length - 1) * ROW_GAP_PX

// The live list of every agent across workspaces, with its counts, filter chips, search and groups.
// The rows and groups are derived once per change of the records or of the filter; only the groups
// and rows on screen are drawn.
export function Dashboard() {
  usePeriodicRefresh()
  const { panes, threads, workspaces, dash } = useStore(
    useShallow((s) => ({ panes: s.panes, threads: s.threads, workspaces: s.workspaces, dash: s.dash })),
  )
  const rows = useMemo(() => agentRows(panes, threads), [panes, threads])
  const counts = useMemo(() => filterCounts(rows), [rows])
  const summary = summaryLine(counts)
  const shown = useMemo(() => shownRows(rows, dash.filter, dash.query), [rows, dash.filter, dash.query])
  const groups = useMemo(() => groupRows(shown, dash.groupBy, workspaces), [shown, dash.groupBy, workspaces])
  const [list, setList] = useState<HTMLDivElement | null>(null)
  const now = Date.now()
  const total = rows.length
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex flex-col gap-3 border-b border-line p-3">
        <div className="flex items-center gap-3">
          <span data-testid="agent-total" className="text-[30px] leading-none font-semibold tabular-nums">{total}</span>
          <span className="min-w-0 flex-1">
            <span className="block text-[14px] font-semibold">{total === 1 ? 'agent' : 'agents'}</span>
            <span data-testid="agent-summary" className="block truncate text-[12px] text-muted">{summary}</span>
          </span>
          <Segmented value={dash.groupBy} options={GROUPINGS} onChange={(groupBy) => useStore.getState().setDash({ groupBy })} size="sm" />
        </div>
        <StatusBar counts={counts} total={total} summary={summary} />
        <Chips counts={counts} />
        <SearchField />
      </div>
      <div ref={setList} className="flex min-h-0 flex-1 flex-col overflow-y-auto p-3">
        {groups.length === 0 ? (
          <div className="py-10 text-center text-[13px] text-faint">
            {total > 0 ? 'No agents match.' : 'Agents you start show up here, with their status.'}
          </div>
        ) : (
          <WindowedRows items={groups} keyOf={(g) => g.key} estimate={groupEstimate} gap={GROUP_GAP_PX} scroller={list}>
            {(g) => <Group key={g.key} group={g} scroller={list} now={now} />}
          </WindowedRows>
        )}
      </div>
    </div>
  )
}
