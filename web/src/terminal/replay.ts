import type { Terminal } from '@xterm/xterm'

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
// Live output goes to the widget in texts of at most BATCH_CHARS, one at a time: a frame that finds
// the widget idle goes at once, the frames that arrive while it parses are joined (a flood of small
// frames costs a few writes, not one per frame), and a longer frame is cut (never between the two
// halves of a surrogate pair). The widget parses one written text in one go, and what it was given
// in slices of 12 ms chained by timers; in the desktop window keys waited behind such a chain and
// behind one long text (half a second beside a flood, whose frames the server merges up to 512
// KiB). So, but for the first text after an idle frame, which follows it at once, the texts are
// written in tasks of their own: one text per task while the user gives the page input (see
// `outputTaskMs`), texts for up to FLOOD_TASK_MS per task otherwise.
// Between two of these tasks keys, the other terminals' output and their answers to queries get
// the page's thread; the page may also draw there, which in the window costs about as much as a
// task (a flood cut into one text per task always reaches the screen at a quarter to half the
// speed). The window hands the page a key only once the page took the one before, so a key that
// found a text and a draw of another terminal's flood before it at every step fell further behind
// with every key typed faster than that. While the user gives input, the texts of the terminals
// that do not have the keys therefore wait aside (see `aside`).
// A connection whose waiting output passes BACKLOG_CHARS fell behind: its output is dropped from
// then on and `behind` is called once, for the caller to attach again and show the live screen
// from a fresh replay. Each counts UTF-16 code units (a string's `length`), not bytes:
// 16 Ki and 8 Mi of them, which output beyond ASCII carries in up to three times as many bytes of
// UTF-8.
//
// `drawn` is told how many output frames the widget has parsed, in the order they came, as soon as
// it parsed them: the connection acknowledges them to the server, which sends little more than the
// widget has parsed. So a flood in one terminal waits at the server, not in the page, and the
// page's thread is free for keys and for the other terminals' output.
export type Write = (text: string, parsed?: () => void) => void

// What the server sends where a process starts on a terminal that showed an earlier one (a
// restart, or a start after the server restarted): the terminal's initial modes, which leave the
// cursor where the earlier process left it. The server's `kInitialModes` (terminals/terminal.hpp),
// byte for byte: the restart's end-to-end test fails when the two differ.
export const PROCESS_START =
  '\x1b[?1049h\x1b[?1049l' +
  '\x1b7\x1b[?6l\x1b[r\x1b8' +
  '\x1b[?1004l' +
  '\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l' +
  '\x1b[?2004l' +
  '\x1b[?1l\x1b[?66l\x1b>' +
  '\x1b[4l\x1b[?45l\x1b[?2026l\x1b[?7h' +
  '\x1b[?25h\x1b[?12l\x1b[0 q' +
  '\x1b(B\x1b[0m'

type Widget = Pick<Terminal, 'write' | 'buffer'>

// Writes output into the widget so that a process that follows an earlier one starts on a line of
// its own: once the widget parsed a PROCESS_START, a cursor on a line with text moves to the start
// of the next line, which is cleared, and a cursor after blanks to the start of its line. What is
// written meanwhile waits, so the widget parses everything in the order written.
export function freshLineWriter(widget: Widget): Write {
  let waiting: [string, (() => void) | undefined][] | undefined
  const write: Write = (text, parsed) => {
    if (waiting) {
      waiting.push([text, parsed])
      return
    }
    const at = text.indexOf(PROCESS_START)
    if (at < 0) return widget.write(text, parsed)
    const cut = at + PROCESS_START.length
    waiting = [[text.slice(cut), parsed]]
    widget.write(text.slice(0, cut), () => {
      const buffer = widget.buffer.active
      const line = buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString() ?? ''
      if (/\S/.test(line)) widget.write('\r\n\x1b[K')
      else if (buffer.cursorX > 0) widget.write('\r')
      const rest = waiting!
      waiting = undefined
      for (const [t, p] of rest) write(t, p)
    })
  }
  return write
}

export const BATCH_CHARS = 16 * 1024
export const BACKLOG_CHARS = 8 * 1024 * 1024
export const FLOOD_TASK_MS = 25
export const INPUT_RECENT_MS = 1000
export const ASIDE_MS = 100
export const ASIDE_FLOOD_MS = 1000

// Runs `run` in a task of its own, after the tasks that wait now (input events among them), without
// the clamping of nested timers.
const tasks = new MessageChannel()
const queued: (() => void)[] = []
tasks.port1.onmessage = () => queued.shift()?.()
export function inNextTask(run: () => void): void {
  queued.push(run)
  tasks.port2.postMessage(null)
}

// When the user last gave the page a key, a click, a paste or a wheel turn, anywhere in the page.
let inputAt = -Infinity
if (typeof window !== 'undefined') {
  for (const type of ['keydown', 'pointerdown', 'paste', 'wheel']) {
    window.addEventListener(type, () => (inputAt = performance.now()), { capture: true, passive: true })
  }
}
export function inputGiven(): boolean {
  return performance.now() - inputAt < INPUT_RECENT_MS
}

// The longest a task writes output texts one after another: none past the first while the user
// gives input, so that the next key waits behind one text; FLOOD_TASK_MS otherwise, so that a flood
// nobody types beside is parsed in longer tasks and drawn less often. The first key after a quiet
// moment waits behind one such task at most.
export function outputTaskMs(): number {
  return inputGiven() ? 0 : FLOOD_TASK_MS
}

// When and how the output of a terminal gets the page's thread (the page's own by default; a test
// gives its own): `later` runs in a task of its own soon, `wait` after `ms`.
export interface Pace {
  later(run: () => void): void
  wait(run: () => void, ms: number): void
  taskMs(): number
  inputGiven(): boolean
}

