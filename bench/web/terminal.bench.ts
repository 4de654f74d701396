import { spawn } from 'node:child_process'
import { createServer } from 'node:http'
import type { AddressInfo } from 'node:net'
import { join } from 'node:path'
import { describe, it } from 'vitest'
import { API, PAGE_ORIGIN, api, makeRepo, open, recordFrames, suite } from '../../web/e2e/harness'
import { buildBareTerminal } from '../../web/bench/pages'
import { RUNS, serveBare, type Page } from './support'
import { launchCdp } from './cdp'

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
    const { page } = await s.context()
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

// Until the last line is on screen, for two commands typed into a shell pane: from Enter until the
// marker printed after the output is on the pane's screen. Anchors in the same run: the command in
// a bare pseudo-terminal (script(1)) read to its end without a widget, and the same output streamed
// from a bare pseudo-terminal into a bare page holding only the widget with the pane's options and
// size, and the same widget fed by another shell pane's terminal socket, which parts the time the
// page's own code adds from the time the socket's path adds. RUNS runs each, alternating;
// min/median/max. Pin the run (server, browser and anchors) to the same cores, for example:
//   cd web && flock /tmp/port8787.lock taskset -c 2-5 npx vitest run --project bench-web terminal
// BENCH_SCALE (a fraction, 1 by default) scales both outputs, for a quicker run.
const SCALE = Number(process.env.BENCH_SCALE ?? 1)
const OUTPUTS = [`yes | head -c ${Math.round(50_000_000 * SCALE)}`, `seq 1 ${Math.round(3_000_000 * SCALE)}`]
const withMarker = (command: string) => `${command}; echo END$((40+2))`

// `command` in a bare pseudo-terminal, its output on the child's standard output.
const inPty = (command: string) => spawn('script', ['-qfec', command, '/dev/null'], { stdio: ['ignore', 'pipe', 'ignore'] })

// Milliseconds until the bare pseudo-terminal's output has been read to its end, and its bytes.
function ptyRead(command: string): Promise<{ ms: number; bytes: number }> {
  return new Promise((resolve) => {
    const t0 = performance.now()
    let bytes = 0
    const child = inPty(command)
    child.stdout.on('data', (chunk: Buffer) => (bytes += chunk.length))
    child.on('close', () => resolve({ ms: performance.now() - t0, bytes }))
  })
}

