import { IS_MAC } from './words'

// Shortcuts are written in the macOS form: modifier symbols ⌘ ⇧ ⌥ then one key, for example
// "⇧⌘D", "⌥⌘B", "⌘," or "⇧⌘↵". The command key is Meta, or the chord Ctrl+Shift; in that chord a
// shortcut's own ⇧ or ⌥ becomes Alt (⇧⌘↵ = Ctrl+Shift+Alt+Enter). Keys match by `event.code`, since
// Shift changes `event.key` ("1" becomes "!").

export interface Chord {
  // The physical key, as `KeyboardEvent.code`.
  code: string
  shift: boolean
  alt: boolean
  // The key as a hint shows it outside macOS.
  label: string
}

// Characters whose shifted form a shortcut may name: the chord is the unshifted key with ⇧.
const SHIFTED: Record<string, string> = { '{': '[', '}': ']', '<': ',', '>': '.', '?': '/', '|': '\\', '_': '-', '+': '=' }

const CODES: Record<string, [code: string, label: string]> = {
  ',': ['Comma', ','],
  '.': ['Period', '.'],
  '/': ['Slash', '/'],
  '\\': ['Backslash', '\\'],
  '[': ['BracketLeft', '['],
  ']': ['BracketRight', ']'],
  '-': ['Minus', '-'],
  '=': ['Equal', '='],
  ';': ['Semicolon', ';'],
  "'": ['Quote', "'"],
  '`': ['Backquote', '`'],
  '↵': ['Enter', 'Enter'],
  Return: ['Enter', 'Enter'],
  Enter: ['Enter', 'Enter'],
  Esc: ['Escape', 'Esc'],
  '⎋': ['Escape', 'Esc'],
  Space: ['Space', 'Space'],
  Tab: ['Tab', 'Tab'],
  '⌫': ['Backspace', 'Backspace'],
  '↑': ['ArrowUp', 'Up'],
  '↓': ['ArrowDown', 'Down'],
  '←': ['ArrowLeft', 'Left'],
  '→': ['ArrowRight', 'Right'],
}

// Parses a shortcut in the macOS form. Throws on a shortcut without ⌘ or without a key.
export function chord(shortcut: string): Chord {
  let rest = shortcut
  let shift = false
  let alt = false
  let cmd = false
  for (;;) {
    const c = rest[0]
    if (c === '⇧') shift = true
    else if (c === '⌥') alt = true
    else if (c === '⌘') cmd = true
    else break
    rest = rest.slice(1)
  }
  if (!cmd || rest === '') throw new Error(`Not a command-key shortcut: ${shortcut}`)
  let key = rest
  const unshifted = SHIFTED[key]
  if (unshifted !== undefined) {
    key = unshifted
    shift = true
  }
  const known = CODES[key]
  if (known) return { code: known[0], label: known[1], shift, alt }
  if (/^[A-Za-z]$/.test(key)) return { code: `Key${key.toUpperCase()}`, label: key.toUpperCase(), shift, alt }
  if (/^[0-9]$/.test(key)) return { code: `Digit${key}`, label: key, shift, alt }
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(key)) return { code: key, label: key, shift, alt }
  throw new Error(`Unknown key in shortcut: ${shortcut}`)
}

type KeyLike = Pick<KeyboardEvent, 'code' | 'metaKey' | 'ctrlKey' | 'shiftKey' | 'altKey'>

// Whether the key is Tab, with or without Shift. The physical key decides: with Shift held,
// WebKitGTK does not report the key value "Tab".
export function isTab(e: Pick<KeyboardEvent, 'key' | 'code'>): boolean {
  return e.key === 'Tab' || e.code === 'Tab'
}

// Whether the command key is held: Meta, or Ctrl with Shift.
export function isCommand(e: KeyLike): boolean {
  return e.metaKey || (e.ctrlKey && e.shiftKey)
}

// Whether a key event is the shortcut. With Meta the modifiers match as written (Ctrl not held);
// in the Ctrl+Shift chord, Alt stands for the shortcut's own ⇧ or ⌥.
export function matches(e: KeyLike, shortcut: string): boolean {
  const c = chord(shortcut)
  if (e.code !== c.code) return false
  if (e.metaKey) return !e.ctrlKey && e.shiftKey === c.shift && e.altKey === c.alt
  return e.ctrlKey && e.shiftKey && e.altKey === (c.shift || c.alt)
}

// The key names of the shortcut in the Ctrl+Shift chord, as Playwright and the hint write them.
export function linuxKeys(shortcut: string): string[] {
  const c = chord(shortcut)
  return ['Control', 'Shift', ...(c.shift || c.alt ? ['Alt'] : []), c.code]
}

// The hint of a shortcut: the macOS form on macOS, "Ctrl+Shift+…" elsewhere.
export function hint(shortcut: string, mac: boolean = IS_MAC): string {
  if (mac) return shortcut
  const c = chord(shortcut)
  return ['Ctrl', 'Shift', ...(c.shift || c.alt ? ['Alt'] : []), c.label].join('+')
}

// The key caps of a shortcut: one cap per symbol on macOS, one per chord key elsewhere.
export function keyCaps(shortcut: string, mac: boolean = IS_MAC): string[] {
  if (mac) return [...shortcut.replace(/Return$/, '↵')]
  return hint(shortcut, false).split('+')
}
