import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { api, makeRepo, open, press, recordFrames, shot, suite, terminalRows, timersOf, type Frame } from './harness'
import { RELEASE_MS } from '../src/terminal/cache'
import { BLINK_MS } from '../src/terminal/cursor'
import type { Pane } from '../src/types'

// A terminal drawn by the GPU renderer, in a browser with WebGL on.

const s = suite({ webgl: true })

let made = 0
async function shellPane(): Promise<Pane> {
  for (const old of await api.listPanes()) await api.deletePane(old.id)
  const path = makeRepo(join(s.server.home, `gl${++made}`))
  const ws = await api.createWorkspace({ name: `gl${made}`, path })
  return (await api.createPane({ workspaceId: ws.id, kind: 'shell' })).pane
}

// Records every WebGL context the page creates; `__liveGl()` counts those not lost.
function countContexts() {
  const contexts: WebGL2RenderingContext[] = []
  const getContext = HTMLCanvasElement.prototype.getContext
  HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, ...args: Parameters<typeof getContext>) {
    const ctx = getContext.apply(this, args)
    if (args[0] === 'webgl2' && ctx && !contexts.includes(ctx as WebGL2RenderingContext)) contexts.push(ctx as WebGL2RenderingContext)
    return ctx
  } as typeof getContext
  ;(window as unknown as { __liveGl: () => number }).__liveGl = () => contexts.filter((c) => !c.isContextLost()).length
}
// Until the shell's first prompt has come.
const prompted = (frames: Frame[]) =>
  expect.poll(() => frames.some((f) => f.direction === 'received' && /[$#] /.test(f.payload))).toBe(true)

const liveContexts = (page: Page) => page.evaluate(() => (window as unknown as { __liveGl: () => number }).__liveGl())

interface DrawnCursor {
  display: string
  shape?: string
  blink: boolean
  // In the hidden phase of its blink now.
  off: boolean
  col: number
  row: number
  // The cell the element covers, from its place over the widget's screen.
  cellCol: number
  cellRow: number
}

// The drawn cursor of a pane and the cell under its top left corner.
function drawnCursor(page: Page, paneId: string, cols: number, rows: number): Promise<DrawnCursor> {
  return page.evaluate(
    ([id, cols, rows]) => {
      const screen = document.querySelector(`[data-pane-id="${id}"] .xterm-screen`) as HTMLElement
      const el = screen.querySelector('.terminal-cursor') as HTMLElement
      const s = screen.getBoundingClientRect()
      const c = el.getBoundingClientRect()
      const w = s.width / cols
      const h = s.height / rows
      return {
        display: getComputedStyle(el).display,
        shape: el.dataset.shape,
        blink: el.classList.contains('blink'),
        off: getComputedStyle(el).visibility === 'hidden',
        col: Number(el.dataset.col),
        row: Number(el.dataset.row),
        cellCol: Math.round((c.left - s.left) / w),
        cellRow: Math.round((c.top - s.top) / h),
      }
    },
    [paneId, cols, rows] as const,
  )
}

// A page showing a new shell pane at its first prompt, with the pane's size as the page sent it
// and its drawn cursor.
async function atPrompt() {
  const pane = await shellPane()
  const { page } = await s.context()
  const frames = recordFrames(page)
  await open(page)
  const root = page.locator(`[data-pane-id="${pane.id}"] .terminal-root`)
  await root.locator('.xterm').waitFor()
  await prompted(frames)
  await page.waitForTimeout(300)
  const size = frames.filter((f) => f.direction === 'sent' && f.payload.startsWith('{"t":"r"')).map((f) => JSON.parse(f.payload) as { cols: number; rows: number }).at(-1)!
  const cursor = () => drawnCursor(page, pane.id, size.cols, size.rows)
  return { pane, page, frames, root, size, cursor }
}

describe('terminal with WebGL', () => {
  it('draws with the WebGL renderer and answers typed input', async () => {
    const { pane, page, frames, root } = await atPrompt()
    expect(await root.getAttribute('data-renderer')).toBe('webgl')
    expect(await root.locator('canvas').count()).toBeGreaterThan(0)
    await page.keyboard.type('echo gl$((20+22))')
    await page.keyboard.press('Enter')
    // The GPU renderer draws no row text into the page: the answer is read off the socket.
    await expect.poll(() => frames.some((f) => f.direction === 'received' && f.payload.includes('gl42'))).toBe(true)
    expect(await terminalRows(page, pane.id)).toEqual([])
  })

  it('draws the cursor over its cell: a blinking bar, hidden, shaped and outlined as the program and the focus say', async () => {
    const { page, root, cursor } = await atPrompt()

    const first = await cursor()
    expect(first).toMatchObject({ display: 'block', shape: 'bar', blink: true })
    expect(first.col).toBeGreaterThan(0)
    // It blinks: hidden, then shown again.
    await expect.poll(cursor, { interval: 100 }).toMatchObject({ off: true })
    await expect.poll(cursor, { interval: 100 }).toMatchObject({ off: false })
    await page.keyboard.type('abcde')
    await expect.poll(cursor).toMatchObject({ col: first.col + 5, row: first.row, cellCol: first.col + 5, cellRow: first.row })
    await shot(root, 'terminal-cursor-bar')

    // A program that puts the cursor somewhere and hides it, then shows it as a steady block.
    await page.keyboard.press('Control+U')
    await page.keyboard.type(`printf '\\033[2J\\033[5;10H'; sleep 3; printf '\\033[?25l'; sleep 3; printf '\\033[?25h\\033[2 q'; sleep 30`)
    await page.keyboard.press('Enter')
    await expect.poll(cursor).toMatchObject({ display: 'block', col: 9, row: 4, cellCol: 9, cellRow: 4, shape: 'bar' })
    await expect.poll(cursor).toMatchObject({ display: 'none' })
    await expect.poll(cursor).toMatchObject({ display: 'block', shape: 'block', blink: false, col: 9, row: 4, cellCol: 9, cellRow: 4 })
    await shot(root, 'terminal-cursor-block')
    // A steady shape stays shown: a blinking one would turn off or on before the page's next timer
    // of a blink's length ends.
    for (let i = 0; i < 3; i++) {
      expect((await cursor()).off).toBe(false)
      await timersOf(page, BLINK_MS)
    }

    // Without the keyboard focus: the cell's outline, not blinking.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur())
    await expect.poll(cursor).toMatchObject({ display: 'block', shape: 'outline', blink: false, col: 9, row: 4 })
    await shot(root, 'terminal-cursor-outline')
  })

  it('hides the cursor while its row is scrolled out of view, by the wheel or the keys, and shows it again at the bottom', async () => {
    const { page, frames, root, size, cursor } = await atPrompt()
    await page.keyboard.type('seq 1 300')
    await page.keyboard.press('Enter')
    await expect.poll(() => frames.some((f) => f.direction === 'received' && f.payload.includes('300\\r\\n'))).toBe(true)
    await expect.poll(cursor).toMatchObject({ display: 'block', row: size.rows - 1 })
    const atBottom = await cursor()

    await root.hover()
    await page.mouse.wheel(0, -2000)
    await expect.poll(cursor).toMatchObject({ display: 'none' })
    await page.mouse.wheel(0, 4000)
    await expect.poll(cursor).toMatchObject({ display: 'block', col: atBottom.col, row: atBottom.row })
    await page.keyboard.press('Shift+PageUp')
    await expect.poll(cursor).toMatchObject({ display: 'none' })
  })

  it('gives the WebGL context of a terminal off screen back after the release time, keeps its connection, and draws with WebGL when shown again', async () => {
    const pane = await shellPane()
    const { context, page } = await s.context()
    await context.addInitScript(countContexts)
    await context.addInitScript(() => {
      ;(window as unknown as { terminalGpuReleaseMs: number }).terminalGpuReleaseMs = 400
    })
    const frames = recordFrames(page)
    await open(page)
    const root = page.locator(`[data-pane-id="${pane.id}"] .terminal-root`)
    await root.locator('.xterm').waitFor()
    expect(await root.getAttribute('data-renderer')).toBe('webgl')
    expect(await liveContexts(page)).toBe(1)
    await prompted(frames)
    const sockets = () => new Set(frames.filter((f) => f.url.includes(`/panes/${pane.id}/terminal`)).map((f) => f.url)).size

    // Thread mode: the code view's terminals leave the screen.
    await press(page, '⌘2')
    await expect.poll(() => liveContexts(page)).toBe(0)
    // Past the moment a terminal that left the screen is let go.
    await timersOf(page, RELEASE_MS)
    await press(page, '⌘1')
    await root.locator('.xterm').waitFor()
    await expect.poll(() => root.getAttribute('data-renderer')).toBe('webgl')
    expect(await liveContexts(page)).toBe(1)
    await page.locator(`[data-pane-id="${pane.id}"] .xterm-helper-textarea`).focus()
    await page.keyboard.type('echo back$((40+2))')
    await page.keyboard.press('Enter')
    await expect.poll(() => frames.some((f) => f.direction === 'received' && f.payload.includes('back42'))).toBe(true)
    expect(sockets()).toBe(1)
  })
})

describe('closed terminal with WebGL', () => {
  it('gives back its WebGL context when its pane closes', async () => {
    const pane = await shellPane()
    const { context, page } = await s.context()
    // Keeps every WebGL context the page makes.
    await context.addInitScript(() => {
      const made: WebGL2RenderingContext[] = []
      ;(window as unknown as { __gl: WebGL2RenderingContext[] }).__gl = made
      const getContext = HTMLCanvasElement.prototype.getContext
      HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, type: string, ...rest: unknown[]) {
        const gl = (getContext as (...a: unknown[]) => unknown).call(this, type, ...rest)
        if (type === 'webgl2' && gl && !made.includes(gl as WebGL2RenderingContext)) made.push(gl as WebGL2RenderingContext)
        return gl
      } as typeof getContext
    })
    await open(page)
    const root = page.locator(`[data-pane-id="${pane.id}"] .terminal-root`)
    await root.locator('.xterm').waitFor()
    expect(await root.getAttribute('data-renderer')).toBe('webgl')
    const lost = () => page.evaluate(() => (window as unknown as { __gl: WebGL2RenderingContext[] }).__gl.map((gl) => gl.isContextLost()))
    expect(await lost()).toEqual([false])
    await api.deletePane(pane.id)
    await page.locator(`[data-pane-id="${pane.id}"]`).waitFor({ state: 'detached' })
    await expect.poll(lost).toEqual([true])
  })
})
