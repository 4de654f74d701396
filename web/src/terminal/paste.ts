import { INPUT_PIECE, type TextSource } from '../api'

export const PASTE_START = '\x1b[200~'
export const PASTE_END = '\x1b[201~'

// Pasted text as a terminal's program gets it: without any bracketed-paste marker (see
// `markerFilter`), each line end (LF or CR LF) sent as the CR of the Enter key, and, when
// `bracketed`, between the markers of the paste. It is made a slice of INPUT_PIECE code units at a
// time as it is sent, so a paste of many MB is never worked on or copied whole. A text still being
// read gives nothing until it is there (and nothing at all when the read fails); the paste ends
// early, without its closing marker, once `going` fails (the program has ended).
export function pastedInput(text: string | Promise<string>, bracketed: boolean, going: () => boolean = () => true): TextSource {
  let body = typeof text === 'string' ? text : undefined
  let failed = false
  if (typeof text !== 'string') text.then((t) => (body = t), () => (failed = true))
  const strip = markerFilter()
  let at = 0
  // What was made so far ends with a CR, held back in case the next slice starts with an LF.
  let cr = false
  let stage: 'start' | 'text' | 'done' = 'start'
  return () => {
    if (stage === 'done' || failed || !going()) return undefined
    if (body === undefined) return null
    if (stage === 'start') {
      stage = 'text'
      if (bracketed && body !== '') return PASTE_START
    }
    if (at < body.length) {
      const end = Math.min(at + INPUT_PIECE, body.length)
      let out = (cr ? '\r' : '') + strip(body.slice(at, end), end === body.length)
      at = end
      cr = at < body.length && out.endsWith('\r')
      if (cr) out = out.slice(0, -1)
      return out.replace(/\r?\n/g, '\r')
    }
    stage = 'done'
    return bracketed && body !== '' ? PASTE_END : undefined
  }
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
