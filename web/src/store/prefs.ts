import { DEFAULT_ENGINE } from '../engines'

// The ten interface preferences, kept in local storage under one key.

export const PREFS_KEY = 'corvelane.prefs.v2'

export type Mode = 'code' | 'thread'
export type Theme = 'dark' | 'light'
export type SideTab = 'dashboard' | 'files' | 'changes' | 'notes'

export interface Prefs {
  mode: Mode
  theme: Theme
  sidebarOpen: boolean
  sideOpen: boolean
  sideTab: SideTab
  sideWidth: number
  defaultEngine: string
  terminalFontSize: number
  notifyWhenAway: boolean
  sounds: boolean
}

export const DEFAULT_PREFS: Prefs = {
  mode: 'code',
  theme: 'dark',
  sidebarOpen: true,
  sideOpen: true,
  sideTab: 'dashboard',
  sideWidth: 380,
  defaultEngine: DEFAULT_ENGINE,
  terminalFontSize: 12.5,
  notifyWhenAway: true,
  sounds: true,
}

const oneOf =
  <T extends string>(...values: T[]) =>
  (v: unknown): v is T =>
    typeof v === 'string' && (values as string[]).includes(v)
const isBool = (v: unknown): v is boolean => typeof v === 'boolean'
const isPositive = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0
const isText = (v: unknown): v is string => typeof v === 'string' && v.length > 0

// What each stored member must be to be taken; anything else falls back to its default.
const VALID: { [K in keyof Prefs]: (v: unknown) => v is Prefs[K] } = {
  mode: oneOf('code', 'thread'),
  theme: oneOf('dark', 'light'),
  sidebarOpen: isBool,
  sideOpen: isBool,
  sideTab: oneOf('dashboard', 'files', 'changes', 'notes'),
  sideWidth: isPositive,
  defaultEngine: isText,
  terminalFontSize: isPositive,
  notifyWhenAway: isBool,
  sounds: isBool,
}

const KEYS = Object.keys(DEFAULT_PREFS) as (keyof Prefs)[]

// The preferences read from the stored text: the defaults, overlaid with each of the ten members
// whose stored value has the right type and value. Stray members are ignored; text that is not a
// JSON object gives the defaults.
export function parsePrefs(text: string | null): Prefs {
  const prefs: Prefs = { ...DEFAULT_PREFS }
  if (text === null) return prefs
  let stored: unknown
  try {
    stored = JSON.parse(text)
  } catch {
    return prefs
  }
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return prefs
  const record = stored as Record<string, unknown>
  for (const key of KEYS) {
    const value = record[key]
    if ((VALID[key] as (v: unknown) => boolean)(value)) (prefs as unknown as Record<string, unknown>)[key] = value
  }
  return prefs
}

// Reads the stored preferences; storage that cannot be read gives the defaults.
export function loadPrefs(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): Prefs {
  try {
    return parsePrefs(storage?.getItem(PREFS_KEY) ?? null)
  } catch {
    return { ...DEFAULT_PREFS }
  }
}

// The record of exactly the ten preferences taken from `state`.
export function pickPrefs(state: Prefs): Prefs {
  const out = {} as Record<string, unknown>
  for (const key of KEYS) out[key] = state[key]
  return out as unknown as Prefs
}

// Stores the ten preferences of `state`; a failure to store is ignored.
export function savePrefs(state: Prefs, storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(PREFS_KEY, JSON.stringify(pickPrefs(state)))
  } catch {
    // Storage full or unavailable: the change still applies in memory.
  }
}
