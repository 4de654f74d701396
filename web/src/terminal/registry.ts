// The terminal registry: the live terminal of each pane, by pane id, for the views that paste into
// or search a pane's terminal. The entry of a pane is written by the latest terminal created for it
// and removed when that terminal goes away.

export interface TerminalEntry {
  // Sends text as pasted input; does nothing once the terminal is no longer alive.
  paste(text: string): void
}

export const terminalRegistry = new Map<string, TerminalEntry>()
