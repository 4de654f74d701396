import type { Message, NotificationRecord } from '../types'
import { idPositions, positionsOf } from './select'

// Record merging. Every function returns a new list and never changes its input.

// Replaces the element with the same id in place, or appends the record.
export function upsert<T extends { id: string }>(list: readonly T[], record: T): T[] {
  const i = list.findIndex((r) => r.id === record.id)
  if (i < 0) return [...list, record]
  const out = list.slice()
  out[i] = record
  return out
}

export function removeById<T extends { id: string }>(list: readonly T[], id: string): T[] {
  return list.filter((r) => r.id !== id)
}

// Replaces a listed notification in place; places a new one where `at` keeps the list newest
// first (before the first listed one that is older; after those of the same time), so a snapshot
// of several new notifications keeps the server's order. A time that does not parse goes first.
export function mergeNotification(list: readonly NotificationRecord[], n: NotificationRecord): NotificationRecord[] {
  if (list.some((r) => r.id === n.id)) return upsert(list, n)
  const t = Date.parse(n.at)
  let i = Number.isNaN(t) ? 0 : list.findIndex((r) => !(Date.parse(r.at) >= t))
  if (i < 0) i = list.length
  return [...list.slice(0, i), n, ...list.slice(i)]
}

// Upserts a message into the list of its thread, starting the list when there is none.
export function mergeThreadMessage(map: Readonly<Record<string, Message[]>>, m: Message): Record<string, Message[]> {
  return { ...map, [m.threadId]: upsert(map[m.threadId] ?? [], m) }
}

// Whether two values decoded from JSON are equal: same primitives, arrays of equal items in order,
// objects with the same keys holding equal values.
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a)) return Array.isArray(b) && a.length === b.length && a.every((v, i) => sameJson(v, b[i]))
  if (Array.isArray(b)) return false
  const ka = Object.keys(a)
  if (ka.length !== Object.keys(b).length) return false
  const ob = b as Record<string, unknown>
  return ka.every((k) => k in ob && sameJson((a as Record<string, unknown>)[k], ob[k]))
}

// Edits of one record list applied one after another, in one pass: the list is copied at its
// first change only. While the edits only replace records, ids are looked up in the given list's
// shared index (made once per list), so that bursts of events that change nothing, like a
// stream's snapshot of what is listed, index nothing again; an edit that appends or removes
// makes an index of its own. An upserted record equal to the one listed under its id keeps the
// listed record, so `list` is the given list itself while nothing changed.
export class ListEdits<T extends { id: string }> {
  private out: T[] | null = null
  // The positions of the ids in `list` once records were appended or removed; until then those
  // of the given list.
  private index: Map<string, number> | null = null

  constructor(private readonly base: T[]) {}

  get list(): T[] {
    return this.out ?? this.base
  }

  // Replaces the record with the same id in place, or appends it.
  upsert(record: T): void {
    const i = (this.index ?? idPositions(this.base)).get(record.id)
    if (i === undefined) {
      ;(this.index ??= new Map(idPositions(this.base))).set(record.id, this.list.length)
      this.writable().push(record)
    } else if (!sameJson(this.list[i], record)) this.writable()[i] = record
  }

  // Removes every record that `drop` picks.
  remove(drop: (record: T) => boolean): void {
    if (!this.list.some(drop)) return
    this.out = this.list.filter((r) => !drop(r))
    this.index = positionsOf(this.out)
  }

  private writable(): T[] {
    return (this.out ??= this.base.slice())
  }
}

// Upserts messages in order, as `mergeThreadMessage` one after another would, in one pass over
// each list they touch. A message equal to the one listed keeps the listed record, and a list (and
// the map) that nothing changed is returned as it was, so a stream's snapshot of messages already
// loaded redraws nothing.
export function mergeThreadMessages(map: Readonly<Record<string, Message[]>>, messages: readonly Message[]): Readonly<Record<string, Message[]>> {
  const out: Record<string, Message[]> = { ...map }
  const where = new Map<string, Map<string, number>>()
  const changed = new Set<string>()
  for (const m of messages) {
    let index = where.get(m.threadId)
    if (!index) {
      const list = (out[m.threadId] = (map[m.threadId] ?? []).slice())
      index = new Map(list.map((r, i) => [r.id, i]))
      where.set(m.threadId, index)
      if (!(m.threadId in map)) changed.add(m.threadId)
    }
    const list = out[m.threadId]!
    const i = index.get(m.id)
    if (i === undefined) {
      index.set(m.id, list.length)
      list.push(m)
      changed.add(m.threadId)
    } else if (!sameJson(list[i], m)) {
      list[i] = m
      changed.add(m.threadId)
    }
  }
  if (changed.size === 0) return map
  for (const threadId of where.keys()) if (!changed.has(threadId)) out[threadId] = map[threadId]!
  return out
}
