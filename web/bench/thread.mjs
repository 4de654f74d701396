// Opens a thread of 10,000 messages and one of 100 in the built page, in Debian's chromium, and
// scrolls each from its end to its start in fixed steps. The page's files are answered in the
// browser; its API is a stub HTTP server in a process of its own on 127.0.0.1:8787 (run the bench
// in a network namespace of its own), pinned to other cores, that answers generated records and
// keeps each thread stream open after its snapshot (every message, then the status), as the real
// server does. Per run and thread: the time from the click on the thread to the first paint of its
// list with the newest message shown, beside the time the thread's first list request (its newest
// messages) took from its start until its last byte reached the browser (its resource timing;
// reading and decoding the answer come after); the time until every message can be reached (once
// the newest are drawn, the page loads the whole list: the first message drawn at the top of the
// list); and the frame rate while scrolling beside the display's own
// frame rate (animation frames of the same page at rest, measured just before). Three runs; each
// figure as min / median / max, the 10,000-message open time beside the 100-message one. The
// browser and its driver are pinned to the cores of BENCH_CORES (default 2-5), the stub server to
// those of STUB_CORES (default 6-7), with taskset.
//
//   npm run build && unshare -n sh -c 'ip link set lo up && node bench/thread.mjs [--steps 200] [--step-px 600] [--runs 3] [--profile]'
//
// --profile prints where the page's own time went while opening each thread.

import { spawn, spawnSync } from 'node:child_process'
import { createServer } from 'node:http'
import { readFileSync, statSync } from 'node:fs'
import { extname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const WEB = resolve(fileURLToPath(import.meta.url), '../..')
const DIST = resolve(WEB, 'dist')
const ORIGIN = 'http://vantrel.localhost'
const API = 'http://127.0.0.1:8787'
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium'

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const STEPS = arg('steps', 200)
const STEP_PX = arg('step-px', 600)
const RUNS = arg('runs', 3)
const CORES = process.env.BENCH_CORES ?? '2-5'
const STUB_CORES = process.env.STUB_CORES ?? '6-7'
const SERVE = process.argv.includes('--serve')

if (!SERVE && !process.env.THREAD_BENCH_PINNED) {
  const run = spawnSync('taskset', ['-c', CORES, process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, THREAD_BENCH_PINNED: CORES },
  })
  process.exit(run.status ?? 1)
}

const T0 = '2026-01-01T00:00:00.000Z'
const ROOT = '/home/u/bench'
const workspace = { id: 'w1', name: 'bench', path: ROOT, pinned: false, createdAt: T0 }
const thread = (id, title) => ({
  id, workspaceId: 'w1', title, status: 'done', engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build', createdAt: T0, updatedAt: T0,
})
const engines = [
  {
    id: 'claude', name: 'Claude Code', models: [{ id: 'sonnet', name: 'Sonnet' }], defaultModel: 'sonnet',
    efforts: ['low', 'medium', 'high', 'xhigh', 'max'], installed: true, auth: null, installCommand: null, loginCommand: null, version: 'bench',
  },
]

// Message i of a generated thread: users ask, the agent answers with tools, file changes, prose,
// lists and code fences, in a fixed rotation.
function message(threadId, i) {
  const base = { id: `${threadId}-m${i}`, threadId, createdAt: T0 }
  if (i % 2 === 0) return { ...base, role: 'user', parts: [{ type: 'text', text: `Question ${i}: why does step ${i} fail?` }], attachments: i % 6 === 0 ? [`${ROOT}/src/f${i}.ts`] : [] }
  const parts = [
    { type: 'tool', id: `t${i}a`, name: 'Read', input: `${ROOT}/src/f${i}.ts`, state: 'done', output: 'line\n'.repeat(20) },
    { type: 'tool', id: `t${i}b`, name: 'Bash', input: 'npm test', state: i % 10 === 1 ? 'error' : 'done', output: 'ok' },
  ]
  if (i % 3 === 0) parts.push({ type: 'file_change', path: `${ROOT}/src/f${i}.ts`, added: i % 17, removed: i % 5 })
  let text = `Step ${i} reads **the file** and runs \`npm test\`.\n\n`
  if (i % 4 === 1) text += '* first point\n* second point\n* third point\n\n'
  if (i % 5 === 1) text += '```ts\n' + Array.from({ length: 8 }, (_, k) => `const v${k} = ${k} * ${i}`).join('\n') + '\n```\n\n'
  text += 'The change keeps the old behaviour for every caller that passes a value.'
  parts.push({ type: 'text', text })
  return { ...base, role: 'assistant', parts }
}

