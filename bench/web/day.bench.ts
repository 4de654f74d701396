import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import type { CDPSession } from 'playwright-core'
import { describe, it } from 'vitest'
import type { Message } from '../../web/src/types'
import { API, PAGE_ORIGIN, api, makeRepo, open, press, suite, writeFiles } from '../../web/e2e/harness'
import type { Page } from './support'

// A day of use compressed: 20 shell panes opened and closed (every fourth tab closed whole), 1 GB
// of terminal output among them, 10 files edited and saved, a 2,000-message thread read from end to
// start. Prints the web process's size after start (the anchor) and at the end, after a full
// garbage collection each time, and what is left alive of the closed panes and files: terminal
// widgets, editor views, WebGL contexts, and the listeners on the window and the document (after
// the first pane, file and thread, when every module of the walk has loaded, and at the end).
// Three runs; min/median/max. A figure, never a pass or fail.
// Run: cd web && flock /tmp/port8787.lock npx vitest run --project bench-web day
// DAY_BYTES sets the terminal output of the whole walk (bytes), BENCH_RUNS the runs.

const s = suite({ webgl: true })
const RUNS = Number(process.env.BENCH_RUNS ?? 3)
const PANES = Number(process.env.DAY_PANES ?? 20)
const PER_TAB = 4
const BYTES = Number(process.env.DAY_BYTES ?? 1_000_000_000)
const MESSAGES = 2000
const MARKER = 'END42'
// Progress on standard error with DAY_TRACE set.
const trace = (text: string) => {
  if (process.env.DAY_TRACE) process.stderr.write(`${new Date().toISOString().slice(11, 19)} ${text}\n`)
}

// The files edited, one or two per language mode, and the markdown file opened on its preview.
const FILES: Record<string, string> = {
  'app.ts': 'export const a = 1\n',
  'view.tsx': 'export const V = () => <div>v</div>\n',
  'tool.js': 'module.exports = 1\n',
  'data.json': '{ "a": 1 }\n',
  'style.css': 'body { margin: 0 }\n',
  'page.html': '<p>page</p>\n',
  'lib.rs': 'fn main() {}\n',
  'run.py': 'print(1)\n',
  'notes.md': '# Notes\n\nSome `code`.\n\n```ts\nconst x = 1\n```\n',
  'plain.txt': 'plain\n',
}

// Installed before the page's scripts: counts the terminal widgets, editor views and WebGL
// contexts made, keeps each one's element weakly and counts those the collector has taken; sums
// the terminal output the page receives, and counts the frames that end a command's output: the
// end marker, or the server's notice to a client that fell behind.
function instrument(marker: string) {
  const w = window as unknown as Record<string, unknown>
  const made = { xterm: 0, editor: 0, webgl: 0 }
  const freed = { xterm: 0, editor: 0, webgl: 0 }
  const lost = { webgl: 0 }
  const registry = new FinalizationRegistry<keyof typeof made>((kind) => freed[kind]++)
  const seen = new WeakSet<object>()
  const note = (kind: keyof typeof made, target: object) => {
    if (seen.has(target)) return
    seen.add(target)
    made[kind]++
    registry.register(target, kind)
  }
  const scan = (node: Node) => {
    if (!(node instanceof Element)) return
    for (const el of [node, ...node.querySelectorAll('.xterm, .cm-editor')]) {
      if (el.classList.contains('xterm')) note('xterm', el)
      else if (el.classList.contains('cm-editor')) note('editor', el)
    }
  }
  new MutationObserver((records) => {
    for (const r of records) r.addedNodes.forEach(scan)
  }).observe(document, { childList: true, subtree: true })
  const getContext = HTMLCanvasElement.prototype.getContext
  HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, type: string, ...rest: unknown[]) {
    const context = (getContext as (...a: unknown[]) => unknown).call(this, type, ...rest)
    if (context && /^(webgl|webgl2|experimental-webgl)$/.test(type) && !seen.has(this)) {
      note('webgl', this)
      this.addEventListener('webglcontextlost', () => lost.webgl++)
    }
    return context
  } as typeof getContext
  const output = { bytes: 0, markers: 0, behind: 0 }
  const Socket = window.WebSocket
  window.WebSocket = class extends Socket {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols)
      if (!/\/terminal$/.test(String(url))) return
      this.addEventListener('message', (e: MessageEvent) => {
        if (typeof e.data !== 'string') return
        output.bytes += e.data.length
        // The server's notice to a client that fell behind ends that client's stream.
        if (e.data.includes(marker)) output.markers++
        else if (e.data.includes('fell behind')) {
          output.markers++
          output.behind++
        }
      })
    }
  }
  w.__day = { made, freed, lost, output }
}

