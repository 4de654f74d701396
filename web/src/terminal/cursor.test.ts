import { Terminal } from '@xterm/xterm'
import { describe, expect, it } from 'vitest'
import { DEFAULT_CURSOR, cursorStyle, cursorStyleParam, trackCursorModes, type CursorModes } from './cursor'

// The widget's own cursor state, which its renderer draws from.
interface WidgetCursor {
  isCursorHidden: boolean
  decPrivateModes: { cursorStyle?: string; cursorBlink?: boolean }
}
const widgetCursor = (t: Terminal) => (t as unknown as { _core: { coreService: WidgetCursor } })._core.coreService

function tracked() {
  const terminal = new Terminal({ allowProposedApi: true, cursorStyle: 'bar', cursorBlink: false })
  let changes = 0
  const tracker = trackCursorModes(terminal, () => changes++)
  const sent: string[] = []
  terminal.onData((d) => sent.push(d))
  const write = (text: string) => new Promise<void>((done) => terminal.write(text, done))
  return { terminal, tracker, sent, write, changes: () => changes }
}

const modes = (m: Partial<CursorModes>): CursorModes => ({ ...DEFAULT_CURSOR, ...m })

describe('cursor modes kept out of the widget', () => {
  it.each<[string, string, CursorModes]>([
    ['nothing', 'plain text', modes({})],
    ['hide', '\x1b[?25l', modes({ visible: false })],
    ['hide then show', '\x1b[?25l\x1b[?25h', modes({})],
    ['steady block', '\x1b[2 q', modes({ shape: 'block', blink: false })],
    ['blinking block', '\x1b[1 q', modes({ shape: 'block', blink: true })],
    ['steady underline', '\x1b[4 q', modes({ shape: 'underline', blink: false })],
    ['steady bar', '\x1b[6 q', modes({ shape: 'bar', blink: false })],
    ['default after a block', '\x1b[2 q\x1b[0 q', modes({})],
    ['no parameter after a block', '\x1b[2 q\x1b[ q', modes({})],
    ['unknown shape', '\x1b[4 q\x1b[9 q', modes({ shape: 'underline', blink: false })],
    ['blink off by mode 12', '\x1b[?12l', modes({ blink: false })],
    ['invisible (civis) and normal (cnorm)', '\x1b[?25l\x1b[?12l\x1b[?25h', modes({ blink: false })],
    ['very visible (cvvis)', '\x1b[?25l\x1b[?12;25h', modes({})],
    ['mixed with other modes', '\x1b[?25;1049l\x1b[?1049;25;12h\x1b[?1;25l', modes({ visible: false })],
    ['soft reset', '\x1b[?25l\x1b[2 q\x1b[!p', modes({})],
    ['full reset', '\x1b[?25l\x1b[4 q\x1bc', modes({})],
  ])('%s', async (_name, output, expected) => {
    const { terminal, tracker, write } = tracked()
    await write(output)
    await write('')
    expect(tracker.modes).toEqual(expected)
    const own = widgetCursor(terminal)
    expect(own.isCursorHidden).toBe(true)
    expect(own.decPrivateModes.cursorStyle).toBeUndefined()
    expect(own.decPrivateModes.cursorBlink ?? false).toBe(false)
  })

  it('passes the other modes of a mixed sequence to the widget', async () => {
    const { terminal, write } = tracked()
    await write('\x1b[?1049;25h')
    expect(terminal.buffer.active.type).toBe('alternate')
    await write('\x1b[?25;1049l')
    expect(terminal.buffer.active.type).toBe('normal')
  })

  it('answers questions about the cursor from the kept modes', async () => {
    const { sent, write } = tracked()
    await write('\x1b[?25$p\x1b[?12$p\x1bP$q q\x1b\\')
    await write('\x1b[?25l\x1b[?12l\x1b[4 q\x1b[?25$p\x1b[?12$p\x1bP$q q\x1b\\')
    expect(sent).toEqual([
      '\x1b[?25;1$y', '\x1b[?12;1$y', '\x1bP1$r5 q\x1b\\',
      '\x1b[?25;2$y', '\x1b[?12;2$y', '\x1bP1$r4 q\x1b\\',
    ])
  })

  it('reports each change', async () => {
    const { write, changes } = tracked()
    await write('\x1b[?25l\x1b[2 qtext')
    expect(changes()).toBe(2)
  })
})

describe('DECSCUSR parameters', () => {
  it.each<[number, ReturnType<typeof cursorStyle>]>([
    [0, { shape: 'bar', blink: true }],
    [1, { shape: 'block', blink: true }],
    [2, { shape: 'block', blink: false }],
    [3, { shape: 'underline', blink: true }],
    [4, { shape: 'underline', blink: false }],
    [5, { shape: 'bar', blink: true }],
    [6, { shape: 'bar', blink: false }],
    [7, null],
  ])('%i', (ps, style) => {
    expect(cursorStyle(ps)).toEqual(style)
    if (style && ps > 0) expect(cursorStyleParam(style)).toBe(ps)
  })
})
