import type { IDisposable, Terminal } from '@xterm/xterm'

// How long the cursor blinks after the last typed key, output or focus; then it holds still until
// the next one, as the desktop's own text cursors do (GTK's cursor blink timeout is 10 s). Every
// blink phase redraws the whole widget with the GPU renderer, which costs a webview whose GL is
// rendered in software about a third of a core; a still cursor costs nothing.
export const BLINK_TIMEOUT_MS = 10_000

// Keeps the widget's cursor blinking while the terminal is in use; call it once the widget is open.
export function blinkWhileActive(
  terminal: Pick<Terminal, 'options' | 'onData' | 'onWriteParsed' | 'textarea'>,
  timeout = BLINK_TIMEOUT_MS,
): IDisposable {
  let last = performance.now()
  let timer: ReturnType<typeof setTimeout> | undefined
  const expire = () => {
    const left = last + timeout - performance.now()
    if (left > 0) {
      timer = setTimeout(expire, left)
      return
    }
    timer = undefined
    terminal.options.cursorBlink = false
  }
  const active = () => {
    last = performance.now()
    if (timer !== undefined) return
    terminal.options.cursorBlink = true
    timer = setTimeout(expire, timeout)
  }
  const subs = [terminal.onData(active), terminal.onWriteParsed(active)]
  const textarea = terminal.textarea
  textarea?.addEventListener('focus', active)
  active()
  return {
    dispose() {
      clearTimeout(timer)
      for (const s of subs) s.dispose()
      textarea?.removeEventListener('focus', active)
    },
  }
}
