import { Gauge } from 'lucide-react'
import { EngineIcon, Popover, cn } from '../kit'
import { loadUsagePopover } from '../lazyViews'
import { useStore } from '../store'
import type { UsageReport } from '../types'
import { barColour, compact, currentWindows, shortWindowName, topWindow, weekTotal } from './usage'

// The button's content: the most used current window, or the week's tokens.
function ButtonContent({ usage }: { usage: UsageReport }) {
  const top = topWindow(currentWindows(usage.limits, Date.now()))
  if (!top) {
    const total = weekTotal(usage.daily)
    return (
      <>
        <Gauge size={13} aria-hidden="true" />
        <span className="tabular-nums">{total > 0 ? `${compact(total)} this week` : 'Usage'}</span>
      </>
    )
  }
  const n = Math.round(top.usedPercent)
  return (
    <>
      <EngineIcon engine={top.engine} size={12} />
      <span className="tabular-nums">{`${shortWindowName(top.label)} ${n}%`}</span>
      <span className="relative h-1 w-8 overflow-hidden rounded-full bg-line" aria-hidden="true">
        <span className="absolute inset-y-0 left-0 rounded-full" style={{ width: `${Math.min(100, Math.max(0, n))}%`, background: barColour(n) }} />
      </span>
    </>
  )
}

// The pop-over's code, once loaded: it loads when the pointer or the focus comes to the button, and
// the pop-over opens once it has loaded, whole.
let view: typeof import('./UsageView') | undefined
const loadView = () =>
  loadUsagePopover().then((m) => {
    view = m
  })

// The top bar's usage button with its pop-over; absent until a usage report is loaded.
export function UsageButton() {
  const usage = useStore((s) => s.usage)
  if (!usage) return null
  return (
    <Popover
      align="right"
      width={340}
      trigger={(open, toggle) => (
        <button
          type="button"
          title="Usage"
          aria-expanded={open}
          onPointerEnter={() => void loadView().catch(() => {})}
          onFocus={() => void loadView().catch(() => {})}
          onClick={() => void loadView().then(toggle, () => {})}
          className={cn(
            'inline-flex h-7 items-center gap-2 rounded-md px-2 text-[12px] text-muted transition-colors hover:bg-hover hover:text-text',
            open && 'bg-hover text-text',
          )}
        >
          <ButtonContent usage={usage} />
        </button>
      )}
    >
      {() => view && <view.UsagePopover usage={usage} />}
    </Popover>
  )
}
