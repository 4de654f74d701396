import { useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react'
import { cn, useDismiss } from '../kit'
import { openerNow, pushModal } from './modal'

// The modal layer that every dialog frame is drawn in: an overlay over the window and a panel with
// role "dialog" (or "alertdialog") and `aria-modal`. While it is mounted the panel holds the
// keyboard and the focus (see `modal.ts`); when it is `dismissable`, Escape and a mouse press
// outside the panel call `onClose`. `windowKey` is the dialog's own key, taken wherever the focus
// is; it answers whether it took the key.
export function ModalFrame({
  label, onClose, children, overlayClassName, className, style, role = 'dialog', dismissable = true, windowKey,
}: {
  label: string
  onClose: () => void
  children: ReactNode
  overlayClassName: string
  className?: string
  style?: CSSProperties
  role?: 'dialog' | 'alertdialog'
  dismissable?: boolean
  windowKey?: (e: KeyboardEvent) => boolean
}) {
  const panel = useRef<HTMLDivElement>(null)
  // Read while rendering, before the dialog's own fields take the focus.
  const [opener] = useState(openerNow)
  const latest = useRef({ onClose, dismissable, windowKey })
  latest.current = { onClose, dismissable, windowKey }
  useDismiss([panel], onClose, dismissable)

  useLayoutEffect(
    () =>
      pushModal({
        panel: panel.current!,
        escape: () => {
          if (!latest.current.dismissable) return false
          latest.current.onClose()
          return true
        },
        windowKey: (e) => latest.current.windowKey?.(e) ?? false,
        opener,
        last: null,
      }),
    [opener],
  )

  return (
    <div
      className={overlayClassName}
      // A press on the bare overlay keeps the focus in the dialog.
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) e.preventDefault()
      }}
    >
      <div ref={panel} role={role} aria-modal="true" aria-label={label} tabIndex={-1} style={style} className={cn('outline-none', className)}>
        {children}
      </div>
    </div>
  )
}
