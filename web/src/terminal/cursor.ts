import type { IDisposable, Terminal } from '@xterm/xterm'

// The terminal's cursor, drawn as one small element over the widget's screen instead of by the
// widget's renderer. A blinking cursor drawn by the renderer redraws the whole screen twice a
// second (a full canvas recomposited by the webview); the element blinks by a class flipped on a
// timer and repaints only its own cell.
//
// The widget itself always keeps its cursor hidden and steady: the program's cursor modes are
// taken from the output before the widget sees them and kept here (visibility, DECTCEM; shape and
// blinking, DECSCUSR and mode 12), and the widget answers questions about them from this state.
// A soft or full reset puts them back to the terminal's own cursor, a blinking bar.

export type CursorShape = 'block' | 'underline' | 'bar'

export interface CursorModes {
  shape: CursorShape
  blink: boolean
  visible: boolean
}

export const DEFAULT_CURSOR: Readonly<CursorModes> = { shape: 'bar', blink: true, visible: true }

// DECSCUSR's parameter as a shape and blinking; 0 (and none) is the terminal's own cursor.
export function cursorStyle(ps: number): Pick<CursorModes, 'shape' | 'blink'> | null {
  if (ps === 0) return { shape: DEFAULT_CURSOR.shape, blink: DEFAULT_CURSOR.blink }
  const shape = (['block', 'underline', 'bar'] as const)[Math.floor((ps - 1) / 2)]
  return shape ? { shape, blink: ps % 2 === 1 } : null
}

// DECSCUSR's parameter for a shape and blinking, as DECRQSS reports it.
export function cursorStyleParam(m: Pick<CursorModes, 'shape' | 'blink'>): number {
  return { block: 2, underline: 4, bar: 6 }[m.shape] - (m.blink ? 1 : 0)
}

const ESC = '\x1b'
const BLINK_MODE = 12
const SHOW_MODE = 25
const HIDE_OWN = `${ESC}[?${SHOW_MODE};${BLINK_MODE}l`

// Keeps the program's cursor modes of `terminal` out of the widget: the widget's own cursor stays
// hidden and steady, `modes` follows the output, and `changed` runs after each change. The
// widget's cursor is hidden before anything else is written.
export function trackCursorModes(terminal: Terminal, changed: () => void): { modes: CursorModes } & IDisposable {
  const modes: CursorModes = { ...DEFAULT_CURSOR }
  const parser = terminal.parser
  // The widget's own copies of the two modes are turned off with this sequence, which the
  // handler below lets through while one of these writes is on its way.
  let ownWrites = 0
  const hideOwn = () => {
    ownWrites++
    terminal.write(HIDE_OWN)
  }
  const set = (next: Partial<CursorModes>) => {
    Object.assign(modes, next)
    changed()
  }
  // Private modes 12 and 25 in one DECSET or DECRST: kept here, and the widget's copy turned
  // back off. A sequence that sets only these is not passed on; one that also sets other modes
  // is, and the widget's cursor modes are reset right after it.
  const privateModes = (on: boolean) => (params: (number | number[])[]) => {
    if (!on && ownWrites > 0 && params.length === 2 && params[0] === SHOW_MODE && params[1] === BLINK_MODE) {
      ownWrites--
      return false
    }
    const ours = params.filter((p) => p === BLINK_MODE || p === SHOW_MODE)
    if (ours.length === 0) return false
    if (ours.includes(SHOW_MODE)) modes.visible = on
    if (ours.includes(BLINK_MODE)) modes.blink = on
    changed()
    if (ours.length === params.length) return true
    if (on) hideOwn()
    return false
  }
  const reset = () => {
    set({ ...DEFAULT_CURSOR })
    hideOwn()
    return false
  }
  const subs: IDisposable[] = [
    parser.registerCsiHandler({ intermediates: ' ', final: 'q' }, (params) => {
      const style = cursorStyle(typeof params[0] === 'number' ? params[0] : 0)
      if (style) set(style)
      return true
    }),
    parser.registerCsiHandler({ prefix: '?', final: 'h' }, privateModes(true)),
    parser.registerCsiHandler({ prefix: '?', final: 'l' }, privateModes(false)),
    // DECRQM of the two modes: 1 set, 2 reset.
    parser.registerCsiHandler({ prefix: '?', intermediates: '$', final: 'p' }, (params) => {
      const mode = params[0]
      if (mode !== BLINK_MODE && mode !== SHOW_MODE) return false
      const on = mode === SHOW_MODE ? modes.visible : modes.blink
      terminal.input(`${ESC}[?${mode};${on ? 1 : 2}$y`, false)
      return true
    }),
    // DECRQSS of DECSCUSR.
    parser.registerDcsHandler({ intermediates: '$', final: 'q' }, (data) => {
      if (data !== ' q') return false
      terminal.input(`${ESC}P1$r${cursorStyleParam(modes)} q${ESC}\\`, false)
      return true
    }),
    parser.registerCsiHandler({ intermediates: '!', final: 'p' }, reset),
    parser.registerEscHandler({ final: 'c' }, reset),
  ]
  hideOwn()
  return {
    modes,
    dispose() {
      for (const s of subs) s.dispose()
    },
  }
}