const fixtures = { big: 10_000, small: 100 }
const answers = {
  '/me': { id: 'u', name: 'Bench', email: 'bench@vantrel.localhost' },
  '/usage': { percent: 0, byEngine: [], daily: [], resetsAt: T0, window: '5 hour' },
  '/engines': engines,
  '/workspaces': [workspace],
  '/threads': [thread('big', 'Ten thousand messages'), thread('small', 'One hundred messages')],
}
for (const [id, n] of Object.entries(fixtures)) {
  answers[`/threads/${id}/messages`] = Array.from({ length: n }, (_, i) => message(id, i))
}
const bodies = Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, JSON.stringify(v)]))
// Each thread stream's snapshot: every stored message, then the thread's status.
const snapshots = Object.fromEntries(
  Object.keys(fixtures).map((id) => [
    `/threads/${id}/stream`,
    [...answers[`/threads/${id}/messages`].map((message) => ({ type: 'message', threadId: id, message })), { type: 'status', threadId: id, status: 'done' }]
      .map((e) => `data: ${JSON.stringify(e)}\n\n`)
      .join(''),
  ]),
)

// The newest `last` messages of a list answer, as the server answers "?last=".
const tails = new Map()
function tailBody(path, last) {
  const key = `${path}?${last}`
  if (!tails.has(key)) tails.set(key, JSON.stringify(Array.isArray(answers[path]) ? answers[path].slice(-last) : []))
  return tails.get(key)
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' }
function serve(pathname) {
  let file = resolve(DIST, '.' + pathname)
  try {
    if (!statSync(file).isFile()) throw new Error()
  } catch {
    file = resolve(DIST, 'index.html')
  }
  return { status: 200, contentType: TYPES[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) }
}

const PROFILE = process.argv.includes('--profile')

// The functions that took most of an open, by their own sampled time.
function printProfile(count, profile) {
  const self = new Map()
  const byId = new Map(profile.nodes.map((n) => [n.id, n]))
  const dt = profile.timeDeltas
  for (let i = 0; i < profile.samples.length; i++) {
    const f = byId.get(profile.samples[i]).callFrame
    const key = `${f.functionName || '(anonymous)'} ${f.url.replace(/.*\//, '')}:${f.lineNumber + 1}:${f.columnNumber + 1}`
    self.set(key, (self.get(key) ?? 0) + (dt[i + 1] ?? 0) / 1000)
  }
  console.log(`open of ${count} messages, own time by function (ms):`)
  for (const [key, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`${ms.toFixed(1).padStart(9)}  ${key}`)
}

const CORS = { 'access-control-allow-origin': ORIGIN, 'access-control-allow-credentials': 'true' }

// The stub API: JSON answers from the fixture (or empty lists), streams that send their snapshot
// and stay open.
function stub() {
  const server = createServer((req, res) => {
    const path = new URL(req.url, API).pathname
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...CORS, 'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE', 'access-control-allow-headers': 'content-type' })
      return res.end()
    }
    if (path.endsWith('/stream')) {
      res.writeHead(200, { ...CORS, 'content-type': 'text/event-stream', 'cache-control': 'no-store' })
      res.write(snapshots[path] ?? '')
      return
    }
    res.writeHead(200, { ...CORS, 'content-type': 'application/json' })
    const last = new URL(req.url, API).searchParams.get('last')
    res.end(last === null ? (bodies[path] ?? '[]') : tailBody(path, Number(last)))
  })
  server.on('error', (e) => {
    console.error(`the stub API cannot listen on ${API} (${e.code}); run the bench in a network namespace of its own`)
    process.exit(1)
  })
  server.listen(8787, '127.0.0.1', () => process.stdout.write('listening\n'))
}

// The stub's own process serves until it is killed, and runs nothing below.
if (SERVE) {
  stub()
  await new Promise(() => {})
}

