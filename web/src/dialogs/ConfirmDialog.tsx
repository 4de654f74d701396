import { useRef } from 'react'
import { CircleQuestionMark, TriangleAlert } from 'lucide-react'
import { Button, cn } from '../kit'
import type { DialogRequest } from '../store'
import { OVERLAY_CLASS } from './DialogFrame'
import { ModalFrame } from './ModalFrame'

type ConfirmRequest = Extract<DialogRequest, { kind: 'confirm' }>

// The confirmation dialog. Confirming closes it first and then runs onConfirm. Enter confirms
// wherever the focus is (the frame's window key: no pane, terminal or editor sees it), except on the focused "Cancel", where it cancels; Cancel, Escape and a press outside
// close without confirming.
export function ConfirmDialog({ request, onClose }: { request: ConfirmRequest; onClose: () => void }) {
  const cancel = useRef<HTMLButtonElement>(null)

  const latest = useRef({ request, onClose })
  latest.current = { request, onClose }
  const confirm = () => {
    latest.current.onClose()
    void latest.current.request.onConfirm()
  }

  const onEnter = (e: KeyboardEvent) => {
    if (e.key !== 'Enter') return false
    if (document.activeElement === cancel.current) latest.current.onClose()
    else confirm()
    return true
  }

  const Icon = request.danger ? TriangleAlert : CircleQuestionMark
  return (
    <ModalFrame
      label={request.title}
      role="alertdialog"
      onClose={onClose}
      windowKey={onEnter}
      overlayClassName={`${OVERLAY_CLASS} grid place-items-center p-4`}
      className="pop-in w-[400px] max-w-full overflow-hidden rounded-2xl border border-line bg-panel shadow-2xl shadow-black/40"
    >
      <div className="flex gap-3 p-4">
        <span
          className={cn(
            'grid size-9 shrink-0 place-items-center rounded-full',
            request.danger ? 'bg-bad/15 text-bad' : 'bg-accent-soft text-accent',
          )}
        >
          <Icon size={17} aria-hidden="true" />
        </span>
        <div className="min-w-0 pt-0.5">
          <h2 className="text-[14px] font-semibold">{request.title}</h2>
          <p className="mt-1 text-[13px] text-muted">{request.body}</p>
        </div>
      </div>
      <div className="flex justify-end gap-2 border-t border-line bg-raised px-4 py-3">
        <Button ref={cancel} variant="ghost" onClick={onClose}>
          Cancel
        </Button>
        <Button variant={request.danger ? 'danger' : 'primary'} onClick={confirm}>
          {request.action}
          <span className="text-[11px] opacity-70">↵</span>
        </Button>
      </div>
    </ModalFrame>
  )
}
