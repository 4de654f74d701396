import { join } from 'node:path'
import { describe, it } from 'vitest'
import { API, PAGE_ORIGIN, api, fillMissingLists, makeRepo, open, recordFrames, suite } from '../../web/e2e/harness'
import { serveBare, type Page } from './support'

// 50 MB printed by a shell pane: from Enter until the last byte is written into the terminal
// widget, against the same command's output read on the pane's terminal socket by a bare page
// without the widget, in one run. Also says which renderer drew and whether the server sent its
// "fell behind" notice. A figure, never a pass or fail.
// Run: cd web && flock /tmp/port8787.lock npx vitest run --project bench-web terminal

// The widget's rows are read from the page, so the terminal draws with its DOM renderer.
const s = suite()
const BYTES = 50_000_000
// Prints BYTES bytes in lines of 100, then a marker that is not in the command line as typed.
const COMMAND = `yes ${'x'.repeat(99)} | head -c ${BYTES}; echo END$((40+2))`
const MARKER = 'END42'
const BEHIND = 'fell behind'

// Milliseconds from Enter until the marker (or the "fell behind" notice) is on the pane's screen.
async function widgetRun(page: Page, paneId: string): Promise<{ ms: number; text: string }> {
  await page.evaluate(
    ([id, marker, behind]) => {
      const w = window as unknown as { __done: Promise<{ at: number; text: string }> }
      w.__done = new Promise((resolve) => {
        const rows = document.querySelector(`[data-pane-id="${id}"] .terminal-root`)!
        const check = () => {
          const text = rows.textContent ?? ''
          const hit = [marker, behind].find((m) => text.includes(m as string))
          if (hit) {
            observer.disconnect()
            resolve({ at: performance.now(), text: hit as string })
          }
        }
        const observer = new MutationObserver(check)
        observer.observe(rows, { childList: true, subtree: true, characterData: true })
      })
    },
    [paneId, MARKER, BEHIND] as const,
  )
  const t0 = await page.evaluate(() => performance.now())
  await page.keyboard.press('Enter')
  const done = await page.evaluate(() => (window as unknown as { __done: Promise<{ at: number; text: string }> }).__done)
  return { ms: done.at - t0, text: done.text }
}

// The same command on a bare socket of another shell pane, read without a widget.
function socketRun(page: Page, paneId: string): Promise<{ ms: number; bytes: number; text: string }> {
  return page.evaluate(
    ([url, command, marker, behind]) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(url as string)
        let t0 = 0
        let bytes = 0
        let started = false
        ws.onopen = () => ws.send(JSON.stringify({ t: 'r', cols: 120, rows: 40 }))
        ws.onerror = () => reject(new Error('socket failed'))
        ws.onmessage = (e) => {
          const frame = JSON.parse(e.data as string) as { t: string; d?: string; message?: string }
          if (frame.t === 'e') {
            if (frame.message?.includes(behind as string)) resolve({ ms: performance.now() - t0, bytes, text: behind as string })
            return
          }
          if (frame.t !== 'o') return
          if (!started) {
            // The first output is the prompt: type the command now.
            started = true
            setTimeout(() => {
              t0 = performance.now()
              ws.send(JSON.stringify({ t: 'i', d: `${command}\r` }))
            }, 300)
            return
          }
          bytes += frame.d!.length
          if (frame.d!.includes(marker as string)) {
            resolve({ ms: performance.now() - t0, bytes, text: marker as string })
            ws.close()
          }
        }
      }),
    [`${API.replace(/^http/, 'ws')}/panes/${paneId}/terminal`, COMMAND, MARKER, BEHIND] as const,
  )
}

describe('50 MB printed by a shell pane', () => {
  it('into the terminal widget, against a bare socket reader', async () => {
    const path = makeRepo(join(s.server.home, 'out'))
    const ws = await api.createWorkspace({ name: 'out', path })
    const { pane: bare } = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const { pane } = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const { context, page } = await s.context()
    await fillMissingLists(context)
    const frames = recordFrames(page)
    await open(page)
    const root = page.locator(`[data-pane-id="${pane.id}"] .terminal-root`)
    await root.locator('.xterm').waitFor()
    await page.waitForTimeout(500)
    const renderer = await root.getAttribute('data-renderer')
    await page.keyboard.type(COMMAND)
    const widget = await widgetRun(page, pane.id)
    const behind = frames.some((f) => f.direction === 'received' && f.payload.includes(BEHIND))

    const { page: plain } = await s.context()
    await serveBare(plain, { 'index.html': Buffer.from('<!doctype html><title>Bare socket</title>') })
    await plain.goto(`${PAGE_ORIGIN}/bare/index.html`)
    const socket = await socketRun(plain, bare.id)

    const line = (name: string, ms: number, end: string) => `  ${name.padEnd(28)} ${(ms / 1000).toFixed(2)} s (${end})`
    console.log(
      [
        `50 MB printed by a shell pane (${renderer} renderer)`,
        line('terminal pane (widget)', widget.ms, widget.text),
        line('bare socket reader', socket.ms, `${socket.text}, ${(socket.bytes / 1e6).toFixed(1)} MB read`),
        `  ratio widget / bare          ${(widget.ms / socket.ms).toFixed(2)}`,
        `  "fell behind" notice         ${behind || widget.text === BEHIND ? 'came' : 'did not come'}`,
      ].join('\n'),
    )
  })
})
