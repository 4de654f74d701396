import { join } from 'node:path'
import { describe, it } from 'vitest'
import { PAGE_ORIGIN, api, makeRepo, suite } from '../../web/e2e/harness'

// Page load to an interactive page: from navigation until the boot screen is gone, every workspace
// row is in the sidebar and a first Ctrl+Shift+2 has been answered by the Threads header. Measured
// on an empty server, then on the same server with 50 workspaces and 500 threads. A figure, never a
// pass or fail. Run: cd web && flock /tmp/port8787.lock npx vitest run --project bench-web load

const s = suite()
const WORKSPACES = 50
const THREADS = 500
const LOADS = Number(process.env.BENCH_RUNS ?? 7)

// Installed before the page's scripts: once `rows` workspace rows (or, for none, the empty text)
// are drawn, presses the command chord with 2 and records the time the Threads header appears.
function watchLoad(rows: number) {
  const w = window as unknown as { __interactive?: number }
  let pressed = false
  const ready = () =>
    rows === 0
      ? document.querySelector('[data-sidebar]')?.textContent?.includes('Add a project folder') === true
      : document.querySelectorAll('[data-workspace-row]').length === rows
  const observer = new MutationObserver(() => {
    if (!pressed && ready()) {
      pressed = true
      window.dispatchEvent(new KeyboardEvent('keydown', { code: 'Digit2', key: '@', ctrlKey: true, shiftKey: true, bubbles: true }))
    }
    if (pressed && document.querySelector('[data-sidebar] > div')?.textContent === 'Threads') {
      observer.disconnect()
      requestAnimationFrame(() => (w.__interactive = performance.now()))
    }
  })
  document.addEventListener('DOMContentLoaded', () => observer.observe(document.body, { childList: true, subtree: true, characterData: true }))
}

async function loads(rows: number): Promise<number[]> {
  const times: number[] = []
  for (let i = 0; i < LOADS; i++) {
    const { context, page } = await s.context()
    await context.addInitScript(watchLoad, rows)
    await page.goto(PAGE_ORIGIN + '/')
    const handle = await page.waitForFunction(() => (window as unknown as { __interactive?: number }).__interactive, null, { timeout: 60_000 })
    times.push((await handle.jsonValue()) as number)
    await context.close()
  }
  return times
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!
const line = (name: string, xs: number[]) =>
  `${name}: median ${median(xs).toFixed(1)} ms, worst ${Math.max(...xs).toFixed(1)} ms (loads ${xs.map((x) => x.toFixed(0)).join(', ')})`

describe('page load', () => {
  it(`to interactive with ${WORKSPACES} workspaces and ${THREADS} threads, against an empty server`, async () => {
    const empty = await loads(0)
    const ids: string[] = []
    for (let i = 0; i < WORKSPACES; i++) {
      const path = makeRepo(join(s.server.home, 'projects', `w${i}`), `w${i}`)
      ids.push((await api.createWorkspace({ name: `w${i}`, path })).id)
    }
    for (let i = 0; i < THREADS; i++) {
      await api.createThread({ workspaceId: ids[i % WORKSPACES]!, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
    }
    const seeded = await loads(WORKSPACES)
    console.log(line('empty server', empty))
    console.log(line(`${WORKSPACES} workspaces, ${THREADS} threads`, seeded))
  })
})