interface Counts {
  made: { xterm: number; editor: number; webgl: number }
  freed: { xterm: number; editor: number; webgl: number }
  lost: { webgl: number }
  output: { bytes: number; markers: number; behind: number }
}

// RSS in KiB of the largest process of `type` (renderer, gpu-process) among the descendants of
// this process.
function processRss(type: string): number {
  const parents = new Map<number, number>()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]))
    } catch {
      // Gone.
    }
  }
  const ours = (pid: number) => {
    for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === process.pid) return true
    return false
  }
  let best = 0
  for (const pid of parents.keys()) {
    if (!ours(pid)) continue
    try {
      // Chromium writes its arguments back joined by spaces.
      if (!new RegExp(`--type=${type}(\\s|\\0|$)`).test(readFileSync(`/proc/${pid}/cmdline`, 'utf8'))) continue
      const rss = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
      best = Math.max(best, Number(rss?.[1] ?? 0))
    } catch {
      // Gone.
    }
  }
  return best
}

// Listeners on the window and on the document, by target, type and script place.
async function listeners(cdp: CDPSession): Promise<string[]> {
  const out: string[] = []
  for (const expression of ['window', 'document']) {
    const { result } = await cdp.send('Runtime.evaluate', { expression })
    const answer = await cdp.send('DOMDebugger.getEventListeners', { objectId: result.objectId! })
    for (const l of answer.listeners) {
      const code = process.env.DAY_TRACE ? ` ${(l.handler?.description ?? '').replace(/\s+/g, ' ').slice(0, 100)}` : ''
      out.push(`${expression} ${l.type} ${l.scriptId}:${l.lineNumber}:${l.columnNumber}${code}`)
    }
    await cdp.send('Runtime.releaseObject', { objectId: result.objectId! })
  }
  return out.sort()
}

interface Snapshot {
  rss: number
  // The GPU process, which holds the WebGL contexts' buffers.
  gpu: number
  heap: number
  listeners: string[]
  made: { xterm: number; editor: number; webgl: number }
  alive: { xterm: number; editor: number; webgl: number }
  shown: { xterm: number; editor: number; webgl: number }
}

// After a full collection, and a turn for the finalizers.
async function snapshot(page: Page, cdp: CDPSession): Promise<Snapshot> {
  for (let i = 0; i < 3; i++) {
    await cdp.send('HeapProfiler.collectGarbage')
    await page.waitForTimeout(300)
  }
  const c = (await page.evaluate(() => (window as unknown as { __day: Counts }).__day)) as Counts
  const shown = await page.evaluate(() => ({
    xterm: document.querySelectorAll('.xterm').length,
    editor: document.querySelectorAll('.cm-editor').length,
    webgl: [...document.querySelectorAll('.terminal-root')].filter((r) => (r as HTMLElement).dataset.renderer === 'webgl').length,
  }))
  const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize
  return {
    rss: processRss('renderer'),
    gpu: processRss('gpu-process'),
    heap,
    listeners: await listeners(cdp),
    made: c.made,
    alive: {
      xterm: c.made.xterm - c.freed.xterm,
      editor: c.made.editor - c.freed.editor,
      webgl: c.made.webgl - Math.max(c.freed.webgl, c.lost.webgl),
    },
    shown,
  }
}

// Generated messages of the read thread: a question, then an answer with tools, prose and code.
function messages(threadId: string, root: string): Message[] {
  const at = '2026-01-01T00:00:00.000Z'
  return Array.from({ length: MESSAGES }, (_, i) => {
    const base = { id: `${threadId}-m${i}`, threadId, createdAt: at }
    if (i % 2 === 0) return { ...base, role: 'user', parts: [{ type: 'text', text: `Question ${i}: why does step ${i} fail?` }], attachments: [] }
    return {
      ...base,
      role: 'assistant',
      parts: [
        { type: 'tool', id: `t${i}`, name: 'Read', input: `${root}/src/f${i}.ts`, state: 'done', output: 'line\n'.repeat(20) },
        { type: 'text', text: `Step ${i} reads **the file**.\n\n\`\`\`ts\nconst v = ${i}\n\`\`\`\n\nThe change keeps the old behaviour.` },
      ],
    }
  }) as unknown as Message[]
}

