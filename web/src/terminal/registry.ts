import type { Terminal } from '@xterm/xterm'
import type { SearchAddon } from '@xterm/addon-search'

// The terminal registry: the live terminal of each pane, by pane id, for the views that paste into
// or search a pane's terminal. The entry of a pane is written by the latest terminal created for it
// and removed when that terminal goes away.

export interface TerminalEntry {
  terminal: Terminal
  search: SearchAddon
  // Pastes text into the terminal as the paste key does (see `pastedInput`); does nothing once
  // the terminal is no longer alive.
  paste(text: string): void
  // Whether the program has bracketed paste on now.
  bracketed(): boolean
}

export const terminalRegistry = new Map<string, TerminalEntry>()
