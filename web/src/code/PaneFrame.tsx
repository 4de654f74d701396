import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react'
import { Copy, Ellipsis, GitBranch, Maximize2, Minimize2, Pencil, Plus, RotateCw, Trash2, X } from 'lucide-react'
import { IconButton, MenuItem, MenuSeparator, Popover, STATUS_WORDS, StatusDot, cn, setResizeCursor } from '../kit'
import { useStore } from '../store'
import type { Pane } from '../types'
import { closePaneAsking } from './closing'
import { DeadPaneView, centred } from './DeadPaneView'
import { NewPaneMenu } from './NewPaneMenu'
import { OpenInSection } from './OpenInSection'
import { renderPaneBody } from './paneBody'
import { KindIcon, hasOwnTitle } from './panes'
import { shortcutHint } from '../frame/shortcuts'

// Straight-line distance in pixels a header press must travel before it drags the pane.
export const PANE_DRAG_PX = 6

// Tracks a press on a pane's header: past PANE_DRAG_PX it becomes a drag whose target is the pane
// frame of the same tab under the pointer; the release swaps the two panes, Escape cancels.
// `paneDrag` is set only while the drag is active.
function startHeaderDrag(pane: Pane, x0: number, y0: number): void {
  let active = false
  let overId: string | undefined
  const stop = () => {
    window.removeEventListener('pointermove', move)
    window.removeEventListener('pointerup', up)
    window.removeEventListener('keydown', key, true)
    if (active) {
      setResizeCursor(null)
      useStore.setState({ paneDrag: undefined })
    }
  }
  const move = (e: PointerEvent) => {
    if (!active && Math.hypot(e.clientX - x0, e.clientY - y0) < PANE_DRAG_PX) return
    if (!active) {
      active = true
      setResizeCursor('grabbing')
    }
    const frame = document.elementFromPoint(e.clientX, e.clientY)?.closest<HTMLElement>('[data-pane-id]')
    overId = frame && frame.dataset.tabId === pane.tabId ? frame.dataset.paneId : undefined
    useStore.setState({ paneDrag: { paneId: pane.id, tabId: pane.tabId, x: e.clientX, y: e.clientY, overId } })
  }
  const up = () => {
    const swapWith = active && overId && overId !== pane.id ? overId : undefined
    stop()
    if (swapWith) useStore.getState().swap(pane.tabId, pane.id, swapWith)
  }
  const key = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return
    e.preventDefault()
    e.stopPropagation()
    stop()
  }
  window.addEventListener('pointermove', move)
  window.addEventListener('pointerup', up)
  window.addEventListener('keydown', key, true)
}

function LabelField({ pane, onDone }: { pane: Pane; onDone: () => void }) {
  const cancelled = useRef(false)
  const finish = (text: string) => {
    onDone()
    const label = text.trim()
    if (cancelled.current || label === '' || label === pane.label) return
    useStore.getState().renamePane(pane.id, label).catch(() => {})
  }
  return (
    <input
      autoFocus
      defaultValue={pane.label}
      aria-label="Pane name"
      data-rename="pane"
      onMouseDown={(e) => e.stopPropagation()}
      onFocus={(e) => e.currentTarget.select()}
      onBlur={(e) => finish(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') e.currentTarget.blur()
        else if (e.key === 'Escape') {
          cancelled.current = true
          e.currentTarget.blur()
        }
      }}
      className="h-6 w-32 rounded-md border border-accent/60 bg-raised px-1.5 text-[13px] font-semibold outline-none"
    />
  )
}

function PaneMenu({ pane, onRename, onClose }: { pane: Pane; onRename: () => void; onClose: () => void }) {
  const s = useStore.getState()
  const terminal = pane.kind !== 'browser'
  const item = (run: () => void) => () => {
    onClose()
    run()
  }
  const removeWorktree = (wt: NonNullable<Pane['worktree']>) =>
    s.openDialog({
      kind: 'confirm',
      title: 'Close and remove worktree?',
      body: `The pane closes and ${wt.path} is removed. The branch ${wt.branch} is kept. A worktree with uncommitted changes is not removed.`,
      action: 'Remove worktree',
      danger: true,
      onConfirm: () => useStore.getState().closePane(pane.id, { removeWorktree: true }),
    })
  return (
    <div>
      <MenuItem icon={<Pencil size={14} />} label="Rename" onClick={item(onRename)} />
      {terminal && (
        <MenuItem
          icon={<RotateCw size={14} />}
          label={pane.alive ? 'Restart' : 'Start again'}
          onClick={item(() => void s.restartPane(pane.id))}
        />
      )}
      <MenuItem
        icon={<Copy size={14} />}
        label={`Copy ${pane.kind === 'browser' ? 'address' : 'path'}`}
        onClick={item(() => {
          const text = (pane.kind === 'browser' ? pane.url : pane.cwd) ?? ''
          navigator.clipboard?.writeText(text).catch(() => {})
        })}
      />
      {terminal && (
        <>
          <MenuSeparator />
          <OpenInSection workspaceId={pane.workspaceId} path={pane.worktree?.path} onClose={onClose} />
        </>
      )}
      {pane.worktree && (
        <MenuItem
          danger
          icon={<Trash2 size={14} />}
          label={<span className="tracking-tight">Close and remove worktree</span>}
          onClick={item(() => removeWorktree(pane.worktree!))}
        />
      )}
    </div>
  )
}

