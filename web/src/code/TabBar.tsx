import { useEffect, useRef, useState } from 'react'
import { GitBranch, History, Plus, Rocket, SquarePlus, X } from 'lucide-react'
import { useShallow } from 'zustand/react/shallow'
import { shortcutHint, shownFocusedPane } from '../frame/shortcuts'
import { IconButton, Popover, StatusDot, cn, useWindowWidth } from '../kit'
import { toastError, useStore } from '../store'
import type { Tab, Workspace } from '../types'
import { closeTabAsking, tabPanes } from './closing'
import { NewPaneMenu } from './NewPaneMenu'
import { KindIcon } from './panes'
import { TAB_DRAG_PX, draggedOrder, edgeScrollStep, scrollToShow, tabDropIndex, tabIconPanes, tabLabel, tabMarker } from './tabs'

interface TabDrag {
  id: string
  x0: number
  target: number
  moved: boolean
}


function TitleField({ label, onDone }: { label: string; onDone: (title: string | null) => void }) {
  const cancelled = useRef(false)
  return (
    <input
      autoFocus
      defaultValue={label}
      aria-label="Tab name"
      onFocus={(e) => e.currentTarget.select()}
      onBlur={(e) => onDone(cancelled.current ? null : e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') e.currentTarget.blur()
        else if (e.key === 'Escape') {
          cancelled.current = true
          e.currentTarget.blur()
        }
      }}
      className="h-5 w-28 rounded border border-accent/60 bg-raised px-1 text-[12.5px] text-text outline-none"
    />
  )
}

function TabItem({
  tab, active, dragging, editing, onPointerDown, onEdit, itemRef,
}: {
  tab: Tab
  active: boolean
  dragging: boolean
  editing: boolean
  onPointerDown: (e: React.PointerEvent) => void
  onEdit: (editing: boolean) => void
  itemRef: (el: HTMLDivElement | null) => void
}) {
  const panes = useStore(useShallow((s) => tabPanes(tab, s.panes)))
  const label = tabLabel(tab, panes)
  const marker = tabMarker(panes)
  const icons = tabIconPanes(panes)

  const finishEdit = (text: string | null) => {
    onEdit(false)
    const title = text?.trim() ?? ''
    if (title === '' || title === label) return
    useStore.getState().renameTab(tab.id, title).catch(toastError)
  }

  return (
    <div
      ref={itemRef}
      role="tab"
      aria-selected={active}
      data-tab-id={tab.id}
      onPointerDown={onPointerDown}
      onDoubleClick={() => onEdit(true)}
      className={cn(
        'group relative flex h-8 shrink-0 items-center gap-1.5 rounded-lg border px-2.5 text-[12.5px]',
        active ? 'border-line-strong bg-panel text-text' : 'border-transparent text-muted hover:text-text',
        dragging && 'z-10 cursor-grabbing bg-panel shadow-lg shadow-black/30',
      )}
    >
      {marker && <StatusDot status={marker} />}
      {icons.length > 0 && (
        <span className={cn('flex shrink-0 items-center gap-0.5', !active && 'opacity-70 group-hover:opacity-100')}>
          {icons.map((p) => (
            <KindIcon key={p.id} pane={p} />
          ))}
        </span>
      )}
      {editing ? (
        <TitleField label={label} onDone={finishEdit} />
      ) : (
        <span className="max-w-[160px] shrink-0 truncate" data-tab-label="">
          {label}
        </span>
      )}
      {panes.length > 1 && <span className="shrink-0 text-[11px] text-faint">{panes.length}</span>}
      <button
        type="button"
        aria-label={`Close ${label}`}
        title={`Close ${label}`}
        onClick={(e) => {
          e.stopPropagation()
          closeTabAsking(tab, label)
        }}
        className={cn(
          'inline-flex size-4 shrink-0 items-center justify-center rounded text-faint hover:bg-hover hover:text-text',
          !active && 'opacity-0 group-hover:opacity-100 focus-visible:opacity-100',
        )}
      >
        <X size={12} />
      </button>
    </div>
  )
}

