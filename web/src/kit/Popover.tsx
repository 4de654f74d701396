import { useCallback, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react'
import { createPortal } from 'react-dom'
import { cn } from './cn'
import { useDismiss } from './hooks'

// Where a pop-over panel goes in the page's viewport coordinates: 6 px below (or above) the
// trigger, its left (or right) edge on the trigger's.
export function popoverPosition(
  rect: Pick<DOMRect, 'left' | 'right' | 'top' | 'bottom'>,
  viewport: { width: number; height: number },
  align: 'left' | 'right',
  side: 'bottom' | 'top',
  width: number,
): CSSProperties {
  return {
    position: 'fixed',
    width,
    ...(align === 'left' ? { left: rect.left } : { right: viewport.width - rect.right }),
    ...(side === 'bottom' ? { top: rect.bottom + 6 } : { bottom: viewport.height - rect.top + 6 }),
  }
}

// A pop-over menu with its own open state. The dismissal rule covers trigger and panel together,
// so a press on the trigger only toggles. The panel is drawn in the document's body, so no
// ancestor of the trigger (a size container, a transform, a clip) moves or cuts it: its fixed
// position is the trigger's rectangle in the viewport, measured again on resizes and scrolls.
export function Popover({
  trigger, children, align = 'left', side = 'bottom', width = 240, className,
}: {
  trigger: (open: boolean, toggle: () => void) => ReactNode
  children: (close: () => void) => ReactNode
  align?: 'left' | 'right'
  side?: 'bottom' | 'top'
  width?: number
  className?: string
}) {
  const [open, setOpen] = useState(false)
  const [style, setStyle] = useState<CSSProperties>({})
  const anchor = useRef<HTMLDivElement>(null)
  const panel = useRef<HTMLDivElement>(null)
  const close = useCallback(() => setOpen(false), [])
  const toggle = useCallback(() => setOpen((o) => !o), [])
  useDismiss([anchor, panel], close, open)

  useLayoutEffect(() => {
    if (!open) return
    const place = () => {
      const rect = anchor.current?.getBoundingClientRect()
      if (rect) setStyle(popoverPosition(rect, { width: window.innerWidth, height: window.innerHeight }, align, side, width))
    }
    place()
    window.addEventListener('resize', place)
    window.addEventListener('scroll', place, true)
    return () => {
      window.removeEventListener('resize', place)
      window.removeEventListener('scroll', place, true)
    }
  }, [open, align, side, width])

  return (
    <div ref={anchor} className="relative inline-flex">
      {trigger(open, toggle)}
      {open &&
        createPortal(
          <div
            ref={panel}
            role="menu"
            data-popover=""
            style={style}
            className={cn('pop-in z-50 rounded-xl border border-line bg-panel p-1 shadow-2xl shadow-black/40', className)}
          >
            {children(close)}
          </div>,
          document.body,
        )}
    </div>
  )
}
