// The terminal registry: the live terminal of each pane, by pane id, for the views that paste into
// or search a pane's terminal. The entry of a pane is written by the latest terminal created for it
// and removed when that terminal goes away.

export interface TerminalEntry {
  // Sends text as pasted input, framed by `bracketedPaste`; does nothing once the terminal is no
  // longer alive.
  paste(text: string): void
}

export const terminalRegistry = new Map<string, TerminalEntry>()

const PASTE_START = '\x1b[200~'
const PASTE_END = '\x1b[201~'
// Either marker, also when removing one joins the halves of another ("\x1b[20\x1b[201~1~").
const MARKERS = /\x1b\[20[01]~/g

// The input that pastes `text`: the text between the bracketed-paste markers, with every marker
// that the text itself holds removed first, so the program receives one paste that ends where the
// text ends and nothing of it arrives as typed keys.
export function bracketedPaste(text: string): string {
  let inner = text
  for (let prev = ''; prev !== inner; ) {
    prev = inner
    inner = inner.replace(MARKERS, '')
  }
  return PASTE_START + inner + PASTE_END
}
