import type { ReactNode } from 'react'
import { X } from 'lucide-react'
import { IconButton } from '../kit'
import { ModalFrame } from './ModalFrame'

// The overlay under every dialog: it covers the window above the application frame; toasts and the
// pop-up lists of select controls lie above it.
export const OVERLAY_CLASS = 'fixed inset-0 z-40 bg-black/50 backdrop-blur-[2px]'

// The standard dialog frame: a centred panel with a title, a Close button and a scrolling body.
// Close always closes; the dismissal rule applies only while `dismissable`.
export function DialogFrame({
  title, onClose, children, width = 440, dismissable = true,
}: {
  title: string
  onClose: () => void
  children: ReactNode
  width?: number
  dismissable?: boolean
}) {
  return (
    <ModalFrame
      label={title}
      onClose={onClose}
      dismissable={dismissable}
      overlayClassName={`${OVERLAY_CLASS} grid place-items-center p-4`}
      style={{ width }}
      className="pop-in flex max-h-[calc(100vh-48px)] max-w-full flex-col overflow-hidden rounded-2xl border border-line bg-panel shadow-2xl shadow-black/40"
    >
      <div className="flex h-12 shrink-0 items-center justify-between border-b border-line pr-2.5 pl-4">
        <h2 className="truncate text-[14px] font-semibold">{title}</h2>
        <IconButton label="Close" onClick={onClose}>
          <X size={15} />
        </IconButton>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">{children}</div>
    </ModalFrame>
  )
}
