import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { beforeAll, describe, it } from 'vitest'
import { API, PAGE_ORIGIN, api, git, suite } from '../../web/e2e/harness'
import { buildBareEditor } from '../../web/bench/pages'
import type { Workspace } from '../../web/src/types'
import { RUNS, clickToDrawn, filesTab, report, type Page } from './support'

// The editor of a TypeScript file of exactly 2,097,152 bytes (still editable): click to an
// editable document showing a typed character; anchor: a bare page in the same browser that
// fetches the file into an editor with the same language mode. A figure, never a pass or fail.
// Run: cd web && flock /tmp/port8787.lock npm run bench:files

const s = suite()
const HUGE_BYTES = 2 * 1024 * 1024

let workspace: Workspace
let bare: Record<string, Buffer>

beforeAll(async () => {
  const repo = join(s.server.home, 'projects', 'huge')
  const line = 'export const value: number = 1234567890 // a line of the huge file\n'
  const text = line.repeat(Math.ceil(HUGE_BYTES / line.length)).slice(0, HUGE_BYTES - 1) + '\n'
  git(s.server.home, 'init', '-q', '-b', 'main', repo)
  writeFileSync(join(repo, 'huge.ts'), text)
  git(repo, 'add', '-A')
  git(repo, 'commit', '-q', '-m', 'Huge file')
  workspace = await api.createWorkspace({ name: 'huge', path: repo })
  bare = await buildBareEditor()
}, 300_000)

// Types a character at the start of the focused editor and completes once it is drawn.
function typeAndDraw(page: Page): Promise<void> {
  return page.evaluate(
    () =>
      new Promise<void>((resolve) => {
        const content = document.querySelector('.cm-content') as HTMLElement
        content.focus()
        document.execCommand('insertText', false, 'Q')
        const check = () => {
          if (document.querySelector('.cm-line')?.textContent?.startsWith('Q')) requestAnimationFrame(() => resolve())
          else requestAnimationFrame(check)
        }
        check()
      }),
  )
}

const now = (page: Page) => page.evaluate(() => performance.now())

describe('editor of a 2 MiB TypeScript file', () => {
  it('click to an editable document showing a typed character', async () => {
    const runs: number[] = []
    const anchor: number[] = []
    for (let i = 0; i < RUNS; i++) {
      const page = await filesTab(s, workspace, bare)
      const t0 = await now(page)
      await clickToDrawn(page, 'button[data-path="huge.ts"]', '.cm-content[contenteditable="true"] .cm-line')
      await typeAndDraw(page)
      runs.push((await now(page)) - t0)

      await page.goto(`${PAGE_ORIGIN}/bare/index.html`, { waitUntil: 'load' })
      const b0 = await now(page)
      const url = `${API}/workspaces/${workspace.id}/file?path=huge.ts`
      await page.evaluate((u) => (window as unknown as { __openEditor: (u: string) => Promise<void> }).__openEditor(u), url)
      await typeAndDraw(page)
      anchor.push((await now(page)) - b0)
      await page.close()
    }
    report('2 MiB editor', runs, anchor)
  })
})
