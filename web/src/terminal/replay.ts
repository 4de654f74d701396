// The output of one terminal connection on its way into the widget.
//
// The first output frame of a connection is the replay of the saved scrollback: the queries in it
// (device attributes, colour queries, mode and cursor position requests) were asked of another
// screen, often by a process that has ended since. What the widget answers while it parses the
// replay is dropped, so none of it reaches the running process as typed input; answers to queries
// in later, live output pass. The widget parses a written text in one go, so the gate is closed
// from the replay's arrival until the widget reports it parsed; keys and pastes, which come from
// the user's own events, pass all the same (the terminal cache tells them apart).
//
// While the widget parses one write, the frames that arrive meanwhile are joined and written
// together once it is done, in texts of at most BATCH_CHARS, so a flood of small frames costs the
// widget a few large writes instead of one write (and one parse pass) per frame.
export type Write = (text: string, parsed?: () => void) => void

export const BATCH_CHARS = 64 * 1024

export class ReplayGate {
  private state: 'waiting' | 'replaying' | 'live' = 'waiting'
  private busy = false
  private pending: string[] = []

  // Writes one output frame with `write`, which calls `parsed` once the widget parsed the text.
  output(text: string, write: Write): void {
    if (this.state === 'waiting') {
      this.state = 'replaying'
      this.busy = true
      write(text, () => {
        this.state = 'live'
        this.flush(write)
      })
      return
    }
    if (this.busy) {
      this.pending.push(text)
      return
    }
    this.busy = true
    write(text, () => this.flush(write))
  }

  // Writes a text of the page's own (an error line) after every output frame that came before it,
  // so it is the last thing on screen when no output follows; it is never taken for the replay.
  note(text: string, write: Write): void {
    if (this.busy) this.pending.push(text)
    else write(text)
  }

  // Whether what the widget produces now is sent to the process.
  get passes(): boolean {
    return this.state !== 'replaying'
  }

  // Writes what arrived during the last write, joined; the last piece's parse flushes again.
  private flush(write: Write): void {
    const waiting = this.pending
    this.pending = []
    if (waiting.length === 0) {
      this.busy = false
      return
    }
    const pieces: string[] = []
    let piece = ''
    for (const text of waiting) {
      if (piece.length > 0 && piece.length + text.length > BATCH_CHARS) {
        pieces.push(piece)
        piece = ''
      }
      piece += text
    }
    pieces.push(piece)
    pieces.forEach((p, i) => (i === pieces.length - 1 ? write(p, () => this.flush(write)) : write(p)))
  }
}
