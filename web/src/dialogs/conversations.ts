import type { Conversation, Pane } from '../types'
import { newestFirst } from '../store'

// Pure rules of the Resume conversation dialog.

// An attachment marker such as "[Image #1]", "[Pasted text #2 +30 lines]" or "[file]".
const MARKER = /\[(?:image|pasted text|file) #?\d*[^\]]*\]/gi

// The entry's title without attachment markers and with its white space folded; "Untitled
// conversation" when nothing is left.
export function displayTitle(title: string): string {
  const text = title.replace(MARKER, ' ').replace(/\s+/g, ' ').trim()
  return text === '' ? 'Untitled conversation' : text
}

export type DayGroup = 'Today' | 'Yesterday' | 'This week' | 'Earlier'

const DAY_MS = 86_400_000

// The heading of a time, against the local midnight that began the day of `now`. An unreadable time
// is "Earlier".
export function dayGroup(updatedAt: string, now: number = Date.now()): DayGroup {
  const t = Date.parse(updatedAt)
  const midnight = new Date(now)
  midnight.setHours(0, 0, 0, 0)
  const m = midnight.getTime()
  if (t >= m) return 'Today'
  if (t >= m - DAY_MS) return 'Yesterday'
  if (t >= m - 6 * DAY_MS) return 'This week'
  return 'Earlier'
}

// The engine filter: "all" or one engine id.
export type EngineFilter = string

// The entries of the filter whose display title holds the trimmed query (any letter case), newest
// first by the text of their time.
export function visibleRows(entries: readonly Conversation[], filter: EngineFilter, query: string): Conversation[] {
  const q = query.trim().toLowerCase()
  return entries
    .filter((e) => filter === 'all' || e.engine === filter)
    .filter((e) => q === '' || displayTitle(e.title).toLowerCase().includes(q))
    .sort(newestFirst)
}

// The distinct engines of the entries, in order of first appearance.
export function enginesPresent(entries: readonly Conversation[]): string[] {
  return [...new Set(entries.map((e) => e.engine))]
}

// The first pane of the workspace that resumes the entry's session.
export function openPaneOf(panes: readonly Pane[], workspaceId: string, entryId: string): Pane | undefined {
  return panes.find((p) => p.workspaceId === workspaceId && p.resumeId === entryId)
}

// The active index limited to the last of `count` rows (0 when there are none).
export function clampIndex(index: number, count: number): number {
  return Math.max(0, Math.min(index, count - 1))
}
