import { useLayoutEffect, useRef } from 'react'
import { LogoMark } from './kit/LogoMark'

// The boot screen. The start page carries the same markup, so the page does not change when the
// root component takes over; the row fades in late, so a quick start never shows it. A row drawn
// anew continues the fade from the time since navigation instead of starting it again.
export function BootScreen() {
  const row = useRef<HTMLDivElement>(null)
  useLayoutEffect(() => {
    const since = document.timeline?.currentTime
    if (typeof since !== 'number') return
    for (const a of row.current?.getAnimations?.() ?? []) {
      if (typeof a.currentTime === 'number' && a.currentTime < since) a.currentTime = since
    }
  }, [])
  return (
    <div className="grid h-full place-items-center" data-drag-region="true">
      <div ref={row} className="boot-late flex items-center gap-2 text-[13px] text-muted">
        <LogoMark size={18} />
        <span className="pulse-dot">Starting Vantrel…</span>
      </div>
    </div>
  )
}
