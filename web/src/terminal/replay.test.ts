import { Terminal } from '@xterm/xterm'
import { describe, expect, it, vi } from 'vitest'
import { ASIDE_FLOOD_MS, ASIDE_MS, BACKLOG_CHARS, BATCH_CHARS, FLOOD_TASK_MS, freshLineWriter, INPUT_RECENT_MS, outputTaskMs, PROCESS_START, ReplayGate, type Pace } from './replay'

// Queries a program asks of its terminal, and the widget's answers to them.
const QUERIES = '\x1b[c\x1b[>c\x1b[?2004$p\x1b[6n'
const ANSWERS = /\x1b\[\?1;2c|\x1b\[>0;276;0c|\x1b\[\?2004;2\$y|\x1b\[\d+;\d+R/

// A widget wired as the terminal cache wires it: socket output through the gate, the widget's
// data to the process while the gate passes.
function wired() {
  const terminal = new Terminal({ allowProposedApi: true })
  const gate = new ReplayGate()
  const sent: string[] = []
  terminal.onData((d) => {
    if (gate.passes) sent.push(d)
  })
  const frame = (text: string) =>
    new Promise<void>((done) => gate.output(text, (t, parsed) => terminal.write(t, () => (parsed?.(), done()))))
  return { terminal, gate, sent, frame }
}

describe('replay gate', () => {
  it('drops what the widget answers to the replay and passes answers to live output', async () => {
    const { sent, frame } = wired()
    await frame(`old prompt$ vim\r\n${QUERIES}\x1b]10;?\x07\x1b]11;?\x07bye\r\n`)
    expect(sent).toEqual([])
    await frame(QUERIES)
    expect(sent.join('')).toMatch(ANSWERS)
    expect(sent).toHaveLength(4)
  })

  it.each([
    ['an empty replay', ''],
    ['a replay without queries', 'plain history\r\n'],
  ])('passes answers to live output after %s', async (_name, replay) => {
    const { sent, frame } = wired()
    await frame(replay)
    await frame('\x1b[c')
    expect(sent).toEqual(['\x1b[?1;2c'])
  })

  it('passes typed input before the replay arrives and after it is parsed, not while it waits', async () => {
    const early = wired()
    early.terminal.input('a')
    expect(early.sent).toEqual(['a'])

    const { terminal, gate, sent, frame } = wired()
    const replay = frame(QUERIES)
    expect(gate.passes).toBe(false)
    terminal.input('x')
    await replay
    expect(gate.passes).toBe(true)
    terminal.input('b')
    expect(sent).toEqual(['b'])
  })

  it('writes every frame in order: alone while the widget is idle, joined while it parses', () => {
    const { gate, writes, waiting, write, parse } = stepped()
    gate.output('replay', write)
    gate.output('a', write)
    gate.output('b', write)
    expect(writes).toEqual(['replay'])
    parse()
    expect(writes).toEqual(['replay', 'ab'])
    parse()
    expect(waiting).toEqual([])
    gate.output('c', write)
    gate.output('', write)
    gate.output('d', write)
    parse()
    parse()
    expect(writes).toEqual(['replay', 'ab', 'c', 'd'])
    expect(waiting).toEqual([])
  })

  it('reports each frame drawn once, in order, as the widget parses it; no note, and nothing of a connection let go', () => {
    const { gate, drawn, waiting, write, parse } = stepped()
    gate.output('replay', write)
    gate.output('a', write)
    gate.note('note', write)
    gate.output('', write)
    gate.output('x'.repeat(BATCH_CHARS), write)
    expect(drawn).toEqual([])
    parse()
    expect(drawn).toEqual([1])
    // 'a', the note and the empty frame in one write; the long frame in the next.
    parse()
    expect(drawn).toEqual([1, 2])
    parse()
    expect(drawn).toEqual([1, 2, 1])
    gate.output('b', write)
    parse()
    expect(drawn).toEqual([1, 2, 1, 1])
    gate.output('c', write)
    gate.output('d', write)
    gate.drop()
    for (const parsed of waiting.splice(0)) parsed()
    expect(drawn).toEqual([1, 2, 1, 1])
  })

  it('writes an error line after the output that came before it, and never as the replay', async () => {
    const { terminal, gate, sent, frame } = wired()
    const write = (t: string, parsed?: () => void) => terminal.write(t, parsed)
    gate.note('failed\r\n', write)
    const replay = frame(`old\r\n${QUERIES}`)
    gate.output('live 1\r\n', write)
    gate.output('live 2\r\n', write)
    gate.note('fell behind\r\n', write)
    await replay
    await new Promise<void>((done) => terminal.write('', done))
    const rows = Array.from({ length: 6 }, (_, y) => terminal.buffer.active.getLine(y)!.translateToString(true))
    expect(rows.slice(0, 2)).toEqual(['failed', 'old'])
    expect(rows.slice(2, 5)).toEqual(['live 1', 'live 2', 'fell behind'])
    expect(sent).toEqual([])
  })

  // A gate whose writes, later tasks and waits are held until the test runs them; a task writes one
  // text unless told to go on for `taskMs`. `input` says whether the user gives input, `keys`
  // whether this terminal has the keys.
  function stepped(behind = () => {}, taskMs = () => 0, input = () => false, keys = () => true) {
    const drawn: number[] = []
    const tasks: (() => void)[] = []
    const waits: { run: () => void; ms: number }[] = []
    const pace: Pace = { later: (run) => tasks.push(run), wait: (run, ms) => waits.push({ run, ms }), taskMs, inputGiven: input }
    const gate = new ReplayGate(behind, (frames) => drawn.push(frames), keys, pace)
    const writes: string[] = []
    const waiting: (() => void)[] = []
    const write = (text: string, parsed?: () => void) => {
      writes.push(text)
      if (parsed) waiting.push(parsed)
    }
    // Parses the text given last and runs the task that follows, as the page would.
    const parse = () => {
      waiting.shift()!()
      for (const run of tasks.splice(0)) run()
    }
    return { gate, drawn, tasks, waits, writes, waiting, write, parse }
  }

  it('joins what waits into texts of at most the batch size, and cuts a longer frame', () => {
    const { gate, drawn, writes, waiting, write, parse } = stepped()
    gate.output('', write)
    const half = 'x'.repeat(BATCH_CHARS / 2)
    const frames = [half, half, 'y', 'z'.repeat(BATCH_CHARS + 1), 'w']
    for (const text of frames) gate.output(text, write)
    while (waiting.length > 0) parse()
    expect(writes.map((w) => [w[0], w.length])).toEqual([
      [undefined, 0],
      ['x', BATCH_CHARS],
      ['y', 1],
      ['z', BATCH_CHARS],
      ['z', 2],
    ])
    // A frame counts as drawn once its last piece is parsed.
    expect(drawn).toEqual([1, 2, 1, 2])
  })

  it('cuts a long frame that finds the widget idle into pieces written a task apart, never inside a surrogate pair', () => {
    const { gate, drawn, tasks, writes, waiting, write, parse } = stepped()
    gate.output('', write)
    parse()
    // 'a' then emoji of two code units each: the first cut would fall between the halves of one.
    const text = 'a' + '\u{1F600}'.repeat(BATCH_CHARS)
    gate.output(text, write)
    expect(writes).toHaveLength(2)
    waiting.shift()!()
    expect(drawn).toEqual([1])
    expect(tasks).toHaveLength(1)
    while (waiting.length > 0 || tasks.length > 0) {
      for (const run of tasks.splice(0)) run()
      if (waiting.length > 0) parse()
    }
    const pieces = writes.slice(1)
    expect(pieces.join('')).toBe(text)
    expect(pieces.map((p) => p.length)).toEqual([BATCH_CHARS - 1, BATCH_CHARS, 2])
    for (const piece of pieces) expect(piece).toMatch(/^[^\udc00-\udfff][\s\S]*[^\ud800-\udbff]$/)
    expect(drawn).toEqual([1, 1])
  })

  it('writes a joined text in a later task only, after the widget parsed the last', () => {
    const { gate, tasks, writes, waiting, write } = stepped()
    gate.output('', write)
    waiting.shift()!()
    for (let i = 0; i < 4; i++) gate.output('x'.repeat(BATCH_CHARS), write)
    // The first frame found the widget idle; the next follows it at once.
    expect(writes.length).toBe(2)
    waiting.shift()!()
    expect(writes.length).toBe(3)
    expect(tasks).toHaveLength(0)
    // Each later text waits for a task of its own.
    waiting.shift()!()
    expect(writes.length).toBe(3)
    expect(tasks).toHaveLength(1)
    tasks.shift()!()
    expect(writes.length).toBe(4)
    expect(waiting).toHaveLength(1)
  })

  it('writes texts one after another in one task while its time lasts, and the rest in a later task', () => {
    vi.useFakeTimers({ toFake: ['performance'] })
    try {
      const { gate, tasks, writes, waiting, write } = stepped(() => {}, () => FLOOD_TASK_MS)
      gate.output('', write)
      waiting.shift()!()
      writes.length = 0
      gate.output('x'.repeat(5 * BATCH_CHARS), write)
      const parseTaking = (ms: number) => {
        vi.advanceTimersByTime(ms)
        waiting.shift()!()
      }
      parseTaking(10)
      parseTaking(10)
      expect(writes).toHaveLength(3)
      expect(tasks).toHaveLength(0)
      // The task's time is up once the third text is parsed: the fourth waits for a later task,
      // which has the time again.
      parseTaking(10)
      expect(writes).toHaveLength(3)
      expect(tasks).toHaveLength(1)
      tasks.shift()!()
      expect(writes).toHaveLength(4)
      parseTaking(10)
      expect(writes).toHaveLength(5)
      parseTaking(10)
      expect(tasks).toHaveLength(0)
      expect(waiting).toHaveLength(0)
    } finally {
      vi.useRealTimers()
    }
  })

  it('gives a task one text while the user gives the page input, and the flood time once a while passed', () => {
    vi.useFakeTimers({ toFake: ['performance'] })
    try {
      vi.advanceTimersByTime(INPUT_RECENT_MS)
      expect(outputTaskMs()).toBe(FLOOD_TASK_MS)
      for (const event of [new KeyboardEvent('keydown'), new Event('pointerdown'), new Event('paste'), new Event('wheel')]) {
        document.body.dispatchEvent(event)
        expect(outputTaskMs()).toBe(0)
        vi.advanceTimersByTime(INPUT_RECENT_MS - 1)
        expect(outputTaskMs()).toBe(0)
        vi.advanceTimersByTime(1)
        expect(outputTaskMs()).toBe(FLOOD_TASK_MS)
      }
    } finally {
      vi.useRealTimers()
    }
  })

  it('while the user types elsewhere, writes a text of a terminal without the keys at most every interval, and holds its flood until a while after its last frame, then a text per task until the next frame comes', () => {
    vi.useFakeTimers({ toFake: ['performance'] })
    try {
      let input = true
      let keys = false
      const { gate, drawn, tasks, waits, writes, waiting, write } = stepped(() => {}, () => Infinity, () => input, () => keys)
      gate.output('replay', write)
      waiting.shift()!()
      // What fits in a text goes in a task of its own, then the next an interval after it.
      vi.advanceTimersByTime(ASIDE_MS)
      gate.output('q', write)
      expect(writes).toEqual(['replay'])
      tasks.shift()!()
      expect(writes).toEqual(['replay', 'q'])
      gate.output('r', write)
      waiting.shift()!()
      expect(tasks).toHaveLength(0)
      expect(waits.map((w) => w.ms)).toEqual([ASIDE_MS])
      vi.advanceTimersByTime(ASIDE_MS)
      waits.shift()!.run()
      waiting.shift()!()
      expect(writes).toEqual(['replay', 'q', 'r'])
      // A flood waits for a while from its last frame's coming.
      vi.advanceTimersByTime(10)
      gate.output('x'.repeat(3 * BATCH_CHARS), write)
      expect(writes).toHaveLength(3)
      expect(tasks).toHaveLength(0)
      expect(waits.map((w) => w.ms)).toEqual([ASIDE_FLOOD_MS])
      // Then a text per task.
      vi.advanceTimersByTime(ASIDE_FLOOD_MS)
      waits.shift()!.run()
      expect(writes.slice(3).map((w) => w.length)).toEqual([BATCH_CHARS])
      waiting.shift()!()
      expect(waits).toHaveLength(0)
      tasks.shift()!()
      expect(writes.slice(3).map((w) => w.length)).toEqual([BATCH_CHARS, BATCH_CHARS])
      // The server, pacing the connection again, sends more: the flood waits from there.
      vi.advanceTimersByTime(5)
      gate.output('z'.repeat(BATCH_CHARS), write)
      waiting.shift()!()
      expect(tasks).toHaveLength(0)
      expect(waits.map((w) => w.ms)).toEqual([ASIDE_FLOOD_MS])
      expect(drawn).toEqual([1, 1, 1])
      vi.advanceTimersByTime(ASIDE_FLOOD_MS)
      waits.shift()!.run()
      waiting.shift()!()
      expect(drawn).toEqual([1, 1, 1, 1])
      // What is left fits in a text.
      expect(waits.map((w) => w.ms)).toEqual([ASIDE_MS])
      vi.advanceTimersByTime(ASIDE_MS)
      waits.shift()!.run()
      waiting.shift()!()
      expect(writes.slice(3).map((w) => w[0]! + w.length)).toEqual([`x${BATCH_CHARS}`, `x${BATCH_CHARS}`, `x${BATCH_CHARS}`, `z${BATCH_CHARS}`])
      expect(drawn).toEqual([1, 1, 1, 1, 1])
      expect(waits.length + tasks.length + waiting.length).toBe(0)
      // Given the keys, or once the user gives no more input, it writes as any terminal.
      for (const [k, i] of [[true, true], [false, false]]) {
        keys = k
        input = i
        gate.output('w', write)
        expect(writes.at(-1)).toBe('w')
        waiting.shift()!()
      }
      expect(drawn).toEqual([1, 1, 1, 1, 1, 1, 1])
    } finally {
      vi.useRealTimers()
    }
  })

  // Frames of random sizes (up to three texts' worth, with pairs of surrogates and notes among
  // them) pushed between random steps of the widget and the page's tasks and waits, with a
  // task's time, the user's input and the keys at random: the widget gets every text once and in
  // order, none longer than BATCH_CHARS after the replay, none cut inside a surrogate pair; a frame
  // is reported drawn only once all of it was parsed, and every frame is reported.
  it('keeps every frame whole, in order and acknowledged only once parsed, at random (seeded)', () => {
    const seed = Number(process.env.REPLAY_SEED ?? 20261218)
    let state = seed >>> 0
    const random = () => {
      state = (state + 0x6d2b79f5) >>> 0
      let t = state
      t = Math.imul(t ^ (t >>> 15), t | 1)
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
      return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32
    }
    const below = (n: number) => Math.floor(random() * n)
    const units = ['a', '\r\n', '\u00e9', '\u{1F600}', '\x1b[31m']
    const text = (size: number) => {
      let out = ''
      while (out.length < size) out += units[below(units.length)]
      return out
    }
    for (let round = 0; round < 200; round++) {
      const { gate, drawn, tasks, waits, writes, waiting, write } =
        stepped(() => {}, () => (random() < 0.5 ? 0 : Infinity), () => random() < 0.5, () => random() < 0.5)
      const sent: string[] = []
      const frameEnds: number[] = []  // where each frame ends in the text sent
      let sentChars = 0
      let parsedChars = 0
      const wrapped = (t: string, parsed?: () => void) =>
        write(t, () => {
          parsedChars += t.length
          parsed?.()
          const acknowledged = drawn.reduce((a, b) => a + b, 0)
          expect(acknowledged === 0 || frameEnds[acknowledged - 1]! <= parsedChars, `round ${round} of seed ${seed}`).toBe(true)
        })
      const events = 5 + below(40)
      for (let i = 0; i < events; i++) {
        const step = below(5)
        if (step === 0 || i === 0) {
          const t = text(below(3 * BATCH_CHARS + 2))
          sent.push(t)
          sentChars += t.length
          frameEnds.push(sentChars)
          gate.output(t, wrapped)
        } else if (step === 1 && frameEnds.length > 0) {
          const t = `note ${i}\r\n`
          sent.push(t)
          sentChars += t.length
          gate.note(t, wrapped)
        } else if (step === 2 && waiting.length > 0) {
          waiting.shift()!()
        } else if (step === 3 && tasks.length > 0) {
          tasks.shift()!()
        } else if (waits.length > 0) {
          waits.shift()!.run()
        }
      }
      while (waiting.length > 0 || tasks.length > 0 || waits.length > 0) {
        if (waiting.length > 0) waiting.shift()!()
        else if (tasks.length > 0) tasks.shift()!()
        else waits.shift()!.run()
      }
      const where = `round ${round} of seed ${seed}`
      expect(writes.join(''), where).toBe(sent.join(''))
      for (const piece of writes.slice(1)) {
        expect(piece.length, where).toBeLessThanOrEqual(BATCH_CHARS)
        expect(/^[\udc00-\udfff]|[\ud800-\udbff]$/.test(piece), where).toBe(false)
      }
      expect(drawn.reduce((a, b) => a + b, 0), where).toBe(frameEnds.length)
    }
  })

  it('lets go of a connection whose backlog grows past the limit', () => {
    let behind = 0
    const { gate, writes, waiting, write, parse } = stepped(() => behind++)
    gate.output('', write)
    parse()
    gate.output('a', write)
    const frame = 'x'.repeat(BATCH_CHARS)
    // The widget parses nothing more while output keeps coming: past the backlog limit the
    // connection is let go once, and nothing of it reaches the widget any more.
    const limit = Math.ceil(BACKLOG_CHARS / BATCH_CHARS) + 1
    for (let i = 0; i < limit && behind === 0; i++) gate.output(frame, write)
    expect(behind).toBe(1)
    writes.length = 0
    gate.output(frame, write)
    gate.note('late\r\n', write)
    while (waiting.length > 0) parse()
    expect(writes).toEqual([])
    expect(behind).toBe(1)
    expect(gate.passes).toBe(true)
  })
})

describe('fresh line writer', () => {
  // The widget's rows once everything written is parsed, without trailing blanks and empty rows.
  async function rows(parts: string[]): Promise<{ rows: string[]; order: number[] }> {
    const terminal = new Terminal({ cols: 40, rows: 6, allowProposedApi: true })
    const write = freshLineWriter(terminal)
    const order: number[] = []
    await new Promise<void>((done) => parts.forEach((p, i) => write(p, () => (order.push(i), i === parts.length - 1 && done()))))
    const buffer = terminal.buffer.active
    const out: string[] = []
    for (let y = 0; y < buffer.length; y++) out.push(buffer.getLine(y)!.translateToString().trimEnd())
    while (out.length > 0 && out.at(-1) === '') out.pop()
    return { rows: out, order }
  }

  it.each([
    ['a prompt the process was stopped at', ['old$ ' + PROCESS_START + 'new$ '], ['old$', 'new$']],
    ['a finished line', ['done\r\n' + PROCESS_START + 'new$ '], ['done', 'new$']],
    ['blanks', ['   ' + PROCESS_START + 'new$ '], ['new$']],
    ['output that follows in later writes', ['old$ ', PROCESS_START, 'new', '$ '], ['old$', 'new$']],
    ['two starts', ['a' + PROCESS_START + 'b', PROCESS_START + 'c'], ['a', 'b', 'c']],
    ['old text below the cursor', ['one\r\ntwo\r\nthree\x1b[2;4H' + PROCESS_START + 'new$ '], ['one', 'two', 'new$']],
  ])('starts the new process on a line of its own after %s', async (_name, parts, expected) => {
    const out = await rows(parts)
    expect(out.rows).toEqual(expected)
    expect(out.order).toEqual(parts.map((_, i) => i))
  })
})
