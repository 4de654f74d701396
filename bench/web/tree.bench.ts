import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { beforeAll, describe, it } from 'vitest'
import { api, git, suite } from '../../web/e2e/harness'
import type { Workspace } from '../../web/src/types'
import { RUNS, bareFetch, clickToDrawn, filesTab, report } from './support'

// The file tree of a workspace of 100,000 committed files (90 folders of 1,000 and one of 10,000):
// click to the last row drawn for the 10,000 folder and a 1,000 folder, and the change of the
// search text to the row of a rare name; anchor: the same GET of /dir and /files by a bare fetch
// from the same page. A figure, never a pass or fail.
// Run: cd web && flock /tmp/port8787.lock npm run bench:files

const s = suite()
const FOLDERS = 90
const RARE = 'g042/zebra-quill.ts'

let workspace: Workspace

beforeAll(async () => {
  const repo = join(s.server.home, 'projects', 'hundred-k')
  for (let g = 0; g < FOLDERS; g++) {
    const dir = join(repo, `g${String(g).padStart(3, '0')}`)
    mkdirSync(dir, { recursive: true })
    for (let i = 0; i < 1000; i++) writeFileSync(join(dir, `f${String(i).padStart(4, '0')}.ts`), `export const v${i} = ${i}\n`)
  }
  mkdirSync(join(repo, 'big'))
  for (let i = 0; i < 10_000; i++) writeFileSync(join(repo, 'big', `f${String(i).padStart(5, '0')}.ts`), `export const v = ${i}\n`)
  writeFileSync(join(repo, RARE), 'export const rare = 1\n')
  git(repo, 'init', '-q', '-b', 'main')
  git(repo, 'add', '-A')
  git(repo, 'commit', '-q', '-m', 'Hundred thousand files')
  workspace = await api.createWorkspace({ name: 'hundred-k', path: repo })
}, 600_000)

describe('file tree of 100,000 files', () => {
  it.each([
    ['open the 10,000 folder', 'big', 'big/f09999.ts'],
    ['open a 1,000 folder', 'g007', 'g007/f0999.ts'],
  ])('%s: click to last row drawn', async (name, folder, last) => {
    const runs: number[] = []
    const anchor: number[] = []
    for (let i = 0; i < RUNS; i++) {
      const page = await filesTab(s, workspace)
      runs.push(await clickToDrawn(page, `button[data-path="${folder}"]`, `button[data-path="${last}"]`))
      anchor.push(await bareFetch(page, `/workspaces/${workspace.id}/dir?path=${folder}`))
      await page.close()
    }
    report(name, runs, anchor)
  })

  it('search text to the row of a rare name', async () => {
    const runs: number[] = []
    const anchor: number[] = []
    const query = 'zebra-quill'
    for (let i = 0; i < RUNS; i++) {
      const page = await filesTab(s, workspace)
      const input = page.getByRole('complementary', { name: 'Side panel' }).getByRole('textbox')
      const measured = page.evaluate(
        (path) =>
          new Promise<number>((resolve) => {
            let t0 = 0
            document.addEventListener('input', () => (t0 = performance.now()), { capture: true, once: true })
            const list = document.querySelector('[data-testid="file-list"]')!
            const observer = new MutationObserver(() => {
              if ([...list.querySelectorAll('button')].some((b) => b.textContent === path)) {
                observer.disconnect()
                requestAnimationFrame(() => resolve(performance.now() - t0))
              }
            })
            observer.observe(list, { childList: true, subtree: true, characterData: true })
          }),
        RARE,
      )
      await input.fill(query)
      runs.push(await measured)
      anchor.push(await bareFetch(page, `/workspaces/${workspace.id}/files?q=${query}`))
      await page.close()
    }
    report('rare name', runs, anchor)
  })
})
