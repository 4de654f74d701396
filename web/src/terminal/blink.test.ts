import { Terminal } from '@xterm/xterm'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BLINK_TIMEOUT_MS, blinkWhileActive } from './blink'

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

// A widget whose cursor is set to blink as the terminal cache makes it, with the text area an open
// widget takes its keys in (the test document cannot open one).
function widget() {
  const terminal = new Terminal({ cursorBlink: true, allowProposedApi: true })
  const textarea = document.createElement('textarea')
  Object.defineProperty(terminal, 'textarea', { value: textarea })
  return { terminal, blink: blinkWhileActive(terminal) }
}

async function parsed(terminal: Terminal, text: string) {
  const done = new Promise<void>((resolve) => terminal.write(text, resolve))
  await vi.advanceTimersByTimeAsync(0)
  await done
}

describe('cursor blink while active', () => {
  it('blinks for the timeout after the last activity, then holds still until the next', async () => {
    const { terminal } = widget()
    await vi.advanceTimersByTimeAsync(BLINK_TIMEOUT_MS - 100)
    expect(terminal.options.cursorBlink).toBe(true)
    await vi.advanceTimersByTimeAsync(100)
    expect(terminal.options.cursorBlink).toBe(false)
  })

  it.each<[string, (t: Terminal) => Promise<void> | void]>([
    ['typed input', (t) => t.input('a')],
    ['output', (t) => parsed(t, 'hello')],
    ['the focus', (t) => t.textarea!.dispatchEvent(new FocusEvent('focus'))],
  ])('blinks again on %s, and the timeout counts from the latest', async (_name, act) => {
    const { terminal } = widget()
    await vi.advanceTimersByTimeAsync(BLINK_TIMEOUT_MS)
    expect(terminal.options.cursorBlink).toBe(false)
    await act(terminal)
    expect(terminal.options.cursorBlink).toBe(true)
    await vi.advanceTimersByTimeAsync(BLINK_TIMEOUT_MS / 2)
    await act(terminal)
    await vi.advanceTimersByTimeAsync(BLINK_TIMEOUT_MS - 100)
    expect(terminal.options.cursorBlink).toBe(true)
    await vi.advanceTimersByTimeAsync(200)
    expect(terminal.options.cursorBlink).toBe(false)
  })

  it('leaves the cursor alone once disposed', async () => {
    const { terminal, blink } = widget()
    blink.dispose()
    await vi.advanceTimersByTimeAsync(BLINK_TIMEOUT_MS * 2)
    expect(terminal.options.cursorBlink).toBe(true)
  })
})