export const pagePace: Pace = {
  later: inNextTask,
  wait: (run, ms) => void setTimeout(run, ms),
  taskMs: outputTaskMs,
  inputGiven,
}

// A text waiting for the widget: an output frame's, or a note of the page's own.
interface Held {
  text: string
  frame: boolean
}

export class ReplayGate {
  private state: 'waiting' | 'replaying' | 'live' | 'dropped' = 'waiting'
  private busy = false
  private pending: Held[] = []
  private held = 0  // UTF-16 code units in `pending`
  private taskStart = 0  // when the task that writes now began writing
  private receivedAt = 0  // when the last output frame came
  private writtenAt = 0  // when the last text was written

  // `hasKeys` says whether this terminal has the keyboard focus; `pace` when its texts are written.
  constructor(
    private readonly behind: () => void = () => {},
    private readonly drawn: (frames: number) => void = () => {},
    private readonly hasKeys: () => boolean = () => true,
    private readonly pace: Pace = pagePace,
  ) {}

  // Writes one output frame with `write`, which calls `parsed` once the widget parsed the text.
  output(text: string, write: Write): void {
    if (this.state === 'dropped') return
    this.receivedAt = performance.now()
    if (this.state === 'waiting') {
      this.state = 'replaying'
      this.busy = true
      write(text, () => {
        if (this.state === 'replaying') this.state = 'live'
        this.parsed(1)
        this.next(write)
      })
      return
    }
    if (this.busy) {
      this.hold(text, true)
      if (this.held > BACKLOG_CHARS) {
        this.drop()
        this.behind()
      }
      return
    }
    this.busy = true
    if (text.length > BATCH_CHARS || this.aside()) {
      this.hold(text, true)
      this.next(write, true)
      return
    }
    this.taskStart = this.writtenAt = performance.now()
    write(text, () => {
      this.parsed(1)
      this.next(write, true)
    })
  }

  // Writes a text of the page's own (an error line) after every output frame that came before it,
  // so it is the last thing on screen when no output follows; it is never taken for the replay.
  note(text: string, write: Write): void {
    if (this.state === 'dropped') return
    if (this.busy) this.hold(text, false)
    else write(text)
  }

  // Drops what waits and every later frame and note: the connection is let go.
  drop(): void {
    this.state = 'dropped'
    this.pending = []
    this.held = 0
  }

  // Whether what the widget produces now is sent to the process.
  get passes(): boolean {
    return this.state !== 'replaying'
  }

  // Whether this terminal's texts wait aside: while the user gives input and this terminal has not
  // the keys. Such a terminal writes one text at most every ASIDE_MS while what waits fits in one
  // (a prompt, a program's question to the terminal); a flood waits for ASIDE_FLOOD_MS after the
  // last output frame that came, and then goes on one text per task until the next frame comes:
  // the server sends a paced connection more output only once it acknowledged most of what it got,
  // and lets one that acknowledged nothing for 2 s fall behind (it would take a fresh replay). So a
  // flood beside parses what keeps the server pacing it, no more, the rest waits at the server,
  // which holds its program back, and a key waits behind one of its texts at most, however fast
  // keys come.
  private aside(): boolean {
    return this.pace.inputGiven() && !this.hasKeys()
  }

  // Queues `text` in pieces of at most BATCH_CHARS; only the last one ends a frame.
  private hold(text: string, frame: boolean): void {
    this.held += text.length
    let at = 0
    while (text.length - at > BATCH_CHARS) {
      let end = at + BATCH_CHARS
      const unit = text.charCodeAt(end - 1)
      if (unit >= 0xd800 && unit <= 0xdbff) end--
      this.pending.push({ text: text.slice(at, end), frame: false })
      at = end
    }
    this.pending.push({ text: at === 0 ? text : text.slice(at), frame })
  }

  private parsed(frames: number): void {
    if (frames > 0 && this.state !== 'dropped') this.drawn(frames)
  }

  // Writes what waits, when it may: aside while the user gives input to another terminal; at once
  // when `fresh` (a long frame that found the widget idle, or what came while the widget parsed
  // such a frame); in the task that writes now while its time lasts; in a later task otherwise.
  private next(write: Write, fresh = false): void {
    if (this.state === 'dropped') return
    if (this.pending.length === 0) {
      this.busy = false
      return
    }
    const go = () => {
      this.taskStart = performance.now()
      this.flush(write)
    }
    if (this.aside()) {
      const flood = this.held > BATCH_CHARS
      const wait = (flood ? this.receivedAt + ASIDE_FLOOD_MS : this.writtenAt + ASIDE_MS) - performance.now()
      return wait > 0 ? this.pace.wait(go, wait) : this.pace.later(go)
    }
    if (fresh) return go()
    if (performance.now() - this.taskStart < this.pace.taskMs()) return this.flush(write)
    this.pace.later(go)
  }

  // Writes what waits, joined into one text of at most BATCH_CHARS; once the widget parsed it, its
  // frames are reported drawn, and the rest follows (`next`).
  private flush(write: Write): void {
    if (this.state === 'dropped') return
    if (this.pending.length === 0) {
      this.busy = false
      return
    }
    let piece = ''
    let frames = 0
    let taken = 0
    for (const { text, frame } of this.pending) {
      if (taken > 0 && piece.length + text.length > BATCH_CHARS) break
      piece += text
      if (frame) frames++
      taken++
    }
    this.pending = this.pending.slice(taken)
    this.held -= piece.length
    this.writtenAt = performance.now()
    write(piece, () => {
      this.parsed(frames)
      this.next(write)
    })
  }
}
