import { cpus } from 'node:os'
import { afterAll, beforeAll, describe, it } from 'vitest'
import { DIST, TestServer, yearStore } from '../../web/e2e/harness'
import { PREFS_KEY } from '../../web/src/store/prefs'
import { launchCdp, type CdpBrowser, type CdpPage } from './cdp'

// The page against a server that stores a year of use (the seeding tool's stores: 500 workspaces
// with 5,000 and with 20,000 threads, 5,000 with 50,000; 40 % of the threads in the oldest
// workspace, which the page opens), in Thread mode, so that the sidebar unfolds that workspace's
// threads. For each page load:
// - frame: from navigation until the application frame is drawn with the sidebar's first thread row;
// - after answers: of that, the time after the last answer to the start-up's requests came in:
//   what the page itself takes to parse, store and draw the load;
// - longest task: the page's longest task from the frame until the end of the load's figures;
// - script answer: the longest wait for a script's answer, one a second for 5 s after the frame;
// - thread view: from the click on the sidebar's third thread row until its messages are drawn;
// - menu open: from Ctrl+Shift+K until the Command menu's first row is drawn;
// - per key: the longest of 5 typed keys, from the key's input event until the page's handlers
//   and the drawing they asked for are done, and until the next frame begins (which waits for the
//   frame before it: in a headless browser without a GPU, the dialog's blurred backdrop is
//   painted by the CPU);
// - heap after: the page's JavaScript heap after all that, collected.
// Each beside the same figures of other builds of the page (BENCH_ANCHORS: "name=dist,name=dist",
// the dist folders of their `vite build`), against the same server and store, loads taking turns.
// Three loads each (BENCH_RUNS), min / median / max. The server runs on the first half of the CPUs,
// the browser on the other half. Figures only.
// Run: cd web && BENCH_ANCHORS=7910e7d=/path/web/dist flock /tmp/port8787.lock npx vitest run --project bench-web year

const STORES: [number, number][] = (process.env.BENCH_STORES ?? '500:5000,500:20000,5000:50000')
  .split(',')
  .map((pair) => pair.split(':').map(Number) as [number, number])
const RUNS = Number(process.env.BENCH_RUNS ?? 3)
const PROBES = 5
const KEYS = 'parse'
// A figure not reached by then counts as never reached.
const LIMIT_MS = 120_000

const half = Math.max(1, Math.floor(cpus().length / 2))
const SERVER_CORES = `0-${half - 1}`
const BROWSER_CORES = `${half}-${Math.max(half, cpus().length - 1)}`

const PAGES: { name: string; dist: string }[] = [
  { name: 'this build', dist: DIST },
  ...(process.env.BENCH_ANCHORS ?? '')
    .split(',')
    .filter((a) => a.includes('='))
    .map((a) => ({ name: a.slice(0, a.indexOf('=')), dist: a.slice(a.indexOf('=') + 1) })),
]

interface Watch {
  frame: number
  answered: number
  tasks: { start: number; duration: number }[]
  keys: { handled: number; frame: number }[]
}

// Runs in the page before its own scripts: Thread mode, the page's long tasks, the moment the
// frame is drawn with a thread row in the sidebar, and for every input event the time until the
// next frame.
function watch(prefsKey: string) {
  localStorage.setItem(prefsKey, JSON.stringify({ mode: 'thread' }))
  const w = window as unknown as { __year: Watch }
  w.__year = { frame: 0, answered: 0, tasks: [], keys: [] }
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.__year.tasks.push({ start: e.startTime, duration: e.duration })
  }).observe({ type: 'longtask', buffered: true })
  const check = () => {
    if (document.querySelector('[data-sidebar] [data-thread-row]')) {
      w.__year.frame = performance.now()
      const fetched = performance.getEntriesByType('resource').filter((e) => (e as PerformanceResourceTiming).initiatorType === 'fetch')
      w.__year.answered = Math.max(0, ...fetched.map((e) => (e as PerformanceResourceTiming).responseEnd))
    } else requestAnimationFrame(check)
  }
  requestAnimationFrame(check)
  // A key's input event, seen first on its way down; its handling ends when it comes back up to
  // the window, the page's own handlers and the drawing they asked for (made at the end of the
  // event) done; its frame when the next frame begins.
  let t0 = 0
  let handled = 0
  document.addEventListener('input', () => (t0 = performance.now()), true)
  window.addEventListener('input', () => {
    handled = performance.now() - t0
    requestAnimationFrame(() => w.__year.keys.push({ handled, frame: performance.now() - t0 }))
  })
}

// Milliseconds from `act` until `done` is in the document and the next frame is drawn; Infinity
// when it is not there within `limit`. Runs in the page.
function until([act, done, limit]: readonly ['click-thread' | 'menu', string, number]): Promise<number> {
  return new Promise<number>((resolve) => {
    const t0 = performance.now()
    const finish = () => requestAnimationFrame(() => resolve(performance.now() - t0))
    const timer = setTimeout(() => {
      observer.disconnect()
      resolve(Infinity)
    }, limit)
    const observer = new MutationObserver(() => {
      if (document.querySelector(done)) {
        observer.disconnect()
        clearTimeout(timer)
        finish()
      }
    })
    observer.observe(document.body, { childList: true, subtree: true, attributes: true })
    if (act === 'click-thread') (document.querySelectorAll('[data-sidebar] [data-thread-row]')[2] as HTMLElement).click()
    else window.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyK', key: 'K', ctrlKey: true, shiftKey: true, bubbles: true }))
  })
}

