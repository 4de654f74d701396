import { cpus } from 'node:os'
import { afterAll, beforeAll, describe, it } from 'vitest'
import { TestServer, api, plainWorkspaces } from '../../web/e2e/harness'
import type { Workspace } from '../../web/src/types'
import { launchCdp, type CdpBrowser } from './cdp'

// The page's start against a server storing many workspaces (plain folders) and 20,000 threads:
// 20, 500 and 2,000 workspaces, beside the empty server as the anchor, in one run. For each page
// load: the time from navigation until the sidebar lists every workspace (its first row drawn and
// its list as long as all rows), the longest task of the page from navigation until after the
// probes, the longest wait for a script's answer over the 10 s after the listing (one probe a
// second), and the page's JavaScript heap after that, collected. Three loads each, min / median /
// max. The server runs on the first half of the CPUs, the browser on the other half. Figures only.
// Run: cd web && flock /tmp/port8787.lock npx vitest run --project bench-web workspaces

const SIZES = [20, 500, 2000]
const THREADS = 20_000
// Threads go to the first this many workspaces.
const THREAD_WORKSPACES = 20
const RUNS = Number(process.env.BENCH_RUNS ?? 3)
const PROBES = 10
// A load not listed by then is counted as never listed.
const LISTED_LIMIT_MS = 120_000
// A workspace row and the space after it.
const ROW_PITCH_PX = 34

const half = Math.max(1, Math.floor(cpus().length / 2))
const SERVER_CORES = `0-${half - 1}`
const BROWSER_CORES = `${half}-${Math.max(half, cpus().length - 1)}`

// Runs in the page before its own scripts: records the longest task and the moment the sidebar
// lists `rows` workspaces, rows `pitch` px apart (for none, shows its empty text).
function watchStart(rows: number, pitch: number) {
  const w = window as unknown as { __start: { longest: number; listed: number } }
  w.__start = { longest: 0, listed: 0 }
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.__start.longest = Math.max(w.__start.longest, e.duration)
  }).observe({ type: 'longtask', buffered: true })
  const listed = () => {
    const sidebar = document.querySelector('[data-sidebar]')
    if (rows === 0) return sidebar?.textContent?.includes('Add a project folder') === true
    const list = sidebar?.querySelector(':scope > div.overflow-y-auto')
    return !!list && !!list.querySelector('[data-workspace-row]') && list.scrollHeight >= rows * pitch
  }
  const check = () => {
    if (listed()) w.__start.listed = performance.now()
    else requestAnimationFrame(check)
  }
  requestAnimationFrame(check)
}

interface Load {
  listed: number
  longest: number
  answer: number
  heap: number
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

async function load(browser: CdpBrowser, rows: number): Promise<Load> {
  const page = await browser.open(1600, 1000, `(${watchStart})(${rows}, ${ROW_PITCH_PX})`)
  const started = Date.now()
  let listed = 0
  while (listed === 0 && Date.now() - started < LISTED_LIMIT_MS) {
    listed = await page.evaluate(() => (window as unknown as { __start: { listed: number } }).__start.listed)
    if (listed === 0) await sleep(50)
  }
  let answer = 0
  for (let i = 0; i < PROBES; i++) {
    await sleep(1000)
    const t0 = performance.now()
    await page.evaluate(() => 1)
    answer = Math.max(answer, performance.now() - t0)
  }
  const longest = await page.evaluate(() => (window as unknown as { __start: { longest: number } }).__start.longest)
  const heap = await page.heapUsed()
  await page.close()
  return { listed: listed === 0 ? Infinity : listed, longest, answer, heap }
}

const spread = (xs: number[], unit: (x: number) => string) => {
  const sorted = [...xs].sort((a, b) => a - b)
  return `min ${unit(sorted[0]!)} median ${unit(sorted[Math.floor(sorted.length / 2)]!)} max ${unit(sorted[sorted.length - 1]!)}`
}
const ms = (x: number) => (Number.isFinite(x) ? `${x.toFixed(0)} ms` : 'never')
const mb = (x: number) => `${(x / 1e6).toFixed(1)} MB`

function report(name: string, loads: Load[]): void {
  console.log(
    `${name}\n  listed        ${spread(loads.map((l) => l.listed), ms)}\n  longest task  ${spread(loads.map((l) => l.longest), ms)}` +
      `\n  script answer ${spread(loads.map((l) => l.answer), ms)} (worst of ${PROBES}, one a second)\n  heap after    ${spread(loads.map((l) => l.heap), mb)}`,
  )
}

async function loads(browser: CdpBrowser, rows: number): Promise<Load[]> {
  const out: Load[] = []
  for (let i = 0; i < RUNS; i++) out.push(await load(browser, rows))
  return out
}

// Stores `count` threads spread over `workspaces`, a few requests at a time.
async function storeThreads(workspaces: Workspace[], count: number): Promise<void> {
  let next = 0
  const add = async () => {
    for (let i = next++; i < count; i = next++) {
      await api.createThread({ workspaceId: workspaces[i % workspaces.length]!.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
    }
  }
  await Promise.all(Array.from({ length: 16 }, add))
}

let server: TestServer
let browser: CdpBrowser

beforeAll(async () => {
  server = await TestServer.start({ cores: SERVER_CORES })
  browser = await launchCdp(BROWSER_CORES)
})

afterAll(async () => {
  await browser?.close()
  await server?.stop()
})

describe('page start with many workspaces', () => {
  it(`lists 20, 500 and 2,000 workspaces with ${THREADS} threads`, async () => {
    console.log(`server on CPUs ${SERVER_CORES}, browser on CPUs ${BROWSER_CORES}; ${RUNS} loads each`)
    report('empty server (anchor)', await loads(browser, 0))
    let stored = 0
    for (const size of SIZES) {
      await plainWorkspaces(size - stored, 'folder', stored)
      if (stored === 0) {
        const first = (await api.listWorkspaces()).slice(0, THREAD_WORKSPACES)
        await storeThreads(first, THREADS)
      }
      stored = size
      report(`${size} workspaces, ${THREADS} threads`, await loads(browser, size))
    }
  })
})
