import type { RateLimitWindow, UsageReport } from '../types'

// Pure readings of the usage report: which rate-limit windows still hold, how they are named and
// coloured, and the activity chart's grid of daily token counts.

export type DailyEntry = UsageReport['daily'][number]

// The windows whose reset is absent or still ahead of `now`; a reset text that does not read as a
// time is not ahead.
export function currentWindows(limits: readonly RateLimitWindow[] | undefined, now: number): RateLimitWindow[] {
  return (limits ?? []).filter((w) => w.resetsAt == null || Date.parse(w.resetsAt) > now)
}

// The window of the highest used percentage; the first listed on a tie.
export function topWindow(windows: readonly RateLimitWindow[]): RateLimitWindow | undefined {
  let top: RateLimitWindow | undefined
  for (const w of windows) if (!top || w.usedPercent > top.usedPercent) top = w
  return top
}

// The engines in the order in which they first occur, each with its windows in list order.
export function windowsByEngine(windows: readonly RateLimitWindow[]): { engine: string; windows: RateLimitWindow[] }[] {
  const sections: { engine: string; windows: RateLimitWindow[] }[] = []
  for (const w of windows) {
    const section = sections.find((s) => s.engine === w.engine)
    if (section) section.windows.push(w)
    else sections.push({ engine: w.engine, windows: [w] })
  }
  return sections
}

// Today's and the six previous days' tokens.
export function weekTotal(daily: readonly DailyEntry[]): number {
  return daily.slice(-7).reduce((sum, d) => sum + d.tokens, 0)
}

// The colour of a bar filled to `percent`.
export function barColour(percent: number): string {
  if (percent >= 90) return 'var(--bad)'
  if (percent >= 75) return 'var(--warn)'
  return 'var(--accent)'
}

const COMPACT = new Intl.NumberFormat('en', { notation: 'compact', maximumFractionDigits: 1 })

// 950, 1.2K, 48.3K, 3M.
export function compact(n: number): string {
  return COMPACT.format(n)
}

// "Weekly" stays; "5 hour" reads "5-hour".
export function windowName(label: string): string {
  return label === 'Weekly' ? label : label.replace(' hour', '-hour')
}

// "Weekly" reads "7d"; "5 hour" reads "5h".
export function shortWindowName(label: string): string {
  return label === 'Weekly' ? '7d' : label.replace(' hour', 'h')
}

const HOUR = 3_600_000
const MINUTE = 60_000

// "resets in 2d 5h", "resets in 3h 7m", "resets in 1m"; null without a reset time or once it passed.
export function resetText(resetsAt: string | undefined | null, now: number): string | null {
  if (resetsAt == null) return null
  const left = Date.parse(resetsAt) - now
  if (!(left > 0)) return null
  const hours = Math.floor(left / HOUR)
  const days = Math.floor(hours / 24)
  if (days > 0) return `resets in ${days}d ${hours % 24}h`
  const minutes = Math.floor((left % HOUR) / MINUTE)
  if (hours > 0) return `resets in ${hours}h ${minutes}m`
  return `resets in ${Math.max(1, minutes)}m`
}

// The chart level of a day: 0 for no tokens, else ⌈4·√(tokens / max)⌉ kept to 1..4.
export function level(tokens: number, max: number): number {
  if (!(tokens > 0)) return 0
  const l = Math.ceil(4 * Math.sqrt(tokens / Math.max(1, max)))
  return Math.min(4, Math.max(1, l))
}

export interface ChartDay {
  date: string
  tokens: number
  level: number
  // Local midnight of the day.
  day: Date
}

export interface ChartGrid {
  // Columns Monday to Sunday; null for a leading blank. The last week may be short.
  weeks: (ChartDay | null)[][]
  // The month label above each week, or null.
  months: (string | null)[]
}

// A calendar date "YYYY-MM-DD" read as local midnight of that day.
export function localDay(date: string): Date {
  const [y = NaN, m = NaN, d = NaN] = date.split('-').map(Number)
  return new Date(y, m - 1, d)
}

const MONTH = new Intl.DateTimeFormat('en', { month: 'short' })

// The activity grid: weeks from Monday, the first week led by as many blanks as its first day lies
// after Monday; a week's month is its first day's. The first week is labelled only when weeks 2 and 3
// share a month; a later week when its month differs from the previous week's.
export function chartGrid(daily: readonly DailyEntry[]): ChartGrid {
  const max = Math.max(1, ...daily.map((d) => d.tokens))
  const days: ChartDay[] = daily.map((d) => ({ date: d.date, tokens: d.tokens, level: level(d.tokens, max), day: localDay(d.date) }))
  const lead = days[0] ? (days[0].day.getDay() + 6) % 7 : 0
  const places: (ChartDay | null)[] = [...Array<null>(lead).fill(null), ...days]
  const weeks: (ChartDay | null)[][] = []
  for (let i = 0; i < places.length; i += 7) weeks.push(places.slice(i, i + 7))
  const monthOf = (week: (ChartDay | null)[] | undefined) => {
    const first = week?.find((d) => d !== null)
    return first ? first.day.getFullYear() * 12 + first.day.getMonth() : undefined
  }
  const months = weeks.map((week, i) => {
    const month = monthOf(week)
    const first = week.find((d) => d !== null)
    if (month === undefined || !first) return null
    const shown = i === 0 ? weeks.length > 2 && monthOf(weeks[1]) === monthOf(weeks[2]) : month !== monthOf(weeks[i - 1])
    return shown ? MONTH.format(first.day) : null
  })
  return { weeks, months }
}

const DAY_TEXT = new Intl.DateTimeFormat('en', { weekday: 'short', month: 'short', day: 'numeric' })

// "Mon, Jan 5 · 1.2K tokens", or "… · no activity".
export function dayText(day: ChartDay): string {
  return `${DAY_TEXT.format(day.day)} · ${day.tokens > 0 ? `${compact(day.tokens)} tokens` : 'no activity'}`
}