interface Load {
  frame: number
  own: number
  longest: number
  answer: number
  thread: number
  menu: number
  key: number
  keyFrame: number
  heap: number
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const state = (page: CdpPage) => page.evaluate(() => (window as unknown as { __year: Watch }).__year)

async function load(browser: CdpBrowser, dist: string): Promise<Load> {
  const page = await browser.open(1600, 1000, `(${watch})(${JSON.stringify(PREFS_KEY)})`, dist)
  const out: Load = { frame: Infinity, own: Infinity, longest: Infinity, answer: Infinity, thread: Infinity, menu: Infinity, key: Infinity, keyFrame: Infinity, heap: 0 }
  try {
    const started = Date.now()
    let frame = 0
    while (frame === 0 && Date.now() - started < LIMIT_MS) {
      frame = (await state(page)).frame
      if (frame === 0) await sleep(50)
    }
    if (frame === 0) return out
    out.frame = frame
    out.own = frame - (await state(page)).answered
    out.answer = 0
    for (let i = 0; i < PROBES; i++) {
      await sleep(1000)
      const t0 = performance.now()
      await page.evaluate(() => 1)
      out.answer = Math.max(out.answer, performance.now() - t0)
    }
    out.thread = await page.evaluate(until, ['click-thread', '[data-thread-view] [data-row-id]', LIMIT_MS] as const)
    out.menu = await page.evaluate(until, ['menu', '[role="listbox"] [data-row-index]', LIMIT_MS] as const)
    if (Number.isFinite(out.menu)) {
      out.key = 0
      out.keyFrame = 0
      for (const [i, key] of [...KEYS].entries()) {
        await page.type(key)
        const typed = Date.now()
        let keys: Watch['keys'] = []
        while (keys.length <= i && Date.now() - typed < LIMIT_MS) {
          keys = (await state(page)).keys
          if (keys.length <= i) await sleep(10)
        }
        out.key = Math.max(out.key, keys[i]?.handled ?? Infinity)
        out.keyFrame = Math.max(out.keyFrame, keys[i]?.frame ?? Infinity)
      }
    }
    out.longest = Math.max(0, ...(await state(page)).tasks.filter((t) => t.start + t.duration > frame).map((t) => t.duration))
    out.heap = await page.heapUsed()
    return out
  } finally {
    closing = page.close()
  }
}

// The closing of the last page. A page that has not closed after CLOSE_MS (seen on a loaded
// machine) takes the browser with it: a new one is launched for the next load.
let closing: Promise<void> = Promise.resolve()
const CLOSE_MS = 60_000
async function closed(): Promise<void> {
  const done = await Promise.race([closing.then(() => true), sleep(CLOSE_MS).then(() => false)])
  if (done) return
  console.log(`a page did not close within ${CLOSE_MS} ms: the browser is launched again`)
  await browser.close()
  browser = await launchCdp(BROWSER_CORES)
}

const spread = (xs: number[], unit: (x: number) => string) => {
  const sorted = [...xs].sort((a, b) => a - b)
  return `${unit(sorted[0]!)} / ${unit(sorted[Math.floor(sorted.length / 2)]!)} / ${unit(sorted[sorted.length - 1]!)}`
}
const ms = (x: number) => (Number.isFinite(x) ? `${x.toFixed(0)} ms` : 'never')
const mb = (x: number) => `${(x / 1e6).toFixed(1)} MB`

function report(title: string, loads: Map<string, Load[]>): void {
  const rows: [string, keyof Load, (x: number) => string][] = [
    ['frame', 'frame', ms],
    ['after answers', 'own', ms],
    ['longest task', 'longest', ms],
    ['script answer', 'answer', ms],
    ['thread view', 'thread', ms],
    ['menu open', 'menu', ms],
    ['per key', 'key', ms],
    ['key to frame', 'keyFrame', ms],
    ['heap after', 'heap', mb],
  ]
  const lines = [`${title} (min / median / max of ${RUNS} loads)`]
  for (const [name, key, unit] of rows) {
    lines.push(`  ${name.padEnd(14)}${[...loads].map(([page, l]) => `${page}: ${spread(l.map((x) => x[key]), unit)}`).join('   ')}`)
  }
  console.log(lines.join('\n'))
}

let browser: CdpBrowser

beforeAll(async () => {
  browser = await launchCdp(BROWSER_CORES)
})

afterAll(async () => {
  await closed()
  await browser?.close()
})

describe('page with a year of threads', () => {
  it(`loads ${STORES.map(([w, t]) => `${w} workspaces with ${t} threads`).join(', ')}`, { timeout: 4 * 3_600_000 }, async () => {
    console.log(`server on CPUs ${SERVER_CORES}, browser on CPUs ${BROWSER_CORES}; pages: ${PAGES.map((p) => `${p.name} (${p.dist})`).join(', ')}`)
    for (const [workspaces, threads] of STORES) {
      const server = await TestServer.start({ cores: SERVER_CORES })
      try {
        await yearStore(server, workspaces, threads)
        const loads = new Map<string, Load[]>(PAGES.map((p) => [p.name, []]))
        for (let run = 0; run < RUNS; run++) {
          for (const p of PAGES) {
            await closed()
            const l = await load(browser, p.dist)
            loads.get(p.name)!.push(l)
            // Each load as it ends, so that a run cut short still leaves its figures.
            console.log(`${workspaces}/${threads} run ${run + 1} ${p.name}: ${Object.entries(l).map(([k, v]) => `${k} ${k === 'heap' ? mb(v) : ms(v)}`).join(', ')}`)
          }
        }
        report(`${workspaces} workspaces, ${threads} threads`, loads)
      } finally {
        await server.stop()
      }
    }
  })
})
