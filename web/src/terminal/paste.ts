import { INPUT_PIECE, textSource, type TextSource } from '../api'

export const PASTE_START = '\x1b[200~'
export const PASTE_END = '\x1b[201~'

// The text of a paste: whole, still being read, or given a piece at a time (a text source whose
// pieces may be of any length).
export type PastedText = string | Promise<string> | TextSource

// Pasted text as a terminal's program gets it. Nothing in a pasted text acts as a key, with
// bracketed paste on or off: each line end (LF, CR LF or a lone CR) is sent as the CR of the Enter
// key, a tab as a tab, and every other control character as a visible stand-in (`standIn`), so a
// pasted text can neither interrupt, suspend or quit the program, nor end its paste early, nor send
// the rest of itself as typed keys. When `bracketed`, the text goes between the markers of the
// paste. It is made a slice of INPUT_PIECE code units at a time as it is sent, so a paste of many
// MB is never worked on or copied whole; the text given in pieces of any length gives the same
// input as given whole. A text still being read, or whose next piece has not come, gives nothing
// until it is there (and nothing more when the read fails); a text that gives nothing at all is not
// bracketed. The paste ends early, without its closing marker, once `going` fails (the program has
// ended).
export function pastedInput(text: PastedText, bracketed: boolean, going: () => boolean = () => true): TextSource {
  const pieces = typeof text === 'string' ? textSource(text) : typeof text === 'function' ? text : whenRead(text)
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
        const rest = (cr ? '\r' : '') + (started && bracketed ? PASTE_END : '')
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
    let out = (cr ? '\r' : '') + body.slice(at, end)
    at = end
    cr = out.endsWith('\r')
    if (cr) out = out.slice(0, -1)
    return out.replace(/\r?\n/g, '\r').replace(CONTROLS, standIn)
  }
}

// Every control character but tab, LF and CR: C0 (NUL included), DEL and C1.
const CONTROLS = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g

// The visible stand-in of a control character in a paste, one code unit for one: a C0 character
// its control picture (U+2400 + its code: NUL ␀, ETX ␃, ESC ␛, …), DEL ␡ (U+2421), a C1 character
// the replacement character � (U+FFFD), which no key sends.
function standIn(control: string): string {
  const code = control.charCodeAt(0)
  return code < 0x20 ? String.fromCharCode(0x2400 + code) : code === 0x7f ? '\u2421' : '\ufffd'
}

// The text that `text` gives once read, in slices; nothing when the read fails.
function whenRead(text: Promise<string>): TextSource {
  let read: TextSource | undefined
  let failed = false
  text.then((t) => (read = textSource(t)), () => (failed = true))
  return () => (failed ? undefined : read ? read() : null)
}
