import { afterEach, describe, expect, it, vi } from 'vitest'
import type { TerminalCallbacks, TextSource } from '../api'
import { showSession, terminalCache, type TerminalInstance } from './cache'
import { terminalRegistry } from './registry'

// A terminal instance of the cache over a fake connection. `sent()` answers what the page has sent
// so far: each text written, and of a text given in parts the parts there by now; one that is not
// there yet holds back what was written after it, as the terminal socket does.
function shown(): { inst: TerminalInstance; server: TerminalCallbacks; sent: () => string[] } {
  // jsdom has no media queries; the widget only listens to one for the pixel ratio.
  window.matchMedia ??= (() => ({ matches: false, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia
  let server!: TerminalCallbacks
  const written: (string | TextSource)[] = []
  const out: string[] = []
  const sent = () => {
    while (written.length > 0) {
      const head = written[0]!
      const part = typeof head === 'string' ? head : head()
      if (part === null) break
      if (typeof head === 'string' || part === undefined) written.shift()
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
        return { write: (d: string | TextSource) => written.push(d), resize: () => {}, close: () => {}, ack: () => {}, handOver: () => undefined }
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
    expect(sent()).toEqual(['typed meanwhile', 'pasted', '\x1b[?1;2c', 'later'])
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
