import type { NotificationRecord } from '../types'

export type NotificationKind = NotificationRecord['kind']

// What one change of the notification list calls for.
export interface WatchDecision {
  // The known ids after the change.
  known: Set<string>
  // The tone to play, if any.
  tone?: NotificationKind
  // The new notifications to raise as system notifications (at most three), and whether the window
  // asks for attention; null when no system notification is due.
  system: { notify: NotificationRecord[]; attention: boolean } | null
}

export interface WatchInput {
  // The ids seen so far; null before the first list (the start-up load's), which only seeds them.
  known: Set<string> | null
  list: readonly NotificationRecord[]
  sounds: boolean
  notifyWhenAway: boolean
  focused: boolean
  bridge: boolean
}

// The kinds that decide the tone, strongest first.
const TONE_ORDER: readonly NotificationKind[] = ['waiting', 'error', 'done']

// How many system notifications one change raises.
export const SYSTEM_NOTIFICATIONS_PER_CHANGE = 3

// Decides what a change of the list calls for. The first list only becomes the known ids; later,
// the new notifications (ids not yet known, in list order) give one tone (waiting over error over
// done) when sounds are on, and, with a bridge, with notifyWhenAway and without the focus, up to
// three system notifications and an attention request when one of them is waiting.
export function decide({ known, list, sounds, notifyWhenAway, focused, bridge }: WatchInput): WatchDecision {
  if (known === null) return { known: new Set(list.map((n) => n.id)), system: null }
  const fresh = list.filter((n) => !known.has(n.id))
  if (fresh.length === 0) return { known, system: null }
  const next = new Set(known)
  for (const n of fresh) next.add(n.id)
  const toneOf = TONE_ORDER.find((kind) => fresh.some((n) => n.kind === kind))
  const away = bridge && notifyWhenAway && !focused
  return {
    known: next,
    tone: sounds ? toneOf : undefined,
    system: away
      ? { notify: fresh.slice(0, SYSTEM_NOTIFICATIONS_PER_CHANGE), attention: fresh.some((n) => n.kind === 'waiting') }
      : null,
  }
}
