import type { Terminal } from '@xterm/xterm'
import type { SearchAddon } from '@xterm/addon-search'

// The terminal registry: the live terminal of each pane, by pane id, for the views that paste into
// or search a pane's terminal. The entry of a pane is written by the latest terminal created for it
// and removed when that terminal goes away.

export interface TerminalEntry {
  terminal: Terminal
  search: SearchAddon
  // Sends text as pasted input, bracketed only while the program has bracketed paste on; does
  // nothing once the terminal is no longer alive.
  paste(text: string): void
  // Whether the program has bracketed paste on now.
  bracketed(): boolean
}

export const terminalRegistry = new Map<string, TerminalEntry>()

// Either marker, also when removing one joins the halves of another ("\x1b[20\x1b[201~1~").
const MARKERS = /\x1b\[20[01]~/g

// `text` without any bracketed-paste marker, removed until none is left, so a pasted text can
// neither end the paste early nor send the rest of itself as typed keys.
export function stripPasteMarkers(text: string): string {
  let out = text
  for (let prev = ''; prev !== out; ) {
    prev = out
    out = out.replace(MARKERS, '')
  }
  return out
}
