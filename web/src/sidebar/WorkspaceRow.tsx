import { Ellipsis, Folder, FolderOpen, History, Pin, PinOff, Plus, Rocket, SquarePlus, Trash2, X } from 'lucide-react'
import { useMemo, useRef } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { closePaneAsking } from '../code/closing'
import { OpenInSection } from '../code/OpenInSection'
import { KindIcon, paneDisplayName } from '../code/panes'
import { IconButton, MenuItem, MenuSeparator, Popover, STATUS_WORDS, StatusDot, WindowedRows, cn, relativeTime } from '../kit'
import { useStore, workspaceTabs } from '../store'
import type { Thread, Workspace } from '../types'
import { CHILD_PX, rowFacts, rowInputs, shownStatus, type PaneEntry } from './derive'
import { usePaneDrag } from './drag'

// Keeps a click inside the hover actions (and their menu) from reaching the row.
const stop = (e: React.SyntheticEvent) => e.stopPropagation()

// The tree connectors of a child row, drawn in the 12 px gap at its left: an elbow to the row's
// middle (from the workspace row for the first child) and, for every child but the last, a line
// down its full height to the next elbow.
function Connectors({ first, last, highlighted }: { first: boolean; last: boolean; highlighted: boolean }) {
  return (
    <span aria-hidden="true" className="pointer-events-none">
      <span
        className={cn('absolute -left-3 w-2.5 rounded-bl-[7px] border-b border-l', highlighted ? 'border-muted' : 'border-line-strong')}
        style={{ top: first ? -6 : 0, height: first ? 'calc(50% + 6px)' : '50%' }}
      />
      {!last && <span className="absolute bottom-0 -left-3 w-px bg-line-strong" style={{ top: first ? -6 : 0 }} />}
    </span>
  )
}

function childClass(highlighted: boolean) {
  return cn(
    'group/child relative flex h-7 w-full items-center gap-2 rounded-md pr-1.5 pl-1 text-left text-[12.5px]',
    highlighted ? 'bg-hover font-medium text-text' : 'text-muted hover:bg-hover/70 hover:text-text',
  )
}

function PaneRows({ entries, workspaceId, active }: { entries: PaneEntry[]; workspaceId: string; active: boolean }) {
  const focusedPaneId = useStore((s) => s.focusedPaneId)
  const tabs = useStore((s) => s.tabs)
  const list = useRef<HTMLDivElement>(null)
  const pairs = useMemo(() => entries.map((e) => ({ paneId: e.pane.id, tabId: e.tabId })), [entries])
  const tabOrder = useMemo(() => workspaceTabs(tabs, workspaceId).map((t) => t.id), [tabs, workspaceId])
  const { drag, start, consumeClick } = usePaneDrag(list, pairs, tabOrder)
  const others = drag ? entries.filter((e) => e.pane.id !== drag.paneId) : entries
  const lineAt = drag?.drop ? drag.drop.slot : -1
  return (
    <div ref={list}>
      {entries.map((e, i) => {
        const { pane } = e
        const highlighted = active && pane.id === focusedPaneId
        const status = shownStatus(pane)
        const dimmed = drag && (pane.id === drag.paneId || (drag.drop?.kind === 'tab' && e.tabId === drag.tabId))
        const at = others.indexOf(e)
        return (
          <div
            key={pane.id}
            data-pane-row={pane.id}
            data-highlighted={highlighted || undefined}
            className={cn(childClass(highlighted), 'ml-3 w-auto', dimmed && 'opacity-50')}
            onPointerDown={(ev) => start(ev, pane.id)}
            onClick={() => {
              if (!consumeClick()) useStore.getState().focusPane(pane.id, true)
            }}
          >
            <Connectors first={i === 0} last={i === entries.length - 1} highlighted={highlighted} />
            {at >= 0 && at === lineAt && <DropLine edge="top" />}
            {at >= 0 && at === others.length - 1 && lineAt === others.length && <DropLine edge="bottom" />}
            <span className={cn('flex shrink-0', pane.kind !== 'browser' && !pane.alive && 'opacity-50')}>
              <KindIcon pane={pane} size={12} />
            </span>
            <span className="min-w-0 flex-1 truncate">{paneDisplayName(pane)}</span>
            {status !== 'idle' && (
              <span className="flex w-5 shrink-0 justify-center group-hover/child:hidden" title={STATUS_WORDS[status]}>
                <StatusDot status={status} />
              </span>
            )}
            <button
              type="button"
              aria-label={`Close ${pane.label}`}
              title={`Close ${pane.label}`}
              className="hidden size-5 shrink-0 items-center justify-center rounded text-muted group-hover/child:flex hover:bg-hover hover:text-text"
              onPointerDown={stop}
              onClick={(ev) => {
                ev.stopPropagation()
                closePaneAsking(pane)
              }}
            >
              <X size={11} />
            </button>
          </div>
        )
      })}
    </div>
  )
}

