// Opens a thread of 10,000 messages and one of 100 in the built page, in Debian's chromium, and
// scrolls each from its end to its start in fixed steps. Every request of the page is answered
// in the browser from generated records, so no server runs. Per run and thread: the time from the
// click on the thread to the first paint of its list with the newest message shown, and the frame
// rate while scrolling beside the display's own frame rate (animation frames of the same page at
// rest, measured just before). Three runs; each figure as min / median / max, the 10,000-message
// open time beside the 100-message one. The whole run (node and the browser it starts) is pinned
// to the cores of BENCH_CORES (default 2-5) with taskset.
//
//   npm run build && node bench/thread.mjs [--steps 200] [--step-px 600] [--runs 3]

import { spawnSync } from 'node:child_process'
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

if (!process.env.THREAD_BENCH_PINNED) {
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

const CORS = { 'access-control-allow-origin': ORIGIN, 'access-control-allow-credentials': 'true' }

async function measure(browser, id) {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } })
  await context.addInitScript(() => {
    localStorage.setItem('corvelane.prefs.v2', JSON.stringify({ mode: 'thread', sideOpen: false }))
    const w = window
    w.__long = []
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__long.push(e.duration)
    }).observe({ type: 'longtask', buffered: true })
  })
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url())
    if (url.origin === ORIGIN) return route.fulfill(serve(url.pathname))
    if (url.origin !== API) return route.abort()
    // Streams end at once and are not retried; the rest answers from the fixture or empty.
    if (url.pathname.endsWith('/stream')) return route.fulfill({ status: 204, headers: CORS, body: '' })
    const body = bodies[url.pathname] ?? '[]'
    return route.fulfill({ status: 200, headers: { ...CORS, 'content-type': 'application/json' }, body })
  })
  const page = await context.newPage()
  await page.goto(ORIGIN + '/')
  const entry = page.locator('[data-recent-threads] button', { hasText: id === 'big' ? 'Ten thousand' : 'One hundred' })
  await entry.waitFor()
  await page.evaluate(() => (window.__long.length = 0))
  const started = await page.evaluate(() => performance.now())
  await entry.click()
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
  if (!(await page.evaluate(() => {
    const el = document.querySelector('[data-message-list]')
    return el.scrollHeight - el.scrollTop - el.clientHeight < 1
  }))) throw new Error(`the ${id} thread did not open at its end: ${await page.evaluate(() => { const el = document.querySelector("[data-message-list]"); return [el.scrollHeight, el.scrollTop, el.clientHeight, document.querySelectorAll("[data-message-id]").length] })}`)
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
  return { firstPaint: firstPaint - started, frames, idle, openLong, scrollLong }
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

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] })
const runs = { small: [], big: [] }
try {
  for (let run = 0; run < RUNS; run++) {
    for (const id of ['small', 'big']) runs[id].push(await measure(browser, id))
  }
} finally {
  await browser.close()
}

console.log(`thread view, ${RUNS} runs pinned to cores ${CORES}, each figure min / median / max`)
for (const id of ['small', 'big']) {
  const rs = runs[id]
  console.log(
    `${String(fixtures[id]).padStart(6)} messages: open ${spread(rs.map((r) => r.firstPaint))} ms; ` +
      `scroll ${spread(rs.map((r) => fps(r.frames)))} fps beside the display's ${spread(rs.map((r) => fps(r.idle)))} fps ` +
      `(scroll frame p95 ${spread(rs.map((r) => pct(r.frames, 0.95)))} ms, worst ${spread(rs.map((r) => Math.max(...r.frames)))} ms); ` +
      `long tasks opening ${spread(rs.map((r) => sum(r.openLong)), 0)} ms, scrolling ${spread(rs.map((r) => sum(r.scrollLong)), 0)} ms`,
  )
}
const ratios = runs.big.map((r, i) => r.firstPaint / runs.small[i].firstPaint)
console.log(`open time of 10,000 messages over 100: ${spread(ratios, 2)} (goal: at most 2)`)