// Types `command` into the focused terminal of `paneId` and waits until the page has received the
// end marker printed after its output, and the page is idle again.
async function print(page: Page, paneId: string, bytes: number): Promise<void> {
  const before = await page.evaluate(() => (window as unknown as { __day: Counts }).__day.output.markers)
  await page.waitForTimeout(1500)
  await page.locator(`[data-pane-id="${paneId}"] .xterm`).last().click()
  await page.keyboard.type(`yes ${'x'.repeat(99)} | head -c ${bytes}; echo END$((40+2))`)
  await page.keyboard.press('Enter')
  await page.waitForFunction((n) => (window as unknown as { __day: Counts }).__day.output.markers > n, before, { timeout: 600_000, polling: 500 })
  await page.evaluate(() => new Promise((r) => requestIdleCallback(r, { timeout: 10_000 })))
}

const fmt = (xs: number[], unit: string, scale = 1, digits = 1) => {
  const v = [...xs].sort((a, b) => a - b).map((x) => (x / scale).toFixed(digits))
  return `min ${v[0]} ${unit}, median ${v[Math.floor(v.length / 2)]} ${unit}, max ${v[v.length - 1]} ${unit}`
}

async function walk(run: number): Promise<{ start: Snapshot; warm: Snapshot; end: Snapshot; output: number; behind: number }> {
  const root = makeRepo(join(s.server.home, 'projects', `day${run}`), `day${run}`)
  writeFiles(root, FILES)
  const workspace = await api.createWorkspace({ name: `day${run}`, path: root })
  const thread = await api.createThread({ workspaceId: workspace.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
  const read = JSON.stringify(messages(thread.id, root))

  const { context, page } = await s.context({ prefs: { sideOpen: true, sideTab: 'files', mode: 'code' } })
  await context.addInitScript(instrument, MARKER)
  await context.route(`${API}/threads/${thread.id}/messages`, (route) =>
    route.request().method() === 'GET'
      ? route.fulfill({ status: 200, headers: { 'content-type': 'application/json', 'access-control-allow-origin': PAGE_ORIGIN, 'access-control-allow-credentials': 'true' }, body: read })
      : route.continue(),
  )
  await open(page)
  await page.locator('button[data-path]').first().waitFor()
  const cdp = await context.newCDPSession(page)
  const scripts = new Map<string, string>()
  if (process.env.DAY_TRACE) {
    cdp.on('Debugger.scriptParsed', (e) => scripts.set(e.scriptId, e.url.replace(/.*\//, '')))
    await cdp.send('Debugger.enable')
  }
  await page.waitForTimeout(2000)
  const start = await snapshot(page, cdp)
  trace(`started: ${JSON.stringify(start)}`)

  // Panes in tabs of PER_TAB; the last pane of a tab closes the tab, the others close alone.
  let tabId: string | undefined
  let warm = start
  for (let i = 0; i < PANES; i++) {
    if (i % PER_TAB === 0) {
      tabId = (await api.createTab({ workspaceId: workspace.id, title: `t${i}` })).id
      await page.locator(`[data-tab-id="${tabId}"]`).first().click()
    }
    const { pane } = await api.createPane({ workspaceId: workspace.id, kind: 'shell', tabId })
    trace(`pane ${i}`)
    await page.locator(`[data-pane-id="${pane.id}"] .xterm`).last().waitFor()
    await print(page, pane.id, Math.floor(BYTES / PANES))
    // Between panes: a file edited and saved, the first time on the markdown preview.
    const path = Object.keys(FILES)[i % Object.keys(FILES).length]!
    trace(`pane ${i}: output read`)
    if (i < Object.keys(FILES).length) await edit(page, path)
    trace(`pane ${i}: file edited`)
    if (i % PER_TAB === PER_TAB - 1) await api.deleteTab(tabId!)
    else await api.deletePane(pane.id)
    await page.locator(`[data-pane-id="${pane.id}"]`).waitFor({ state: 'detached' })
    if (i === 0) {
      await readThread(page, thread.id)
      // Every view of the walk has been shown once: what grows from here on is left behind.
      warm = await snapshot(page, cdp)
      trace(`warm: ${JSON.stringify(warm)}`)
    }
  }
  await page.waitForTimeout(2000)
  const end = await snapshot(page, cdp)
  trace(`ended: ${JSON.stringify(end)}`)
  const left = [...warm.listeners]
  const added = end.listeners.filter((l) => {
    const at = left.indexOf(l)
    if (at < 0) return true
    left.splice(at, 1)
    return false
  })
  trace(`listeners added:\n  ${added.map((l) => l.replace(/ (\d+):/, (_m, id: string) => ` ${scripts.get(id) ?? id}:`)).join('\n  ')}`)
  const { bytes: output, behind } = await page.evaluate(() => (window as unknown as { __day: Counts }).__day.output)
  await context.close()
  // The next run's page starts on its own workspace.
  await api.deleteWorkspace(workspace.id)
  return { start, warm, end, output, behind }
}

// Opens `path` in the side panel's file view, edits it, saves it, and goes back to the files.
async function edit(page: Page, path: string): Promise<void> {
  await page.locator(`button[data-path="${path}"]`).click()
  if (path.endsWith('.md')) {
    await page.locator('[aria-label="Edit the text"], [title="Edit the text"]').first().click()
  }
  const content = page.locator('.cm-content')
  await content.waitFor()
  await content.click()
  await page.keyboard.press('End')
  await page.keyboard.type(' // edited')
  await page.keyboard.press('Control+s')
  await page.getByText(`Saved ${path.split('/').pop()}`).first().waitFor()
  await page.locator('[aria-label="Back to files"], [title="Back to files"]').first().click()
  await page.locator('.cm-editor').waitFor({ state: 'detached' })
}

// Opens the thread in the thread view, scrolls its list from the end to the start, and goes back.
async function readThread(page: Page, threadId: string): Promise<void> {
  await press(page, '⌘2')
  await page.locator(`[data-thread-row="${threadId}"]`).click()
  await page.locator('[data-message-id]').first().waitFor()
  await page.evaluate(async () => {
    const list = document.querySelector('[data-message-list]')!
    list.scrollTop = list.scrollHeight
    while (list.scrollTop > 0) {
      list.scrollTop -= 2000
      await new Promise((r) => requestAnimationFrame(r))
    }
  })
  await press(page, '⌘1')
  await page.locator('[data-message-list]').waitFor({ state: 'detached' })
}

describe('a day of use', () => {
  it(`${PANES} panes, ${BYTES / 1e9} GB of output, 10 files, a ${MESSAGES}-message thread`, { timeout: 6 * 3600_000 }, async () => {
    const runs: Awaited<ReturnType<typeof walk>>[] = []
    for (let i = 0; i < RUNS; i++) runs.push(await walk(i))
    const mib = 1024
    console.log(`web process (renderer) RSS after start: ${fmt(runs.map((r) => r.start.rss), 'MiB', mib)}`)
    console.log(`web process (renderer) RSS at the end:  ${fmt(runs.map((r) => r.end.rss), 'MiB', mib)}`)
    console.log(`ratio end / start:                      ${fmt(runs.map((r) => r.end.rss / r.start.rss), '×', 1, 2)}`)
    console.log(`GPU process RSS after start: ${fmt(runs.map((r) => r.start.gpu), 'MiB', mib)}; at the end: ${fmt(runs.map((r) => r.end.gpu), 'MiB', mib)}`)
    console.log(`JS heap after start: ${fmt(runs.map((r) => r.start.heap), 'MiB', 1024 * 1024)}; at the end: ${fmt(runs.map((r) => r.end.heap), 'MiB', 1024 * 1024)}`)
    console.log(`terminal output received: ${fmt(runs.map((r) => r.output), 'MB', 1e6)}; panes that fell behind: ${runs.map((r) => r.behind).join(', ')}`)
    for (const [i, r] of runs.entries()) {
      console.log(
        `run ${i + 1}: alive at the end (on screen): terminals ${r.end.alive.xterm} (${r.end.shown.xterm}), editors ${r.end.alive.editor} (${r.end.shown.editor}), ` +
          `WebGL contexts ${r.end.alive.webgl} (${r.end.shown.webgl}), of ${r.end.made.xterm}, ${r.end.made.editor} and ${r.end.made.webgl} made; ` +
          `listeners on window and document ${r.start.listeners.length} after start, ${r.warm.listeners.length} after the first pane, file and thread, ${r.end.listeners.length} at the end`,
      )
    }
  })
})
