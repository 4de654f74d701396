import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { beforeAll, describe, it } from 'vitest'
import { API, api, git, suite, writeFiles } from '../../web/e2e/harness'
import type { Workspace } from '../../web/src/types'
import { RUNS, bareFetch, clickToDrawn, report, sideTab, type Page } from './support'

// The diff view on a diff of 5,000 lines (a committed file of 2,500 lines, every line changed):
// the click on its row in the Changes tab to the table drawn, and a "git.changed" reload that
// answers the same diff, from the change that raises it to the diff answer handled and the next
// frame drawn (the table is not drawn again: its mutations are counted). Anchor, in the same run
// and page: the same GET of /git/diff by a bare fetch, and that fetch with its lines put into a
// plain table by a DOM loop. A figure, never a pass or fail.
// Run: cd web && flock /tmp/port8787.lock npx vitest run --project bench-web diff

const s = suite()
const LINES = 2500

let workspace: Workspace
let repo: string

const lines = (tag: string) => Array.from({ length: LINES }, (_, i) => `export const v${i} = '${tag} ${i}'\n`).join('')

beforeAll(async () => {
  repo = join(s.server.home, 'projects', 'big-diff')
  writeFiles(repo, { 'big.ts': lines('old'), 'other.txt': 'o\n' })
  git(repo, 'init', '-q', '-b', 'main')
  git(repo, 'add', '-A')
  git(repo, 'commit', '-q', '-m', 'Big file')
  writeFileSync(join(repo, 'big.ts'), lines('new'))
  workspace = await api.createWorkspace({ name: 'big-diff', path: repo })
}, 120_000)

const DIFF_PATH = () => `/workspaces/${workspace.id}/git/diff?path=big.ts&staged=0`
const ROW = '[data-path="big.ts"][data-staged="0"]'

// Milliseconds of a bare fetch of the diff with its lines put into a plain table and drawn.
function fetchIntoTable(page: Page, url: string): Promise<number> {
  return page.evaluate(async (u) => {
    const t0 = performance.now()
    const { diff } = (await (await fetch(u, { credentials: 'include' })).json()) as { diff: string }
    const table = document.createElement('table')
    const body = table.createTBody()
    for (const line of diff.split('\n')) {
      const row = body.insertRow()
      row.insertCell().textContent = line
    }
    document.body.append(table)
    await new Promise((r) => requestAnimationFrame(r))
    const ms = performance.now() - t0
    table.remove()
    return ms
  }, url)
}

// Milliseconds from staging or unstaging other.txt (from the page) until the page has read the
// diff again and drawn the next frame, and the number of mutations of the diff table meanwhile.
function sameDiffReload(page: Page, stage: boolean): Promise<{ ms: number; mutations: number }> {
  return page.evaluate(
    ([api, id, stage]) =>
      new Promise<{ ms: number; mutations: number }>((resolve) => {
        const table = document.querySelector('[data-testid="diff-table"]')!
        let mutations = 0
        const watcher = new MutationObserver((records) => (mutations += records.length))
        watcher.observe(table, { childList: true, subtree: true, characterData: true, attributes: true })
        const t0 = performance.now()
        const reads = new PerformanceObserver((list) => {
          if (list.getEntries().some((e) => e.name.includes('/git/diff') && e.startTime > t0)) {
            reads.disconnect()
            requestAnimationFrame(() => {
              watcher.disconnect()
              resolve({ ms: performance.now() - t0, mutations })
            })
          }
        })
        reads.observe({ type: 'resource' })
        void fetch(`${api}/workspaces/${id}/git/${stage ? 'stage' : 'unstage'}`, {
          method: 'POST',
          credentials: 'include',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ paths: ['other.txt'] }),
        })
      }),
    [API, workspace.id, stage] as const,
  )
}

describe('diff of 5,000 lines', () => {
  it('row click to table drawn', async () => {
    const runs: number[] = []
    const anchor: number[] = []
    for (let i = 0; i < RUNS; i++) {
      const page = await sideTab(s, workspace, 'changes', ROW)
      runs.push(await clickToDrawn(page, ROW, '[data-testid="diff-table"]'))
      anchor.push(await fetchIntoTable(page, API + DIFF_PATH()))
      await page.close()
    }
    report('row click to diff table drawn', runs, anchor)
  })

  it('"git.changed" reload with the same diff', async () => {
    writeFileSync(join(repo, 'other.txt'), 'o changed\n')
    const runs: number[] = []
    const anchor: number[] = []
    const mutations: number[] = []
    const page = await sideTab(s, workspace, 'changes', ROW)
    await page.locator(ROW).click()
    await page.locator('[data-testid="diff-table"]').waitFor()
    for (let i = 0; i < RUNS; i++) {
      const reload = await sameDiffReload(page, i % 2 === 0)
      runs.push(reload.ms)
      mutations.push(reload.mutations)
      anchor.push(await bareFetch(page, DIFF_PATH()))
    }
    await page.close()
    report(`same-diff reload (table mutations ${mutations.join(', ')})`, runs, anchor)
  })
})