function Header({ pane }: { pane: Pane }) {
  const zoomed = useStore((s) => s.zoomedPaneId === pane.id)
  const [editing, setEditing] = useState(false)
  const s = useStore.getState()

  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0 || editing || (e.target as Element).closest('button, input, a')) return
    startHeaderDrag(pane, e.clientX, e.clientY)
  }
  const status = pane.alive ? pane.status : 'idle'
  const zoomLabel = `${zoomed ? 'Restore layout' : 'Maximize pane'} (${shortcutHint('zoom')})`
  return (
    <div
      onPointerDown={onPointerDown}
      className="flex h-9 shrink-0 cursor-grab items-center gap-2 border-b border-line pr-1.5 pl-3 active:cursor-grabbing"
    >
      {pane.kind !== 'browser' && (
        <span title={STATUS_WORDS[pane.status]} className="inline-flex">
          <StatusDot status={status} />
        </span>
      )}
      <KindIcon pane={pane} />
      {editing ? (
        <LabelField pane={pane} onDone={() => setEditing(false)} />
      ) : (
        <span className="min-w-0 truncate text-[13px] font-semibold" onDoubleClick={() => setEditing(true)} data-pane-label="">
          {pane.label}
        </span>
      )}
      {pane.kind !== 'browser' && hasOwnTitle(pane) && (
        <span className="min-w-0 truncate text-[12px] text-faint @max-[420px]:hidden" data-pane-title="">
          {pane.title}
        </span>
      )}
      {pane.worktree && (
        <span
          title={pane.worktree.path}
          data-worktree-chip=""
          className="inline-flex min-w-0 shrink items-center gap-1 rounded border border-line px-1.5 py-px font-mono text-[10.5px] text-muted @max-[340px]:hidden"
        >
          <GitBranch size={11} className="shrink-0" aria-hidden="true" />
          <span className="truncate">{pane.worktree.branch}</span>
        </span>
      )}
      <span className="flex-1" />
      <Popover
        align="right"
        width={210}
        trigger={(open, toggle) => (
          <IconButton label="Pane menu" onClick={toggle} active={open} className="size-6">
            <Ellipsis size={14} />
          </IconButton>
        )}
      >
        {(close) => <PaneMenu pane={pane} onRename={() => setEditing(true)} onClose={close} />}
      </Popover>
      <Popover
        align="right"
        width={260}
        trigger={(open, toggle) => (
          <IconButton label="New pane" onClick={toggle} active={open} className="size-6">
            <Plus size={14} />
          </IconButton>
        )}
      >
        {(close) => <NewPaneMenu workspaceId={pane.workspaceId} tabId={pane.tabId} besidePaneId={pane.id} onClose={close} />}
      </Popover>
      <IconButton label={zoomLabel} onClick={() => s.toggleZoom(pane.id)} active={zoomed} className="size-6">
        {zoomed ? <Minimize2 size={13} /> : <Maximize2 size={13} />}
      </IconButton>
      <IconButton label={`Close pane (${shortcutHint('closePane')})`} onClick={() => closePaneAsking(pane)} className="size-6">
        <X size={14} />
      </IconButton>
    </div>
  )
}

function SwapOverlay({ pane }: { pane: Pane }) {
  const shown = useStore((s) => !!s.paneDrag && s.paneDrag.overId === pane.id && s.paneDrag.paneId !== pane.id)
  if (!shown) return null
  return (
    <div className="pointer-events-none absolute inset-0 z-30 grid place-items-center rounded-xl border-2 border-accent bg-accent-soft">
      <div className="rounded-lg border border-line bg-panel px-3 py-1.5 text-[13px] font-medium shadow-xl shadow-black/30">
        Swap with {pane.label}
      </div>
    </div>
  )
}

// One pane of the split layout: a header naming the pane and carrying its controls, and a body
// holding its content. `body` gives the content (the terminal or the browser); a shell or agent
// pane that is not alive shows the dead-pane view over it. A press in an unfocused frame focuses
// the pane without taking the keyboard focus.
export function PaneFrame({ pane, body = renderPaneBody }: { pane: Pane; body?: (pane: Pane) => ReactNode }) {
  const focused = useStore((s) => s.focusedPaneId === pane.id)
  const dragged = useStore((s) => s.paneDrag?.paneId === pane.id)
  const frame = useRef<HTMLDivElement>(null)
  const terminal = pane.kind !== 'browser'

  useEffect(() => {
    const el = frame.current
    if (!el || focused) return
    const onPress = (e: MouseEvent) => {
      if ((e.target as Element).closest?.('[data-rename]')) return
      useStore.getState().focusPane(pane.id, false)
    }
    el.addEventListener('mousedown', onPress, true)
    return () => el.removeEventListener('mousedown', onPress, true)
  }, [focused, pane.id])

  // A press on the bare body of a terminal pane, before its terminal is drawn (its code or session
  // still loading), would leave the keys with the frame, where they go nowhere: the terminal takes
  // them instead, now or once it is shown.
  const pressBody = (e: ReactMouseEvent) => {
    if (e.target !== e.currentTarget || e.button !== 0) return
    e.preventDefault()
    useStore.getState().focusPane(pane.id, true)
  }

  return (
    <div
      ref={frame}
      data-pane-id={pane.id}
      data-tab-id={pane.tabId}
      tabIndex={-1}
      className={cn(
        '@container relative flex h-full w-full flex-col overflow-hidden rounded-xl border bg-panel outline-none',
        focused ? 'border-line-strong ring-1 ring-line-strong' : 'border-line',
        dragged && 'opacity-60',
      )}
    >
      <Header pane={pane} />
      <div className="relative min-h-0 flex-1 overflow-hidden">
        {!terminal ? (
          body(pane)
        ) : (
          <>
            {!centred(pane) && (
              <div className="absolute top-1.5 right-1 bottom-1.5 left-2.5" onMouseDown={pressBody}>
                {body(pane)}
              </div>
            )}
            {!pane.alive && <DeadPaneView pane={pane} />}
          </>
        )}
      </div>
      <SwapOverlay pane={pane} />
    </div>
  )
}