export const CURSOR_CLASS = 'terminal-cursor'
// Each phase of the blink, shown and hidden.
export const BLINK_MS = 600

// The drawn cursor of `terminal`, which must be open: an element over the widget's screen at the
// cursor's cell, in the program's shape, blinking while the widget has the keyboard focus and the
// shape blinks; an outline of the cell without the focus; absent while the program hides the
// cursor or its row is scrolled out of view. It follows output, scrolling, resizing, font changes
// and the alternate screen through the widget's render and cursor events.
export function attachCursor(terminal: Terminal): IDisposable {
  const screen = terminal.element?.querySelector<HTMLElement>('.xterm-screen')
  const textarea = terminal.textarea
  if (!screen || !textarea) throw new Error('the terminal is not open')
  const el = document.createElement('div')
  el.className = CURSOR_CLASS
  el.setAttribute('aria-hidden', 'true')
  screen.appendChild(el)
  let last = ''
  let frame = 0

  // Set by a cursor move or a key: the next drawing shows the cursor and starts its blink over.
  let restart = false
  // The blink: a timer flips the element's `off` class while the cursor blinks. A timer and not a
  // CSS animation, because a running animation makes the webview produce frames between the flips.
  let blinkTimer: ReturnType<typeof setInterval> | undefined
  const flip = () => el.classList.toggle('off')
  const blinking = (on: boolean) => {
    if (on && blinkTimer !== undefined && !restart) return
    clearInterval(blinkTimer)
    blinkTimer = on ? setInterval(flip, BLINK_MS) : undefined
    el.classList.remove('off')
  }

  const draw = () => {
    frame = 0
    const buf = terminal.buffer.active
    const row = buf.baseY + buf.cursorY - buf.viewportY
    const cellW = parseFloat(screen.style.width) / terminal.cols
    const cellH = parseFloat(screen.style.height) / terminal.rows
    const focused = document.activeElement === textarea && document.hasFocus()
    const shown = tracker.modes.visible && row >= 0 && row < terminal.rows && cellW > 0 && cellH > 0
    if (!shown) {
      if (last !== 'hidden') el.style.display = 'none'
      last = 'hidden'
      blinking(false)
      restart = false
      return
    }
    const col = Math.min(buf.cursorX, terminal.cols - 1)
    const cell = buf.getLine(buf.baseY + buf.cursorY)?.getCell(col)
    const wide = cell?.getWidth() === 2 ? 2 : 1
    const shape = focused ? tracker.modes.shape : 'outline'
    const blink = focused && tracker.modes.blink
    const char = shape === 'block' ? cell?.getChars() ?? '' : ''
    const o = terminal.options
    blinking(blink)
    restart = false
    const key = [col, row, cellW, cellH, wide, shape, blink, char, o.fontFamily, o.fontSize].join('|')
    if (key === last) return
    last = key
    el.style.cssText = `display:block;left:${col * cellW}px;top:${row * cellH}px;width:${cellW * wide}px;height:${cellH}px;` +
      `font:${o.fontSize}px ${o.fontFamily};line-height:${cellH}px`
    el.dataset.shape = shape
    el.dataset.col = String(col)
    el.dataset.row = String(row)
    el.classList.toggle('blink', blink)
    el.textContent = char
  }
  const schedule = () => {
    frame ||= requestAnimationFrame(draw)
  }
  const moved = () => {
    restart = true
    schedule()
  }
  const tracker = trackCursorModes(terminal, schedule)
  const subs: IDisposable[] = [
    tracker,
    // Every change of the rows in view (output, scrolling, a trimmed scrollback) draws them, so
    // the render event covers scrolling too; a scroll listener would run for every line printed.
    terminal.onRender(schedule),
    terminal.onResize(schedule),
    terminal.onCursorMove(moved),
    terminal.onData(moved),
  ]
  const focusEvents: [EventTarget, string][] = [[textarea, 'focus'], [textarea, 'blur'], [window, 'focus'], [window, 'blur']]
  for (const [target, name] of focusEvents) target.addEventListener(name, moved)
  schedule()
  return {
    dispose() {
      cancelAnimationFrame(frame)
      clearInterval(blinkTimer)
      for (const s of subs) s.dispose()
      for (const [target, name] of focusEvents) target.removeEventListener(name, moved)
      el.remove()
    },
  }
}