async function measure(browser, id) {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } })
  await context.grantPermissions(['local-network-access'], { origin: ORIGIN })
  await context.addInitScript(() => {
    localStorage.setItem('corvelane.prefs.v2', JSON.stringify({ mode: 'thread', sideOpen: false }))
    const w = window
    w.__long = []
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__long.push(e.duration)
    }).observe({ type: 'longtask', buffered: true })
  })
  // The page's files; the API goes to the stub, untouched by the browser's driver.
  await context.route(`${ORIGIN}/**`, (route) => route.fulfill(serve(new URL(route.request().url()).pathname)))
  const page = await context.newPage()
  await page.goto(ORIGIN + '/')
  const entry = page.locator('[data-recent-threads] button', { hasText: id === 'big' ? 'Ten thousand' : 'One hundred' })
  await entry.waitFor()
  await page.evaluate(() => (window.__long.length = 0))
  const cdp = PROFILE ? await context.newCDPSession(page) : undefined
  if (cdp) {
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
    await cdp.send('Profiler.start')
  }
  // The click is made in the page, so the time counts from the page's own handling of it.
  const started = await entry.evaluate((button) => {
    const now = performance.now()
    button.click()
    return now
  })
  const newest = `${id}-m${fixtures[id] - 1}`
  const firstPaint = await page.evaluate(
    (newest) =>
      new Promise((done) => {
        const check = () => {
          if (document.querySelector(`[data-message-id="${newest}"]`)) requestAnimationFrame(() => done(performance.now()))
          else requestAnimationFrame(check)
        }
        check()
      }),
    newest,
  )
  if (cdp) printProfile(fixtures[id], (await cdp.send('Profiler.stop')).profile)
  // The first list request's time (the newest messages) from its start until its last byte reached
  // the browser.
  const download = await page.evaluate(
    (path) => performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === path)?.duration ?? NaN,
    `/threads/${id}/messages`,
  )
  if (!(await page.evaluate(() => {
    const el = document.querySelector('[data-message-list]')
    return el.scrollHeight - el.scrollTop - el.clientHeight < 1
  }))) throw new Error(`the ${id} thread did not open at its end: ${await page.evaluate(() => { const el = document.querySelector("[data-message-list]"); return [el.scrollHeight, el.scrollTop, el.clientHeight, document.querySelectorAll("[data-message-id]").length] })}`)
  // The time until the whole thread is in the list: its first message drawn at the list's top
  // (the list opens with the newest messages; the whole list follows).
  const whole = await page.evaluate(
    (first) =>
      new Promise((done) => {
        const list = document.querySelector('[data-message-list]')
        const check = () => {
          if (document.querySelector(`[data-message-id="${first}"]`)) return done(performance.now())
          list.scrollTop = 0
          requestAnimationFrame(check)
        }
        check()
      }),
    `${id}-m0`,
  )
  // The display's frame interval: animation frames of the same page at rest.
  const idle = await page.evaluate(
    () =>
      new Promise((done) => {
        const times = []
        let last = 0
        const step = (now) => {
          if (last) times.push(now - last)
          last = now
          if (times.length < 120) requestAnimationFrame(step)
          else done(times)
        }
        requestAnimationFrame(step)
      }),
  )
  const openLong = await page.evaluate(() => window.__long.splice(0))
  const frames = await page.evaluate(
    ({ steps, stepPx }) =>
      new Promise((done) => {
        const list = document.querySelector('[data-message-list]')
        list.scrollTop = list.scrollHeight
        const times = []
        let last = performance.now()
        let n = 0
        const step = (now) => {
          times.push(now - last)
          last = now
          if (n++ >= steps || list.scrollTop <= 0) return done(times.slice(1))
          list.scrollTop -= stepPx
          requestAnimationFrame(step)
        }
        requestAnimationFrame((now) => {
          last = now
          requestAnimationFrame(step)
        })
      }),
    { steps: STEPS, stepPx: STEP_PX },
  )
  const scrollLong = await page.evaluate(() => window.__long.splice(0))
  await context.close()
  return { firstPaint: firstPaint - started, whole: whole - started, download, frames, idle, openLong, scrollLong }
}

const pct = (xs, p) => {
  const sorted = [...xs].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))]
}
const spread = (xs, digits = 1) => {
  const sorted = [...xs].sort((a, b) => a - b)
  return sorted.length === 0 ? 'none' : `${sorted[0].toFixed(digits)} / ${pct(sorted, 0.5).toFixed(digits)} / ${sorted.at(-1).toFixed(digits)}`
}
const sum = (xs) => xs.reduce((a, b) => a + b, 0)
const fps = (frames) => 1000 / pct(frames, 0.5)

const server = spawn('taskset', ['-c', STUB_CORES, process.execPath, fileURLToPath(import.meta.url), '--serve'], { stdio: ['ignore', 'pipe', 'inherit'] })
const listening = await new Promise((done) => {
  server.stdout.once('data', () => done(true))
  server.once('exit', () => done(false))
})
if (!listening) process.exit(1)
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] })
const runs = { small: [], big: [] }
try {
  for (let run = 0; run < RUNS; run++) {
    for (const id of ['small', 'big']) runs[id].push(await measure(browser, id))
  }
} finally {
  await browser.close()
  server.kill()
}

console.log(`thread view, ${RUNS} runs pinned to cores ${CORES}, each figure min / median / max`)
for (const id of ['small', 'big']) {
  const rs = runs[id]
  console.log(
    `${String(fixtures[id]).padStart(6)} messages: open ${spread(rs.map((r) => r.firstPaint))} ms ` +
      `(the first list request to its last byte ${spread(rs.map((r) => r.download))} ms, the open less that ${spread(rs.map((r) => r.firstPaint - r.download))} ms), ` +
      `every message reachable at the top ${spread(rs.map((r) => r.whole))} ms; ` +
      `scroll ${spread(rs.map((r) => fps(r.frames)))} fps beside the display's ${spread(rs.map((r) => fps(r.idle)))} fps ` +
      `(scroll frame p95 ${spread(rs.map((r) => pct(r.frames, 0.95)))} ms, worst ${spread(rs.map((r) => Math.max(...r.frames)))} ms); ` +
      `long tasks opening ${spread(rs.map((r) => sum(r.openLong)), 0)} ms, scrolling ${spread(rs.map((r) => sum(r.scrollLong)), 0)} ms`,
  )
}
const ratios = runs.big.map((r, i) => r.firstPaint / runs.small[i].firstPaint)
console.log(`open time of 10,000 messages over 100: ${spread(ratios, 2)} (goal: at most 2)`)