function DropLine({ edge }: { edge: 'top' | 'bottom' }) {
  return (
    <span
      data-drop-line=""
      aria-hidden="true"
      className={cn('pointer-events-none absolute inset-x-0 z-10 h-0.5 rounded-full bg-accent', edge === 'top' ? '-top-px' : '-bottom-px')}
    />
  )
}

// The thread rows of an unfolded workspace, the new-thread row first when shown; only those on
// screen in `scroller` are drawn.
function ThreadRows({ threads, newThread, scroller }: { threads: readonly Thread[]; newThread: boolean; scroller: HTMLElement | null }) {
  const activeThreadId = useStore((s) => s.activeThreadId)
  const rows = useMemo(() => (newThread ? [null, ...threads] : threads), [threads, newThread])
  const last = rows.length - 1
  return (
    <WindowedRows items={rows} keyOf={(t) => t?.id ?? ''} estimate={CHILD_PX} gap={0} scroller={scroller}>
      {(t, index) => {
        if (t === null) {
          return (
            <div key="" data-new-thread-row="" data-highlighted="" className={cn(childClass(true), 'ml-3 w-auto')}>
              <Connectors first last={last === 0} highlighted />
              <StatusDot status="idle" />
              <span className="min-w-0 flex-1 truncate">New thread</span>
              <span className="shrink-0 text-[11px] font-normal text-faint">now</span>
            </div>
          )
        }
        const highlighted = t.id === activeThreadId
        return (
          <div key={t.id} className="relative ml-3">
            <Connectors first={index === 0} last={index === last} highlighted={highlighted} />
            <button type="button" data-thread-row={t.id} data-highlighted={highlighted || undefined} className={childClass(highlighted)} onClick={() => useStore.getState().openThread(t.id)}>
              <StatusDot status={t.status} />
              <span className="min-w-0 flex-1 truncate">{t.title}</span>
              <span className="shrink-0 text-[11px] font-normal text-faint tabular-nums">{relativeTime(t.updatedAt)}</span>
            </button>
          </div>
        )
      }}
    </WindowedRows>
  )
}

// The "More" menu of a workspace row.
function MoreMenu({ ws }: { ws: Workspace }) {
  return (
    <Popover
      align="right"
      width={220}
      trigger={(open, toggle) => (
        <IconButton label="More" onClick={toggle} active={open} className="size-6">
          <Ellipsis size={14} />
        </IconButton>
      )}
    >
      {(close) => {
        const s = useStore.getState()
        const item = (run: () => void) => () => {
          close()
          run()
        }
        return (
          <>
            <MenuItem icon={<SquarePlus size={14} />} label="New tab" onClick={item(() => void s.newTab(ws.id).catch(() => {}))} />
            <MenuItem icon={<Rocket size={14} />} label="Launch preset…" onClick={item(() => s.openDialog({ kind: 'launch', workspaceId: ws.id }))} />
            <MenuItem
              icon={<History size={14} />}
              label="Resume conversation…"
              onClick={item(() => s.openDialog({ kind: 'conversations', workspaceId: ws.id }))}
            />
            <MenuSeparator />
            <OpenInSection workspaceId={ws.id} onClose={close} />
            <MenuSeparator />
            <MenuItem
              icon={ws.pinned ? <PinOff size={14} /> : <Pin size={14} />}
              label={ws.pinned ? 'Unpin' : 'Pin to top'}
              onClick={item(() => void s.togglePin(ws.id).catch(() => {}))}
            />
            <MenuItem
              icon={<Trash2 size={14} />}
              label="Remove workspace"
              danger
              onClick={item(() =>
                s.openDialog({
                  kind: 'confirm',
                  title: `Remove “${ws.name}”?`,
                  body: 'Its panes and threads are closed and removed from Vantrel. The folder on disk is not touched.',
                  action: 'Remove workspace',
                  danger: true,
                  onConfirm: () => useStore.getState().removeWorkspace(ws.id).catch(() => {}),
                }),
              )}
            />
          </>
        )
      }}
    </Popover>
  )
}

