import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { api, cspViolations, makeRepo, open, press, recordRequests, settle, shot, suite, writeFiles } from './harness'

// What the page loads as the screen needs it: the terminal widget with the first terminal, the
// editor with the first file view, the markdown renderer with the first preview, each dialog, the
// Changes tab, the thread view and the usage pop-over with their first use, all under the
// production policy.

const s = suite()

const chunk = (name: string) => new RegExp(`/assets/${name}-[^/]+\\.js$`)
const TERMINAL = chunk('TerminalHost')
const EDITOR = chunk('CodeEditorHost')
const PREVIEW = chunk('MarkdownPreview')
const PREVIEW_STYLE = /\/assets\/MarkdownPreview-[^/]+\.css$/
const MENU = chunk('CommandMenu')
const SETTINGS = chunk('SettingsDialog')
const ADD_WORKSPACE = chunk('AddWorkspaceDialog')
const AGENTS = chunk('AgentsDialog')
const CHANGES = chunk('ChangesTab')
const THREAD = chunk('ThreadView')
const USAGE = chunk('UsageView')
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

    expect(loaded(requests, PREVIEW_STYLE)).toBe(false)
    await page.locator('button[data-path="b.md"]').click()
    await page.locator('h1', { hasText: 'Title' }).waitFor()
    expect([TERMINAL, PREVIEW, PREVIEW_STYLE].map((re) => loaded(requests, re))).toEqual([false, true, true])
    // The preview's own style sheet applies: headings carry its size.
    expect(await page.locator('.md-view h1').evaluate((h) => getComputedStyle(h).fontSize)).not.toBe(
      await page.locator('.md-view').evaluate((v) => getComputedStyle(v).fontSize),
    )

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

  it('loads each dialog, the Changes tab, the thread view and the usage pop-over at their first use; shortcuts open them at once', async () => {
    const root = makeRepo(join(s.server.home, 'projects', 'start'), 'start')
    const workspace = await api.createWorkspace({ name: 'start', path: root })
    const { page } = await s.context({ prefs: { sideOpen: true, sideTab: 'dashboard', mode: 'code' } })
    const requests = recordRequests(page)
    await open(page)
    const dashboard = page.getByRole('button', { name: 'Dashboard', exact: true })
    await dashboard.waitFor()
    await settle(page)
    const later = [MENU, SETTINGS, ADD_WORKSPACE, AGENTS, CHANGES, THREAD, USAGE, EDITOR, PREVIEW, PREVIEW_STYLE]
    expect(later.filter((re) => loaded(requests, re))).toEqual([])
    // The page opens on the workspace of the newest pane, which the checks above may have left: its
    // terminal takes the focus whenever its code arrives. This workspace has no pane, so the focus
    // stays where the checks below put it.
    await page.locator(`[data-workspace-row="${workspace.id}"] > div`).first().click()
    await page.locator(`[data-workspace-row="${workspace.id}"] [data-current]`).waitFor()

    // The command menu's shortcut opens it with the focus in its field, and Escape gives the focus back.
    await dashboard.focus()
    await press(page, '⌘K')
    const menu = page.getByRole('dialog', { name: 'Command menu' })
    const field = menu.getByPlaceholder('Open a pane, jump to an agent, run an action')
    await field.waitFor()
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true)
    expect(loaded(requests, MENU)).toBe(true)
    await page.keyboard.type('settings')
    expect(await field.inputValue()).toBe('settings')
    await settle(page)
    await shot(page, 'lazy-command-menu')
    await page.keyboard.press('Escape')
    await menu.waitFor({ state: 'detached' })
    await expect.poll(() => dashboard.evaluate((el) => el === document.activeElement)).toBe(true)
    expect([SETTINGS, ADD_WORKSPACE, AGENTS].map((re) => loaded(requests, re))).toEqual([false, false, false])

    await press(page, '⌘,')
    await page.getByRole('dialog', { name: 'Settings' }).waitFor()
    expect(loaded(requests, SETTINGS)).toBe(true)
    await settle(page)
    await shot(page, 'lazy-settings')
    await page.keyboard.press('Escape')
    await page.getByRole('dialog').waitFor({ state: 'detached' })

    await page.getByRole('button', { name: 'Agents' }).click()
    await page.getByRole('dialog').waitFor()
    expect(loaded(requests, AGENTS)).toBe(true)
    await page.keyboard.press('Escape')
    await page.getByRole('dialog').waitFor({ state: 'detached' })

    expect(loaded(requests, CHANGES)).toBe(false)
    await press(page, '⇧⌘G')
    await page.getByRole('button', { name: 'Changes', exact: true, pressed: true }).waitFor()
    await page.getByText(/^Working tree clean/).or(page.getByPlaceholder('Stage changes, then write a message')).first().waitFor()
    expect(loaded(requests, CHANGES)).toBe(true)

    expect(loaded(requests, USAGE)).toBe(false)
    await page.locator('header button:is([title="Usage"], [data-tip="Usage"])').click()
    await page.getByRole('menu').getByText('Usage', { exact: true }).waitFor()
    expect(loaded(requests, USAGE)).toBe(true)
    await settle(page)
    await shot(page, 'lazy-usage')
    await page.keyboard.press('Escape')

    expect(loaded(requests, THREAD)).toBe(false)
    await press(page, '⌘2')
    await page.getByText('What do you want to work on?').waitFor()
    expect(loaded(requests, THREAD)).toBe(true)
    await settle(page)
    await shot(page, 'lazy-thread-start')
    expect([EDITOR, PREVIEW].map((re) => loaded(requests, re))).toEqual([false, false])
    expect(await cspViolations(page)).toEqual([])
  })

  it('loads the thread view at once for a page restored in thread mode', async () => {
    const root = makeRepo(join(s.server.home, 'projects', 'threads'), 'threads')
    await api.createWorkspace({ name: 'threads', path: root })
    const { page } = await s.context({ prefs: { mode: 'thread' } })
    const requests = recordRequests(page)
    await open(page)
    await page.getByText('What do you want to work on?').waitFor()
    expect(loaded(requests, THREAD)).toBe(true)
    expect(await cspViolations(page)).toEqual([])
  })
})
