import { History } from 'lucide-react'
import { useEffect, useMemo, useState } from 'react'
import { api } from '../api'
import { EngineIcon, KeyCap, StatusDot, cn, relativeTime, useRequestToken } from '../kit'
import { engineName, recordById, useStore } from '../store'
import type { Conversation } from '../types'
import { clampIndex, dayGroup, displayTitle, enginesPresent, openPaneOf, visibleRows, type EngineFilter } from './conversations'
import { LIST_HEADING_PX, ListDialogFrame, ListGroupHeading, rowProps } from './ListDialogFrame'
import { errorText } from '../errors'

const PLACEHOLDER_WIDTHS = ['55%', '46%', '37%', '28%']
// A conversation row's height.
const ROW_PX = 44


// The earlier agent sessions of one workspace's folders: resumes the chosen one in a new agent pane,
// or goes to the pane of this workspace that already holds it.
export function ResumeConversationDialog({ workspaceId, onClose }: { workspaceId: string; onClose: () => void }) {
  const workspace = useStore((s) => recordById(s.workspaces, workspaceId))
  const panes = useStore((s) => s.panes)
  const engines = useStore((s) => s.engines)
  const [entries, setEntries] = useState<Conversation[]>()
  const [error, setError] = useState<string>()
  const [query, setQuery] = useState('')
  const [filter, setFilter] = useState<EngineFilter>('all')
  const [activeIndex, setActive] = useState(0)
  const token = useRequestToken()

  useEffect(() => {
    const current = token.next()
    setEntries(undefined)
    setError(undefined)
    api.listConversations(workspaceId).then(
      (list) => current() && setEntries(list),
      (e: unknown) => current() && setError(errorText(e)),
    )
  }, [workspaceId, token])

  const rows = useMemo(() => visibleRows(entries ?? [], filter, query), [entries, filter, query])
  const present = useMemo(() => enginesPresent(entries ?? []), [entries])
  const active = clampIndex(activeIndex, rows.length)
  const activeEntry = rows[active]
  const now = Date.now()

  const choose = (entry: Conversation) => {
    const s = useStore.getState()
    const open = openPaneOf(s.panes, workspaceId, entry.id)
    onClose()
    if (open) {
      s.selectWorkspace(workspaceId)
      s.focusPane(open.id, true)
    } else {
      void s.openPane({ workspaceId, kind: 'agent', engine: entry.engine, resumeId: entry.id })
    }
  }

  const pick = (f: EngineFilter) => {
    setFilter(f)
    setActive(0)
  }
  const accessory =
    present.length > 1 ? (
      <div className="inline-flex shrink-0 rounded-md border border-line p-0.5">
        {['all', ...present].map((f) => (
          <button
            key={f}
            type="button"
            title={f === 'all' ? 'All agents' : engineName(engines, f)}
            aria-label={f === 'all' ? 'All agents' : engineName(engines, f)}
            aria-pressed={filter === f}
            onClick={() => pick(f)}
            className={cn(
              'inline-flex h-6 items-center rounded px-2 text-[12px]',
              filter === f ? 'bg-hover text-text' : 'text-muted hover:text-text',
            )}
          >
            {f === 'all' ? 'All' : <EngineIcon engine={f} size={13} />}
          </button>
        ))}
      </div>
    ) : undefined

  const empty = () => {
    if (error !== undefined) return <div className="px-4 py-10 text-center text-[13px] text-bad">{error}</div>
    if (entries === undefined) {
      return PLACEHOLDER_WIDTHS.map((w) => (
        <div key={w} className="flex h-12 items-center gap-3 px-2" aria-hidden="true">
          <span className="size-4 shrink-0 rounded-full bg-hover" />
          <span className="h-2.5 rounded bg-hover" style={{ width: w }} />
        </div>
      ))
    }
    return (
      <div className="flex flex-col items-center gap-2 px-4 py-10 text-center text-[13px] text-faint">
        <History size={22} strokeWidth={1.5} aria-hidden="true" />
        {entries.length > 0 ? (
          'No conversations match.'
        ) : (
          <>
            <span className="text-muted">No conversations yet</span>
            <span className="text-[12px]">Claude Code and Codex sessions run in this folder show up here.</span>
          </>
        )}
      </div>
    )
  }
  const heading = (i: number) => i === 0 || dayGroup(rows[i - 1]!.updatedAt, now) !== dayGroup(rows[i]!.updatedAt, now)

  const row = (e: Conversation, i: number) => {
    const pane = openPaneOf(panes, workspaceId, e.id)
    const ago = relativeTime(e.updatedAt, now)
    return (
      <div key={`${e.engine}:${e.id}`}>
        {heading(i) && <ListGroupHeading>{dayGroup(e.updatedAt, now)}</ListGroupHeading>}
        <div
          {...rowProps(i, active, setActive, () => choose(e))}
          className={cn('flex cursor-default items-center gap-3 rounded-md px-2 py-1.5', i === active && 'bg-hover')}
        >
          <EngineIcon engine={e.engine} size={16} />
          <div className="min-w-0 flex-1">
            <div className="truncate text-[13px] text-text">{displayTitle(e.title)}</div>
            <div className="truncate text-[11.5px] text-faint">
              {engineName(engines, e.engine)} · {e.messages} {e.messages === 1 ? 'message' : 'messages'}
            </div>
          </div>
          {pane && (
            <span className="inline-flex shrink-0 items-center gap-1.5 rounded border border-line px-1.5 py-0.5 text-[11px] text-muted">
              <StatusDot status={pane.alive ? pane.status : 'idle'} />
              {pane.alive ? 'Open' : 'Paused'}
            </span>
          )}
          <span className="w-14 shrink-0 text-right text-[11.5px] text-faint">
            {i === active ? <KeyCap>↵</KeyCap> : ago === 'now' ? 'now' : `${ago} ago`}
          </span>
        </div>
      </div>
    )
  }

  return (
    <ListDialogFrame
      label={`Resume a conversation in ${workspace?.name ?? 'workspace'}`}
      onClose={onClose}
      query={query}
      onQuery={(q) => {
        setQuery(q)
        setActive(0)
      }}
      placeholder={`Resume a conversation in ${workspace?.name ?? 'this workspace'}`}
      rows={rows}
      keyOf={(e) => `${e.engine}:${e.id}`}
      estimate={(_e, i) => ROW_PX + (heading(i) ? LIST_HEADING_PX : 0)}
      renderRow={row}
      empty={empty()}
      active={active}
      onActive={setActive}
      onEnter={() => activeEntry && choose(activeEntry)}
      enterLabel={activeEntry && openPaneOf(panes, workspaceId, activeEntry.id) ? 'go to pane' : 'resume'}
      accessory={accessory}
      footer={entries === undefined || error !== undefined ? undefined : `${rows.length} ${rows.length === 1 ? 'conversation' : 'conversations'}`}
    />
  )
}
