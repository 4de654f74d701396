import { LogoMark } from './kit/LogoMark'

// The boot screen. The start page carries the same markup, so the page does not change when the
// root component takes over; the row fades in late, so a quick start never shows it.
export function BootScreen() {
  return (
    <div className="grid h-full place-items-center" data-drag-region="true">
      <div className="boot-late flex items-center gap-2 text-[13px] text-muted">
        <LogoMark size={18} />
        <span className="pulse-dot">Starting Vantrel…</span>
      </div>
    </div>
  )
}
