import type { Workspace } from '../../web/src/types'
import {
  API, PAGE_ORIGIN, answerList, open, type Suite, type TestContext,
} from '../../web/e2e/harness'

// What the page benchmarks share: a page on a side panel tab, the in-page clocks and the report line.

export type Page = TestContext['page']

// A page on side panel tab `tab` of `workspace`, the only workspace of the start-up, once `ready`
// is in the document; pages under /bare/ answer the files of `bare`.
export async function sideTab(
  s: Suite, workspace: Workspace, tab: string, ready: string, bare: Record<string, Buffer> = {},
): Promise<Page> {
  const { context, page } = await s.context({ prefs: { sideOpen: true, sideTab: tab } })
  await answerList(context, '/workspaces', [workspace])
  await serveBare(page, bare)
  await open(page)
  await page.locator(ready).first().waitFor()
  return page
}

const TYPES: [RegExp, string][] = [
  [/\.html$/, 'text/html'],
  [/\.js$/, 'text/javascript'],
  [/\.css$/, 'text/css'],
  [/\.woff2$/, 'font/woff2'],
]

// Answers the pages under /bare/ from `bare`, by path.
export async function serveBare(page: Page, bare: Record<string, Buffer>): Promise<void> {
  await page.route(`${PAGE_ORIGIN}/bare/**`, (route) => {
    const name = new URL(route.request().url()).pathname.slice('/bare/'.length)
    const body = bare[name]
    if (!body) return route.fulfill({ status: 404 })
    const type = TYPES.find(([re]) => re.test(name))?.[1] ?? 'application/octet-stream'
    return route.fulfill({ status: 200, headers: { 'content-type': type }, body })
  })
}

// A page on the Files tab, once the tree shows.
export function filesTab(s: Suite, workspace: Workspace, bare: Record<string, Buffer> = {}): Promise<Page> {
  return sideTab(s, workspace, 'files', 'button[data-path]', bare)
}

// Milliseconds from the click on `click` until `done` is in the document and the next frame is drawn.
export function clickToDrawn(page: Page, click: string, done: string): Promise<number> {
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
export function bareFetch(page: Page, path: string): Promise<number> {
  return page.evaluate(async (url) => {
    const t0 = performance.now()
    await (await fetch(url, { credentials: 'include' })).json()
    return performance.now() - t0
  }, API + path)
}

// Runs per figure; BENCH_RUNS overrides.
export const RUNS = Number(process.env.BENCH_RUNS ?? 3)

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!
const ms = (x: number) => `${x.toFixed(1)} ms`

export function report(name: string, runs: number[], anchor: number[]): void {
  console.log(`${name}: median ${ms(median(runs))} (runs ${runs.map((r) => r.toFixed(0)).join(', ')}); anchor median ${ms(median(anchor))} (runs ${anchor.map((r) => r.toFixed(0)).join(', ')})`)
}
