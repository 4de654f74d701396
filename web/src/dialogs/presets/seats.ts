import type { EngineDescriptor, PresetSeat } from '../../types'
import { DEFAULT_ENGINE } from '../../engines'

// Rules of preset seats shared by the preset editor and its summaries.

export const MAX_COPIES = 6

// The copies of an agent seat from the field's text: its whole part limited to 1…6; an empty entry,
// zero or anything not a number gives 1.
export function parseCopies(text: string): number {
  const n = Math.trunc(Number(text.trim()))
  if (text.trim() === '' || !Number.isFinite(n) || n < 1) return 1
  return Math.min(n, MAX_COPIES)
}

export const MAX_PANES = 12

// The panes a lineup opens: the sum of its copies.
export function paneCount(seats: readonly PresetSeat[]): number {
  return seats.reduce((n, s) => n + s.copies, 0)
}

// An agent seat of the first installed engine, else the default engine.
export function agentSeat(engines: readonly EngineDescriptor[], copies: number): PresetSeat {
  return { kind: 'agent', engine: engines.find((e) => e.installed)?.id ?? DEFAULT_ENGINE, copies }
}

// The kind select's value of a seat: "agent:{engine}" for an agent seat, else its kind.
export function kindValue(seat: PresetSeat): string {
  return seat.kind === 'agent' ? `agent:${seat.engine ?? ''}` : seat.kind
}

// The seat after choosing a kind option: an engine drops the address, a terminal or a browser drops
// the engine; every other member stays.
export function chooseKind(seat: PresetSeat, value: string): PresetSeat {
  const { engine: _engine, url: _url, ...rest } = seat
  if (value.startsWith('agent:')) return { ...rest, kind: 'agent', engine: value.slice('agent:'.length) }
  return { ...rest, ...(seat.url === undefined ? {} : { url: seat.url }), kind: value === 'browser' ? 'browser' : 'shell' }
}

// The seats as the server takes them: without members that hold no value and without empty prompts.
export function seatsToSave(seats: readonly PresetSeat[]): PresetSeat[] {
  return seats.map((s) => {
    const out: PresetSeat = { kind: s.kind, copies: s.copies }
    if (s.engine !== undefined && s.engine !== '') out.engine = s.engine
    if (s.model !== undefined && s.model !== '') out.model = s.model
    if (s.prompt !== undefined && s.prompt !== '') out.prompt = s.prompt
    if (s.url !== undefined) out.url = s.url
    return out
  })
}
