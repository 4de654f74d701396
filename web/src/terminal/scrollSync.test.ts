import { Terminal } from '@xterm/xterm'
import { afterEach, describe, expect, it } from 'vitest'
import { syncScrollPerFrame } from './scrollSync'

const frame = () => new Promise((done) => requestAnimationFrame(done))

describe('syncScrollPerFrame', () => {
  let terminal: Terminal | undefined
  afterEach(() => terminal?.dispose())

  it('takes hold of the widget the page is built with: 300 lines of output sync its viewport at the next frame, not per line', async () => {
    // jsdom has no media queries; the widget only listens to one for the pixel ratio.
    window.matchMedia ??= (() => ({ matches: false, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia
    terminal = new Terminal({ rows: 10, cols: 40, scrollback: 1000 })
    const root = document.createElement('div')
    document.body.appendChild(root)
    terminal.open(root)
    const viewport = (terminal as unknown as { _core: { _viewport: { _sync: (...a: unknown[]) => void } } })._core._viewport
    const own = viewport._sync
    let syncs = 0
    viewport._sync = (...args: unknown[]) => {
      syncs++
      own.apply(viewport, args)
    }
    const held = syncScrollPerFrame(terminal)
    await new Promise<void>((done) => terminal!.write('line\r\n'.repeat(300), done))
    expect(syncs).toBe(0)
    await frame()
    await frame()
    expect(syncs).toBeGreaterThanOrEqual(1)
    expect(syncs).toBeLessThanOrEqual(2)
    held.dispose()
  })
})