// The strip of a workspace's tabs and the workspace's controls. A tab is selected by a click,
// renamed by a double click, reordered by a drag and closed by its close button.
export function TabBar({ workspace, tabs, activeTab }: { workspace: Workspace; tabs: readonly Tab[]; activeTab: Tab | undefined }) {
  const [editingId, setEditingId] = useState<string | null>(null)
  const [drag, setDrag] = useState<TabDrag | null>(null)
  const justDragged = useRef(false)
  const items = useRef(new Map<string, HTMLDivElement>())
  const strip = useRef<HTMLDivElement>(null)
  const wide = useWindowWidth() >= 1024
  const s = useStore.getState()
  const listeners = useRef<(() => void) | null>(null)
  useEffect(() => () => listeners.current?.(), [])

  // The strip scrolls sideways under a vertical wheel too; a page that cannot scroll it lets the
  // wheel go on.
  useEffect(() => {
    const el = strip.current
    if (!el) return
    const onWheel = (e: WheelEvent) => {
      const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY
      const max = el.scrollWidth - el.clientWidth
      if (delta === 0 || max <= 0) return
      const next = Math.min(max, Math.max(0, el.scrollLeft + (e.deltaMode === 1 ? delta * 16 : delta)))
      if (next === el.scrollLeft) return
      e.preventDefault()
      el.scrollLeft = next
    }
    el.addEventListener('wheel', onWheel, { passive: false })
    return () => el.removeEventListener('wheel', onWheel)
  }, [])

  // The active tab is scrolled into view whenever it changes, when the strip's tabs change, and
  // when the strip's width changes (the window was resized, a panel beside it opened or closed).
  const activeId = activeTab?.id
  const tabIds = tabs.map((t) => t.id).join(' ')
  const showActive = useRef(() => {})
  showActive.current = () => {
    const el = strip.current
    const item = activeId === undefined ? undefined : items.current.get(activeId)
    if (!el || !item) return
    const left = item.getBoundingClientRect().left - el.getBoundingClientRect().left + el.scrollLeft
    el.scrollLeft = scrollToShow(el.scrollLeft, el.clientWidth, { left, right: left + item.offsetWidth })
  }
  useEffect(() => showActive.current(), [activeId, tabIds])
  useEffect(() => {
    const el = strip.current
    if (!el) return
    let width = el.clientWidth
    const observer = new ResizeObserver(() => {
      if (el.clientWidth === width) return
      width = el.clientWidth
      showActive.current()
    })
    observer.observe(el)
    return () => observer.disconnect()
  }, [])

  const startDrag = (tab: Tab, e: React.PointerEvent) => {
    if (e.button !== 0 || editingId === tab.id || (e.target as Element).closest('button, input')) return
    justDragged.current = false
    const state: TabDrag = { id: tab.id, x0: e.clientX, target: tabs.findIndex((t) => t.id === tab.id), moved: false }
    setDrag(state)
    let x = e.clientX
    let frame = 0
    const retarget = () => {
      const centres = tabs.flatMap((t) => {
        const box = t.id === tab.id ? undefined : items.current.get(t.id)?.getBoundingClientRect()
        return box ? [box.left + box.width / 2] : []
      })
      state.target = tabDropIndex(centres, x)
      setDrag({ ...state })
    }
    // While the pointer is near an edge of the strip, the strip scrolls a step each frame and the
    // target follows the tabs passing under the pointer.
    const edgeScroll = () => {
      frame = 0
      const el = strip.current
      if (!el || !state.moved) return
      const step = edgeScrollStep(el.getBoundingClientRect(), x)
      const before = el.scrollLeft
      if (step !== 0) el.scrollLeft = before + step
      if (el.scrollLeft === before) return
      retarget()
      frame = requestAnimationFrame(edgeScroll)
    }
    const move = (ev: PointerEvent) => {
      x = ev.clientX
      if (!state.moved && Math.abs(ev.clientX - state.x0) <= TAB_DRAG_PX) return
      state.moved = true
      retarget()
      if (!frame) frame = requestAnimationFrame(edgeScroll)
    }
    const end = () => {
      stop()
      if (state.moved) {
        justDragged.current = true
        useStore.getState().moveTab(state.id, state.target)
      }
      setDrag(null)
    }
    const stop = () => {
      cancelAnimationFrame(frame)
      frame = 0
      window.removeEventListener('pointermove', move)
      window.removeEventListener('pointerup', end)
      window.removeEventListener('pointercancel', end)
      listeners.current = null
    }
    listeners.current?.()
    listeners.current = stop
    window.addEventListener('pointermove', move)
    window.addEventListener('pointerup', end)
    window.addEventListener('pointercancel', end)
  }

  const shown = drag?.moved ? draggedOrder(tabs, drag.id, drag.target) : tabs
  const newTab = () => void s.newTab(workspace.id).catch(toastError)

  return (
    <div
      className="flex h-8 shrink-0 items-center gap-1"
      onDoubleClick={(e) => {
        if (e.target === e.currentTarget) newTab()
      }}
    >
      <div
        ref={strip}
        role="tablist"
        onClick={(e) => {
          const id = (e.target as Element).closest<HTMLElement>('[data-tab-id]')?.dataset.tabId
          if (!id) return
          if (justDragged.current) justDragged.current = false
          else s.selectTab(id)
        }}
        className="flex min-w-0 items-center gap-0.5 overflow-x-auto [scrollbar-width:none]"
      >
        {shown.map((tab) => (
          <TabItem
            key={tab.id}
            tab={tab}
            active={tab.id === activeTab?.id}
            dragging={!!drag?.moved && drag.id === tab.id}
            editing={editingId === tab.id}
            onPointerDown={(e) => startDrag(tab, e)}
            onEdit={(on) => setEditingId(on ? tab.id : null)}
            itemRef={(el) => {
              if (el) items.current.set(tab.id, el)
              else items.current.delete(tab.id)
            }}
          />
        ))}
      </div>
      <IconButton label={`New tab (${shortcutHint('newTab')})`} onClick={newTab} className="size-7">
        <Plus size={15} />
      </IconButton>
      <div className="h-full min-w-4 flex-1" onDoubleClick={newTab} data-tab-stretch="" />
      {wide && (
        // The workspace line gives way before the tab strip does.
        <div className="flex min-w-20 shrink-[100] items-center gap-1.5 font-mono text-[11px] text-faint">
          {workspace.branch && (
            <>
              <GitBranch size={12} className="shrink-0" aria-hidden="true" />
              <span className="truncate">{workspace.branch}</span>
              <span>·</span>
            </>
          )}
          <span className="truncate" title={workspace.path}>
            {workspace.path}
          </span>
        </div>
      )}
      <IconButton label="Resume a conversation" onClick={() => s.openDialog({ kind: 'conversations', workspaceId: workspace.id })}>
        <History size={15} />
      </IconButton>
      <IconButton label="Launch preset" onClick={() => s.openDialog({ kind: 'launch', workspaceId: workspace.id })}>
        <Rocket size={15} />
      </IconButton>
      {activeTab && (
        <Popover
          align="right"
          width={260}
          trigger={(open, toggle) => (
            <IconButton label="New pane" onClick={toggle} active={open}>
              <SquarePlus size={15} />
            </IconButton>
          )}
        >
          {(close) => (
            <NewPaneMenu
              workspaceId={workspace.id}
              tabId={activeTab.id}
              besidePaneId={shownFocusedPane(useStore.getState())?.id}
              onClose={close}
            />
          )}
        </Popover>
      )}
    </div>
  )
}