// One workspace with, while unfolded, its panes (Code mode) or threads (Thread mode) as a tree;
// `scroller` is the element that scrolls the sidebar's list.
export function WorkspaceRow({ ws, scroller }: { ws: Workspace; scroller: HTMLElement | null }) {
  const inputs = useStore(useShallow(rowInputs))
  const { activeWorkspaceId } = inputs
  const { code, entries, threads, newThreadShown, count, waiting, current, unfolded, childrenShown, childHighlighted } = useMemo(
    () => rowFacts(inputs, ws.id),
    [inputs, ws.id],
  )

  const clickRow = () => {
    const s = useStore.getState()
    if (code) {
      if (activeWorkspaceId === ws.id) s.toggleExpanded(ws.id)
      else s.selectWorkspace(ws.id)
    } else if (count > 0 || newThreadShown) s.toggleExpanded(ws.id)
    else s.newThread(ws.id)
  }
  const clickFolder = (e: React.MouseEvent) => {
    if (count === 0) return
    e.stopPropagation()
    useStore.getState().toggleExpanded(ws.id)
  }
  const FolderIcon = childrenShown ? FolderOpen : Folder

  return (
    <div data-workspace-row={ws.id}>
      <div
        onClick={clickRow}
        data-current={current || undefined}
        className={cn(
          'group flex h-8 cursor-pointer items-center gap-2 rounded-lg pr-1 pl-2 text-[13px] hover:bg-hover',
          current && !childHighlighted && 'bg-hover/70',
        )}
      >
        <span
          onClick={clickFolder}
          className={cn('flex w-4 shrink-0 justify-center', current ? 'text-muted' : 'text-faint group-hover:text-muted')}
        >
          <FolderIcon size={14} aria-hidden="true" />
        </span>
        <span className={cn('min-w-0 flex-1 truncate', current || unfolded ? 'font-medium text-text' : 'text-muted group-hover:text-text')}>
          {ws.name}
        </span>
        {waiting > 0 && (
          <span data-waiting-mark="" title={`${waiting} waiting for you`} className="flex shrink-0 items-center gap-1 text-[11px] font-medium text-bad">
            <StatusDot status="waiting" />
            {waiting > 1 && waiting}
          </span>
        )}
        {count > 0 && !childrenShown && (
          <span data-count="" className="shrink-0 text-[11px] text-faint tabular-nums group-hover:hidden">
            {count}
          </span>
        )}
        <span
          className="hidden shrink-0 items-center group-hover:flex has-[[aria-pressed=true]]:flex"
          onClick={stop}
          onPointerDown={stop}
        >
          <IconButton
            label={code ? 'New tab' : 'New thread'}
            className="size-6"
            onClick={() => {
              const s = useStore.getState()
              if (code) void s.newTab(ws.id).catch(() => {})
              else s.newThread(ws.id)
            }}
          >
            <Plus size={14} />
          </IconButton>
          <MoreMenu ws={ws} />
        </span>
      </div>
      {childrenShown && (
        <div className="mb-1 ml-4">
          {code ? (
            <PaneRows entries={entries} workspaceId={ws.id} active={activeWorkspaceId === ws.id} />
          ) : (
            <ThreadRows threads={threads} newThread={newThreadShown} scroller={scroller} />
          )}
        </div>
      )}
    </div>
  )
}