// A loopback server that answers /?c=command with the command's pseudo-terminal output, streamed.
async function ptyStreams(): Promise<{ url: string; close: () => void }> {
  const server = createServer((req, res) => {
    const command = new URL(req.url ?? '/', 'http://127.0.0.1').searchParams.get('c') ?? 'true'
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'access-control-allow-origin': '*', 'cache-control': 'no-store' })
    inPty(command).stdout.pipe(res)
  })
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done))
  return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/`, close: () => server.close() }
}

const spread = (xs: number[]) => {
  const sorted = [...xs].sort((a, b) => a - b)
  const at = (x: number) => `${(x / 1000).toFixed(2)} s`
  return `min ${at(sorted[0]!)}, median ${at(sorted[Math.floor(sorted.length / 2)]!)}, max ${at(sorted[sorted.length - 1]!)}`
}
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!

describe('until the last line is on screen', () => {
  it('in a shell pane, against a bare pseudo-terminal and the bare widget', async () => {
    const path = makeRepo(join(s.server.home, 'screen'))
    const ws = await api.createWorkspace({ name: 'screen', path })
    for (const old of await api.listPanes()) await api.deletePane(old.id)
    const { pane } = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const { page } = await s.context()
    const frames = recordFrames(page)
    await open(page)
    const root = page.locator(`[data-pane-id="${pane.id}"] .terminal-root`)
    await root.locator('.xterm').waitFor()
    await page.waitForTimeout(1000)
    const renderer = await root.getAttribute('data-renderer')
    const size = frames.filter((f) => f.direction === 'sent' && f.payload.startsWith('{"t":"r"')).map((f) => JSON.parse(f.payload) as { cols: number; rows: number }).at(-1)!

    // The shell whose terminal socket feeds the bare widget, in a workspace of its own, out of the
    // page's view.
    const other = await api.createWorkspace({ name: 'feed', path: makeRepo(join(s.server.home, 'feed')) })
    const { pane: feed } = await api.createPane({ workspaceId: other.id, kind: 'shell' })
    const feedUrl = `${API.replace(/^http/, 'ws')}/panes/${feed.id}/terminal`

    const { page: plain } = await s.context()
    await serveBare(plain, await buildBareTerminal())
    await plain.goto(`${PAGE_ORIGIN}/bare/index.html`)
    const streams = await ptyStreams()
    const lines: string[] = [`until the last line is on screen (pane ${renderer} renderer, ${size.cols}x${size.rows}; ${RUNS} runs)`]
    try {
      for (const command of OUTPUTS) {
        const full = withMarker(command)
        // The anchors' answers first: the whole output, and the marker on the bare widget's screen.
        const check = await ptyRead(full)
        if (check.bytes < 1_000_000) throw new Error(`the bare pseudo-terminal gave ${check.bytes} bytes of ${command}`)
        const pty: number[] = []
        const bare: number[] = []
        const fed: number[] = []
        const onPane: number[] = []
        let behind = 0
        let behindFed = 0
        for (let i = 0; i < RUNS; i++) {
          pty.push((await ptyRead(full)).ms)
          bare.push(
            await plain.evaluate(([url, cols, rows, marker]) =>
              (window as unknown as { __run: (...a: unknown[]) => Promise<number> }).__run(url, cols, rows, marker),
            [`${streams.url}?c=${encodeURIComponent(full)}`, size.cols, size.rows, MARKER] as const),
          )
          const socket = await plain.evaluate(([url, cols, rows, command, marker, behind]) =>
            (window as unknown as { __runSocket: (...a: unknown[]) => Promise<{ ms: number; text: string }> }).__runSocket(url, cols, rows, command, marker, behind),
          [feedUrl, size.cols, size.rows, full, MARKER, BEHIND] as const)
          fed.push(socket.ms)
          if (socket.text === BEHIND) behindFed++
          // The keys go to the pane's terminal even if the focus went elsewhere meanwhile.
          await root.locator('.xterm-helper-textarea').focus()
          await page.keyboard.type('clear')
          await page.keyboard.press('Enter')
          await page.waitForFunction(
            ([id, marker]) => !document.querySelector(`[data-pane-id="${id}"] .terminal-root`)?.textContent?.includes(marker),
            [pane.id, MARKER] as const,
          )
          await page.keyboard.type(full)
          const run = await widgetRun(page, pane.id)
          onPane.push(run.ms)
          if (run.text === BEHIND) {
            // The server ended the connection: a reload connects again.
            behind++
            await page.reload()
            await root.locator('.xterm').waitFor()
            await page.waitForTimeout(1000)
          }
        }
        lines.push(
          `  ${command}`,
          `    shell pane                   ${spread(onPane)}${behind ? ` (${behind} of ${RUNS} ended at the "fell behind" notice)` : ''}`,
          `    bare widget (pty stream)     ${spread(bare)}`,
          `    bare widget (pane socket)    ${spread(fed)}${behindFed ? ` (${behindFed} of ${RUNS} ended at the "fell behind" notice)` : ''}`,
          `    bare pty read                ${spread(pty)} (${(check.bytes / 1e6).toFixed(1)} MB)`,
          `    ratio of medians: pane / bare widget ${(median(onPane) / median(bare)).toFixed(2)}, pane / bare pty ${(median(onPane) / median(pty)).toFixed(2)}, ` +
            `pane / socket-fed bare widget ${(median(onPane) / median(fed)).toFixed(2)}`,
        )
      }
    } finally {
      streams.close()
    }
    const sizes = frames.filter((f) => f.direction === 'sent' && f.payload.startsWith('{"t":"r"')).map((f) => f.payload)
    if (sizes.at(-1) !== JSON.stringify({ t: 'r', cols: size.cols, rows: size.rows })) lines.push(`  the pane was resized meanwhile: ${sizes.at(-1)}`)
    console.log(lines.join('\n'))
    // Each run of both outputs, with its anchors, takes minutes on a shared machine.
  }, RUNS * 600_000)
})

// The same two commands in a shell pane of a browser driven without a driver's network recording
// (see cdp.ts), beside the bare pseudo-terminal read in the same run: what a webview of the program
// shows, without the per-byte copies a general driver makes the page hand its inspector.
describe('until the last line is on screen, without a driver recording the network', () => {
  it('in a shell pane, against a bare pseudo-terminal', async () => {
    for (const old of await api.listPanes()) await api.deletePane(old.id)
    for (const old of await api.listWorkspaces()) await api.deleteWorkspace(old.id)
    const ws = await api.createWorkspace({ name: 'direct', path: makeRepo(join(s.server.home, 'direct')) })
    const { pane } = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const browser = await launchCdp()
    try {
      const page = await browser.open(1600, 1000)
      const ready = () =>
        page.evaluate((id) => {
          const rows = document.querySelector(`[data-pane-id="${id}"] .xterm-rows`)
          return /[$#][\s\u00a0]/.test(rows?.textContent ?? '') && document.activeElement?.classList.contains('xterm-helper-textarea') === true
        }, pane.id)
      for (let i = 0; i < 200 && !(await ready()); i++) await new Promise((r) => setTimeout(r, 50))
      if (!(await ready())) throw new Error(`the pane did not show its prompt with the focus: ${await page.evaluate((id) => [document.activeElement?.className, document.querySelector(`[data-pane-id="${id}"] .terminal-root`)?.textContent?.slice(0, 200), document.body.innerText.slice(0, 300)].join(' | '), pane.id)}`)
      const renderer = await page.evaluate((id) => document.querySelector(`[data-pane-id="${id}"] .terminal-root`)?.getAttribute('data-renderer'), pane.id)
      const lines: string[] = [`until the last line is on screen, the browser driven without network recording (pane ${renderer} renderer; ${RUNS} runs)`]
      for (const command of OUTPUTS) {
        const full = withMarker(command)
        const check = await ptyRead(full)
        if (check.bytes < 1_000_000) throw new Error(`the bare pseudo-terminal gave ${check.bytes} bytes of ${command}`)
        const pty: number[] = []
        const onPane: number[] = []
        for (let i = 0; i < RUNS; i++) {
          pty.push((await ptyRead(full)).ms)
          await page.type('clear')
          await page.enter()
          await page.evaluate(
            (id) => new Promise<void>((done) => {
              const check = () => (document.querySelector(`[data-pane-id="${id}"] .terminal-root`)?.textContent?.includes('END42') ? setTimeout(check, 20) : done())
              check()
            }),
            pane.id,
          )
          await page.type(full)
          await page.evaluate((id) => {
            const rows = document.querySelector(`[data-pane-id="${id}"] .terminal-root`)!
            ;(window as unknown as { __done: Promise<number> }).__done = new Promise<number>((resolve) => {
              const observer = new MutationObserver(() => {
                if ((rows.textContent ?? '').includes('END42')) {
                  observer.disconnect()
                  resolve(performance.now())
                }
              })
              observer.observe(rows, { childList: true, subtree: true, characterData: true })
            })
          }, pane.id)
          const t0 = await page.evaluate(() => performance.now())
          await page.enter()
          onPane.push((await page.evaluate(() => (window as unknown as { __done: Promise<number> }).__done)) - t0)
        }
        lines.push(
          `  ${command}`,
          `    shell pane                   ${spread(onPane)}`,
          `    bare pty read                ${spread(pty)} (${(check.bytes / 1e6).toFixed(1)} MB)`,
          `    ratio of medians: pane / bare pty ${(median(onPane) / median(pty)).toFixed(2)}`,
        )
      }
      console.log(lines.join('\n'))
      await page.close()
    } finally {
      await browser.close()
    }
  }, RUNS * 600_000)
})
