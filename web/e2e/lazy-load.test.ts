import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { api, cspViolations, makeRepo, open, recordRequests, shot, suite, writeFiles } from './harness'

// What the page loads as the screen needs it: the terminal widget with the first terminal, the
// editor with the first file view, the markdown renderer with the first preview, all under the
// production policy.

const s = suite()

const chunk = (name: string) => new RegExp(`/assets/${name}-[^/]+\\.js$`)
const TERMINAL = chunk('TerminalHost')
const EDITOR = chunk('CodeEditorHost')
const PREVIEW = chunk('MarkdownPreview')
const loaded = (requests: string[], re: RegExp) => requests.some((u) => re.test(u))

describe('chunks by what is on screen', () => {
  it('loads the editor with the first file, the preview with the first markdown file, the terminal with the first shell', async () => {
    const root = makeRepo(join(s.server.home, 'projects', 'lazy'), 'lazy')
    writeFiles(root, { 'a.ts': 'const a: number = 1\n', 'b.md': '# Title\n\nText.\n' })
    const workspace = await api.createWorkspace({ name: 'lazy', path: root })
    const { page } = await s.context({ prefs: { sideOpen: true, sideTab: 'files', mode: 'code' } })
    const requests = recordRequests(page)
    await open(page)
    await page.locator('button[data-path="a.ts"]').waitFor()
    expect([TERMINAL, EDITOR, PREVIEW].map((re) => loaded(requests, re))).toEqual([false, false, false])

    await page.locator('button[data-path="a.ts"]').click()
    await page.locator('.cm-content').getByText('number').waitFor()
    // The script mode has loaded once the type name is drawn as a highlighted token.
    await page.waitForFunction(() => {
      const token = [...document.querySelectorAll('.cm-content span')].find((e) => e.textContent === 'number')
      return token !== undefined && token.className !== ''
    })
    expect([TERMINAL, EDITOR, PREVIEW].map((re) => loaded(requests, re))).toEqual([false, true, false])
    await page.locator('[aria-label="Back to files"]').click()

    await page.locator('button[data-path="b.md"]').click()
    await page.locator('h1', { hasText: 'Title' }).waitFor()
    expect([TERMINAL, PREVIEW].map((re) => loaded(requests, re))).toEqual([false, true])

    const { pane } = await api.createPane({ workspaceId: workspace.id, kind: 'shell' })
    await page.locator(`[data-pane-id="${pane.id}"] .xterm`).waitFor()
    expect(loaded(requests, TERMINAL)).toBe(true)
    await shot(page, 'lazy-shell-and-preview')
    expect(await cspViolations(page)).toEqual([])
  })

  it('shows a restored layout of terminals and an editor', async () => {
    const root = makeRepo(join(s.server.home, 'projects', 'restored'), 'restored')
    writeFiles(root, { 'main.py': 'def main():\n    return 1\n' })
    const workspace = await api.createWorkspace({ name: 'restored', path: root })
    const first = (await api.createPane({ workspaceId: workspace.id, kind: 'shell' })).pane
    const second = (await api.createPane({ workspaceId: workspace.id, kind: 'shell', tabId: first.tabId, besidePaneId: first.id })).pane
    const { page } = await s.context({ prefs: { sideOpen: true, sideTab: 'files', mode: 'code' } })
    await open(page)
    for (const p of [first, second]) await page.locator(`[data-pane-id="${p.id}"] .xterm-rows`).getByText(/\S/).first().waitFor()
    await page.locator('button[data-path="main.py"]').click()
    await page.locator('.cm-content').getByText('main').waitFor()
    await shot(page, 'lazy-restored-layout')
    expect(await cspViolations(page)).toEqual([])
  })
})
