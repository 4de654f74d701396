import { join } from 'node:path'
import { describe, it } from 'vitest'
import { PAGE_ORIGIN, api, makeRepo, suite } from '../../web/e2e/harness'

// A restored layout with terminals: from navigation until every shell pane of the layout shows its
// first prompt, against the load of the same workspace without panes (until its sidebar row is
// drawn) on the same server in the same run. A figure, never a pass or fail.
// Run: cd web && flock /tmp/port8787.lock npx vitest run --project bench-web restore

const s = suite()
const PANES = 4
const LOADS = Number(process.env.BENCH_RUNS ?? 7)

// Installed before the page's scripts: records the time at which `panes` terminals (or, for none,
// the workspace row) first show text.
function watchLoad(panes: number) {
  const w = window as unknown as { __shown?: number }
  const ready = () =>
    panes === 0
      ? document.querySelector('[data-workspace-row]') !== null
      : [...document.querySelectorAll('.xterm-rows')].filter((r) => (r.textContent ?? '').trim() !== '').length === panes
  const observer = new MutationObserver(() => {
    if (w.__shown === undefined && ready()) {
      observer.disconnect()
      w.__shown = performance.now()
    }
  })
  document.addEventListener('DOMContentLoaded', () => observer.observe(document.body, { childList: true, subtree: true, characterData: true }))
}

async function loads(panes: number): Promise<number[]> {
  const times: number[] = []
  for (let i = 0; i < LOADS; i++) {
    const { context, page } = await s.context()
    await context.addInitScript(watchLoad, panes)
    await page.goto(PAGE_ORIGIN + '/')
    const handle = await page.waitForFunction(() => (window as unknown as { __shown?: number }).__shown, null, { timeout: 60_000 })
    times.push((await handle.jsonValue()) as number)
    await context.close()
  }
  return times
}

const sorted = (xs: number[]) => [...xs].sort((a, b) => a - b)
const spread = (xs: number[]) => {
  const v = sorted(xs)
  return `min ${v[0]!.toFixed(0)} ms, median ${v[Math.floor(v.length / 2)]!.toFixed(0)} ms, max ${v[v.length - 1]!.toFixed(0)} ms`
}

describe('restored layout', () => {
  it(`with ${PANES} shell panes, to every prompt drawn, against the same workspace without panes`, async () => {
    const path = makeRepo(join(s.server.home, 'projects', 'restore'), 'restore')
    const workspace = await api.createWorkspace({ name: 'restore', path })
    const anchor = await loads(0)
    for (let i = 0; i < PANES; i++) await api.createPane({ workspaceId: workspace.id, kind: 'shell' })
    const restored = await loads(PANES)
    console.log(`workspace without panes, to its row drawn: ${spread(anchor)}`)
    console.log(`${PANES} shell panes restored, to every prompt drawn: ${spread(restored)}`)
  })
})
