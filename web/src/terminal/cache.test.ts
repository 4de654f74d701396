import { afterEach, describe, expect, it, vi } from 'vitest'
import type { TerminalCallbacks, TextSource } from '../api'
import { showSession, terminalCache, type TerminalInstance } from './cache'
import { terminalRegistry } from './registry'

// An answer of the widget to a query, as `sent()` shows it.
const answer = (d: string) => ({ answer: d })

// A terminal instance of the cache over a fake connection. `sent()` answers what the page has sent
// so far: each text written, and of a text given in parts the parts there by now; one that is not
// there yet holds back what was written after it, as the terminal socket does; an answer in its
// place among them.
function shown(): { inst: TerminalInstance; server: TerminalCallbacks; sent: () => (string | { answer: string })[] } {
  // jsdom has no media queries; the widget only listens to one for the pixel ratio.
  window.matchMedia ??= (() => ({ matches: false, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia
  let server!: TerminalCallbacks
  const written: (string | TextSource | { answer: string })[] = []
  const out: (string | { answer: string })[] = []
  const sent = () => {
    while (written.length > 0) {
      const head = written[0]!
      const part = typeof head === 'function' ? head() : head
      if (part === null) break
      if (typeof head !== 'function' || part === undefined) written.shift()
      if (part !== undefined) out.push(part)
    }
    return out
  }
  const inputs = {
    current: {
      sessionKey: 'session-1',
      registryKey: 'pane-1',
      connect: (cb: TerminalCallbacks) => {
        server = cb
        return {
          write: (d: string | TextSource) => written.push(d),
          answer: (d: string) => written.push(answer(d)),
          resize: () => {}, close: () => {}, ack: () => {}, handOver: () => undefined,
        }
      },
    },
  }
  const inst = showSession(inputs, document.body.appendChild(document.createElement('div')))
  return { inst, server, sent }
}

// Resolves once the widget parsed everything written to it so far.
const parsed = (inst: TerminalInstance) => new Promise<void>((done) => inst.terminal.write('', done))

afterEach(() => {
  for (const inst of [...terminalCache.values()]) inst.dispose()
})

describe('terminal cache input', () => {
  it('sends what the user types while a replay is parsed, but not the answers to its queries', async () => {
    const { inst, server, sent } = shown()
    // The replay asks for the device attributes, as a process that has ended may have.
    server.onData(`${'old screen\r\n'.repeat(2000)}\x1b[c`)
    inst.terminal.input('typed meanwhile')
    terminalRegistry.get('pane-1')!.paste('pasted')
    await parsed(inst)
    expect(sent()).toEqual(['typed meanwhile', 'pasted'])
    // Live output is answered.
    server.onData('\x1b[c')
    await parsed(inst)
    inst.terminal.input('later')
    expect(sent()).toEqual(['typed meanwhile', 'pasted', answer('\x1b[?1;2c'), 'later'])
  })

  it('sends the answers to the queries of live output as answers, in order with what the user types', async () => {
    const { inst, server, sent } = shown()
    server.onData('$ ')
    await parsed(inst)
    inst.terminal.input('a')
    // The cursor position, the device attributes of both kinds, a mode, a status string and the
    // foreground colour.
    server.onData('\x1b[6n\x1b[c\x1b[>c\x1b[?2004$p\x1bP$qm\x1b\\\x1b]10;?\x07')
    await parsed(inst)
    inst.terminal.input('b')
    const got = sent()
    expect(got[0]).toBe('a')
    expect(got.at(-1)).toBe('b')
    const answers = got.slice(1, -1)
    expect(answers).toHaveLength(6)
    for (const a of answers) expect(a).toEqual(answer(expect.any(String)))
    expect(answers.slice(0, 2)).toEqual([answer('\x1b[1;3R'), answer('\x1b[?1;2c')])
  })

  it("sends a report of the focus the user moved as typed, the report asked for by the program as an answer", async () => {
    const { inst, server, sent } = shown()
    server.onData('$ ')
    await parsed(inst)
    // The program asks for focus reports: the widget reports the focus it has at once.
    server.onData('\x1b[?1004h')
    await parsed(inst)
    inst.terminal.focus()
    inst.terminal.blur()
    expect(sent()).toEqual([answer('\x1b[O'), '\x1b[I', '\x1b[O'])
  })

  it("takes the browser's paste from the widget: nothing goes into its text box, the text is sent once", async () => {
    const { inst, server, sent } = shown()
    server.onData('$ ')
    await parsed(inst)
    const textarea = inst.terminal.textarea!
    const paste = new Event('paste', { bubbles: true, cancelable: true })
    Object.defineProperty(paste, 'clipboardData', { value: { getData: (type: string) => (type === 'text/plain' ? 'a\nb' : '') } })
    textarea.dispatchEvent(paste)
    expect(paste.defaultPrevented).toBe(true)
    await parsed(inst)
    expect(sent()).toEqual(['a\rb'])
    expect(textarea.value).toBe('')
  })

  it("reads the paste key's text from the clipboard, and sends what is typed meanwhile after it", async () => {
    const { inst, server, sent } = shown()
    server.onData('$ ')
    await parsed(inst)
    let read!: (text: string) => void
    vi.stubGlobal('navigator', { ...navigator, clipboard: { readText: () => new Promise<string>((resolve) => (read = resolve)) } })
    const textarea = inst.terminal.textarea!
    textarea.dispatchEvent(new KeyboardEvent('keydown', { key: 'V', code: 'KeyV', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }))
    const paste = new Event('paste', { bubbles: true, cancelable: true })
    Object.defineProperty(paste, 'clipboardData', { value: { getData: () => 'the event\'s text' } })
    textarea.dispatchEvent(paste)
    inst.terminal.input('k')
    expect(sent()).toEqual([])
    read('clip\nboard')
    await Promise.resolve()
    expect(sent()).toEqual(['clip\rboard', 'k'])
    vi.unstubAllGlobals()
  })
})
