import type { PaneStatus } from '../types'
import { cn } from './cn'

export const STATUS_WORDS: Record<PaneStatus, string> = {
  idle: 'Idle',
  working: 'Working',
  waiting: 'Needs you',
  done: 'Done',
  error: 'Failed',
}

const DOT_CLASSES: Record<PaneStatus, string> = {
  idle: 'bg-faint',
  working: 'bg-warn pulse-dot',
  waiting: 'bg-bad',
  done: 'bg-accent',
  error: 'bg-bad',
}

export function StatusDot({ status, className }: { status: PaneStatus; className?: string }) {
  return (
    <span
      role="img"
      aria-label={STATUS_WORDS[status]}
      className={cn('inline-block size-1.5 shrink-0 rounded-full', DOT_CLASSES[status], className)}
    />
  )
}

export function StatusPill({ status }: { status: PaneStatus }) {
  return (
    <span className="inline-flex items-center gap-1.5 rounded-full border border-line bg-raised px-2 py-0.5 text-[11px] text-muted">
      <StatusDot status={status} />
      {STATUS_WORDS[status]}
    </span>
  )
}

// Rounds half up: 0.5 goes to 1.
const roundHalfUp = (x: number) => Math.floor(x + 0.5)

// The short relative time of an RFC 3339 time: "now" below 45 seconds (and for future or unreadable
// times), then minutes, hours and days, each rounded half up: 45 s give 1m, 90 min give 2h.
export function relativeTime(time: string, now: number = Date.now()): string {
  const t = Date.parse(time)
  if (Number.isNaN(t)) return 'now'
  const s = Math.max(0, roundHalfUp((now - t) / 1000))
  if (s < 45) return 'now'
  const m = roundHalfUp(s / 60)
  if (m < 60) return `${m}m`
  const h = roundHalfUp(m / 60)
  if (h < 24) return `${h}h`
  return `${roundHalfUp(h / 24)}d`
}

// The branch of a new pane's own worktree: the agent id (or "shell"), "-" and four random lower-case
// hexadecimal digits, for example claude-3f9a.
export function worktreeBranchName(engine?: string | null, random: () => number = Math.random): string {
  const hex = Math.floor(random() * 0x10000).toString(16).padStart(4, '0').slice(-4)
  return `${engine || 'shell'}-${hex}`
}
