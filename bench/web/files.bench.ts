import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { beforeAll, describe, it } from 'vitest'
import {
  API, PAGE_ORIGIN, answerList, api, fillMissingLists, git, open, suite, type TestContext,
} from '../../web/e2e/harness'
import { buildBareEditor } from '../../web/bench/pages'
import type { Workspace } from '../../web/src/types'

// Figures of the Files tab against a real server, each beside an anchor measured in the same run
// and the same browser. Never a pass or fail. Run: cd web && flock /tmp/port8787.lock npm run bench:files
//  1. A workspace of 100,000 committed files (90 folders of 1,000 and one of 10,000): click to the
//     last row drawn for the 10,000 folder and a 1,000 folder, and the last change of the search
//     text to the row of a rare name; anchor: the same GET of /dir and /files by a bare fetch.
//  2. A TypeScript file of exactly 2,097,152 bytes: click to an editable document showing a typed
//     character; anchor: a bare page that fetches the file into an editor with the same mode.

type Page = TestContext['page']

const s = suite()
// Runs per figure; BENCH_RUNS overrides. Each listing of a 10,000-entry folder is slow on the server.
const RUNS = Number(process.env.BENCH_RUNS ?? 3)
const FOLDERS = 90
const HUGE_BYTES = 2 * 1024 * 1024
const RARE = 'g042/zebra-quill.ts'

let workspace: Workspace
let bare: Record<string, Buffer>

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
  const line = 'export const value: number = 1234567890 // a line of the huge file\n'
  const text = line.repeat(Math.ceil(HUGE_BYTES / line.length)).slice(0, HUGE_BYTES - 1) + '\n'
  writeFileSync(join(repo, 'huge.ts'), text)
  git(repo, 'init', '-q', '-b', 'main')
  git(repo, 'add', '-A')
  git(repo, 'commit', '-q', '-m', 'Hundred thousand files')
  workspace = await api.createWorkspace({ name: 'hundred-k', path: repo })
  bare = await buildBareEditor()
}, 600_000)

async function filesTab(): Promise<Page> {
  const { context, page } = await s.context({ prefs: { sideOpen: true, sideTab: 'files' } })
  await fillMissingLists(context)
  await answerList(context, '/workspaces', [workspace])
  await page.route(`${PAGE_ORIGIN}/bare/**`, (route) => {
    const name = new URL(route.request().url()).pathname.slice('/bare/'.length)
    const body = bare[name]
    if (!body) return route.fulfill({ status: 404 })
    const type = name.endsWith('.html') ? 'text/html' : name.endsWith('.js') ? 'text/javascript' : 'application/octet-stream'
    return route.fulfill({ status: 200, headers: { 'content-type': type }, body })
  })
  await open(page)
  await page.locator('button[data-path="big"]').waitFor()
  return page
}

// Milliseconds from the click on `click` until `done` is in the document and the next frame is drawn.
function clickToDrawn(page: Page, click: string, done: string): Promise<number> {
  return page.evaluate(
    ([click, done]) =>
      new Promise<number>((resolve) => {
        const t0 = performance.now()
        const finish = () => requestAnimationFrame(() => resolve(performance.now() - t0))
        const observer = new MutationObserver(() => {
          if (document.querySelector(done)) {
            observer.disconnect()
            finish()
          }
        })
        observer.observe(document.body, { childList: true, subtree: true, attributes: true })
        ;(document.querySelector(click) as HTMLElement).click()
      }),
    [click, done] as const,
  )
}

// Milliseconds of a bare fetch of `path` of the API, read as JSON, in the page.
function bareFetch(page: Page, path: string): Promise<number> {
  return page.evaluate(async (url) => {
    const t0 = performance.now()
    await (await fetch(url, { credentials: 'include' })).json()
    return performance.now() - t0
  }, API + path)
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!
const ms = (x: number) => `${x.toFixed(1)} ms`

function report(name: string, runs: number[], anchor: number[]): void {
  console.log(`${name}: median ${ms(median(runs))} (runs ${runs.map((r) => r.toFixed(0)).join(', ')}); anchor median ${ms(median(anchor))}`)
}

describe('file tree of 100,000 files', () => {
  it.each([
    ['open the 10,000 folder', 'big', 'big/f09999.ts'],
    ['open a 1,000 folder', 'g007', 'g007/f0999.ts'],
  ])('%s: click to last row drawn', async (name, folder, last) => {
    const runs: number[] = []
    const anchor: number[] = []
    for (let i = 0; i < RUNS; i++) {
      const page = await filesTab()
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
      const page = await filesTab()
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

// Milliseconds from `start` until the focused editor shows a character typed at its start.
function typedAndDrawn(page: Page): Promise<void> {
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

describe('editor of a 2 MiB TypeScript file', () => {
  it('click to an editable document showing a typed character', async () => {
    const runs: number[] = []
    const anchor: number[] = []
    for (let i = 0; i < RUNS; i++) {
      const page = await filesTab()
      const t0 = await page.evaluate(() => performance.now())
      await clickToDrawn(page, 'button[data-path="huge.ts"]', '.cm-content[contenteditable="true"] .cm-line')
      await typedAndDrawn(page)
      runs.push((await page.evaluate(() => performance.now())) - t0)

      await page.goto(`${PAGE_ORIGIN}/bare/index.html`, { waitUntil: 'load' })
      const b0 = await page.evaluate(() => performance.now())
      await page.evaluate((url) => (window as unknown as { __openEditor: (u: string) => Promise<void> }).__openEditor(url), `${API}/workspaces/${workspace.id}/file?path=huge.ts`)
      await typedAndDrawn(page)
      anchor.push((await page.evaluate(() => performance.now())) - b0)
      await page.close()
    }
    report('2 MiB editor', runs, anchor)
  })
})
