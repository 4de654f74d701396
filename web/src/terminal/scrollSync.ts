import type { IDisposable, Terminal } from '@xterm/xterm'

// The widget's viewport matches its scroll area to the buffer (height and position) at every line
// that output scrolls, each time writing to the page's layout; in WebKit that pass costs more than
// parsing the line. `syncScrollPerFrame` makes the lines scrolled by output sync the viewport once
// per animation frame, before the frame is drawn; the viewport's own calls (resize, buffer switch,
// a frame's sync, which pass the position to show) stay immediate. Without the viewport the widget
// is built with (another version of the widget) nothing changes.

interface Viewport {
  _sync?: (...args: unknown[]) => void
}

export function syncScrollPerFrame(terminal: Terminal): IDisposable {
  const viewport = (terminal as unknown as { _core?: { _viewport?: Viewport } })._core?._viewport
  const own = viewport?._sync
  if (!viewport || typeof own !== 'function') return { dispose() {} }
  let frame = 0
  viewport._sync = (...args: unknown[]) => {
    if (args.length > 0) {
      own.apply(viewport, args)
      return
    }
    frame ||= requestAnimationFrame(() => {
      frame = 0
      own.call(viewport)
    })
  }
  return {
    dispose() {
      cancelAnimationFrame(frame)
      viewport._sync = own
    },
  }
}
