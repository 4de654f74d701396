import { Terminal } from '@xterm/xterm'
import { describe, expect, it } from 'vitest'
import { ReplayGate } from './replay'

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

  it('writes every frame in order, only the first one gated', async () => {
    const gate = new ReplayGate()
    const writes: [string, boolean][] = []
    const write = (text: string, parsed?: () => void) => writes.push([text, parsed !== undefined])
    for (const text of ['replay', 'live 1', '', 'live 2']) gate.output(text, write)
    expect(writes).toEqual([['replay', true], ['live 1', false], ['', false], ['live 2', false]])
  })
})
