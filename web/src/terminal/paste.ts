import { INPUT_PIECE, textSource, type TextSource } from '../api'

export const PASTE_START = '\x1b[200~'
export const PASTE_END = '\x1b[201~'

// The text of a paste: whole, still being read, or given a piece at a time (a text source whose
// pieces may be of any length).
export type PastedText = string | Promise<string> | TextSource

// Pasted text as a terminal's program gets it: without any bracketed-paste marker (see
// `markerFilter`), each line end (LF or CR LF) sent as the CR of the Enter key, and, when
// `bracketed`, between the markers of the paste. It is made a slice of INPUT_PIECE code units at a
// time as it is sent, so a paste of many MB is never worked on or copied whole. A text still being
// read, or whose next piece has not come, gives nothing until it is there (and nothing more when
// the read fails); a text that gives nothing at all is not bracketed. The paste ends early, without
// its closing marker, once `going` fails (the program has ended).
export function pastedInput(text: PastedText, bracketed: boolean, going: () => boolean = () => true): TextSource {
  const pieces = typeof text === 'string' ? textSource(text) : typeof text === 'function' ? text : whenRead(text)
  const strip = markerFilter()
  // The piece being made, and how much of it was made.
  let body = ''
  let at = 0
  // What was made so far ends with a CR, held back in case the next slice starts with an LF.
  let cr = false
  let stage: 'start' | 'text' | 'done' = 'start'
  return () => {
    if (stage === 'done' || !going()) return undefined
    while (at >= body.length) {
      const piece = pieces()
      if (piece === null) return null
      if (piece === undefined) {
        const started = stage === 'text'
        stage = 'done'
        const rest = (cr ? '\r' : '') + strip('', true) + (started && bracketed ? PASTE_END : '')
        return started && rest !== '' ? rest : undefined
      }
      body = piece
      at = 0
    }
    if (stage === 'start') {
      stage = 'text'
      if (bracketed) return PASTE_START
    }
    const end = Math.min(at + INPUT_PIECE, body.length)
    let out = (cr ? '\r' : '') + strip(body.slice(at, end))
    at = end
    cr = out.endsWith('\r')
    if (cr) out = out.slice(0, -1)
    return out.replace(/\r?\n/g, '\r')
  }
}

// The text that `text` gives once read, in slices; nothing when the read fails.
function whenRead(text: Promise<string>): TextSource {
  let read: TextSource | undefined
  let failed = false
  text.then((t) => (read = textSource(t)), () => (failed = true))
  return () => (failed ? undefined : read ? read() : null)
}

// Removes every bracketed-paste marker from a text given in parts, also one that appears where
// removing another joins its halves ("\x1b[20\x1b[201~1~"), so a pasted text can neither end the
// paste early nor send the rest of itself as typed keys. Each call takes the next part and answers
// the text that is final by then; `last` gives the rest. Each unit is looked at once.
export function markerFilter(): (part: string, last?: boolean) => string {
  // The unfinished markers that the text given so far ends with, each from its ESC: all of them
  // may still go, as removing a marker that completes the last may complete the one before it.
  const open: string[] = []
  return (part, last = false) => {
    let out = ''
    let i = 0
    while (i < part.length) {
      if (open.length === 0) {
        const esc = part.indexOf('\x1b', i)
        if (esc < 0) {
          out += part.slice(i)
          break
        }
        out += part.slice(i, esc)
        open.push('\x1b')
        i = esc + 1
        continue
      }
      const c = part[i++]!
      if (c === '\x1b') {
        open.push(c)
        continue
      }
      const grown = open[open.length - 1] + c
      if (grown === PASTE_START || grown === PASTE_END) open.pop()
      else if (PASTE_START.startsWith(grown) || PASTE_END.startsWith(grown)) open[open.length - 1] = grown
      else {
        out += open.join('') + c
        open.length = 0
      }
    }
    if (last) {
      out += open.join('')
      open.length = 0
    }
    return out
  }
}

// `text` without any bracketed-paste marker (see `markerFilter`).
export function stripPasteMarkers(text: string): string {
  return markerFilter()(text, true)
}
