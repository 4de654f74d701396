import { useStore } from '../store'
import { cn } from '../kit'
import { KindIcon } from '../code/panes'
import type { DropTarget } from './drops'

// The layers above the application: toast (above dialogs), drop overlay (above the toast) and the
// pane-drag ghost (above everything). None of them takes pointer events but the toast box.

export function Toast() {
  const toast = useStore((s) => s.toastMsg)
  if (!toast) return null
  return (
    <div className="pointer-events-none fixed inset-x-0 bottom-5 z-50 flex justify-center px-4">
      <div
        key={toast.id}
        role="status"
        className={cn(
          'pop-in pointer-events-auto max-w-md rounded-xl border bg-panel px-4 py-2.5 text-[13px] shadow-2xl shadow-black/40',
          toast.tone === 'error' ? 'border-bad/40 text-bad' : 'border-line text-text',
        )}
      >
        {toast.text}
      </div>
    </div>
  )
}

export function DropOverlay({ target }: { target: DropTarget | null }) {
  const mode = useStore((s) => s.mode)
  if (!target) return null
  if (target.kind === 'workspace') {
    return (
      <div className="pointer-events-none fixed inset-2 z-[60] grid place-items-center rounded-2xl border-2 border-dashed border-accent bg-accent-soft backdrop-blur-[2px]">
        <div className="rounded-xl border border-line bg-panel px-5 py-3.5 text-center shadow-2xl shadow-black/40">
          <div className="text-[14px] font-medium">Drop a folder to add it as a workspace</div>
          <div className="mt-1 text-[12px] text-muted">
            {mode === 'code' ? 'Drop files onto a terminal pane to paste their paths.' : 'Drop files onto the message box to attach them.'}
          </div>
        </div>
      </div>
    )
  }
  const { left, top, width, height } = target.rect
  return (
    <div
      className="pointer-events-none fixed z-[60] grid place-items-center rounded-xl border-2 border-accent bg-accent-soft"
      style={{ left, top, width, height }}
    >
      <div className="rounded-lg border border-line bg-panel px-3.5 py-2 text-[13px] font-medium shadow-xl shadow-black/30">
        {target.kind === 'pane' ? `Paste the path into ${target.label}` : 'Add to your message'}
      </div>
    </div>
  )
}

export function DragGhost() {
  const drag = useStore((s) => s.paneDrag)
  const pane = useStore((s) => (s.paneDrag ? s.panes.find((p) => p.id === s.paneDrag!.paneId) : undefined))
  if (!drag || !pane) return null
  return (
    <div
      className="pointer-events-none fixed z-[70] flex items-center gap-1.5 rounded-lg border border-line-strong bg-panel px-2.5 py-1.5 text-[12.5px] font-medium shadow-xl shadow-black/30"
      style={{ left: drag.x + 12, top: drag.y + 12 }}
    >
      <KindIcon pane={pane} />
      {pane.label}
    </div>
  )
}
