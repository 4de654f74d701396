import { existsSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Locator, Page, Request } from 'playwright-core'
import {
  API, agentStatus, answerList, api, makeRepo, open, press, requestBarrier, settle, shot, suite, type ContextOptions,
} from './harness'
import type { Layout, Pane, Tab, Workspace } from '../src/types'

// The code view against the server: tab bar, empty tab, split layout, pane frames and their menus,
// the dead-pane view. Every test works in a workspace of its own, which the page lists alone.

const s = suite()

let folders = 0
// A new folder under the server's home; a git repository when asked.
function folder(name: string, repo = false): string {
  const path = join(s.server.home, 'code', `${++folders}`, name)
  mkdirSync(path, { recursive: true })
  if (repo) makeRepo(path, name)
  return path
}

interface Opened {
  page: Page
  ws: Workspace
}

// A page whose start-up lists only the workspace `ws` with its panes, once the frame's header is
// drawn. Later start-ups (reloads) list what the server holds then.
async function showWorkspace(ws: Workspace, options: ContextOptions & { lists?: Record<string, unknown> } = {}): Promise<Page> {
  const { context, page } = await s.context(options)
  await answerList(context, '/workspaces', [ws])
  for (const [path, list] of Object.entries(options.lists ?? {})) await answerList(context, path, list)
  await context.route(`${API}/panes`, async (route) => {
    if (route.request().method() !== 'GET') return route.fallback()
    const response = await route.fetch()
    const panes = ((await response.json()) as Pane[]).filter((p) => p.workspaceId === ws.id)
    await route.fulfill({ response, json: panes })
  })
  await open(page)
  await page.locator('header').waitFor()
  return page
}

async function workspacePage(name: string, { repo = false, ...options }: ContextOptions & { repo?: boolean } = {}): Promise<Opened> {
  const ws = await api.createWorkspace({ name, path: folder(name, repo) })
  return { page: await showWorkspace(ws, options), ws }
}

async function reload(page: Page): Promise<void> {
  await page.reload()
  await page.locator('header').waitFor()
}

const tabsOf = async (workspaceId: string): Promise<Tab[]> =>
  (await api.listTabs()).filter((t) => t.workspaceId === workspaceId).sort((a, b) => a.position - b.position)
const panesOf = async (workspaceId: string): Promise<Pane[]> => (await api.listPanes()).filter((p) => p.workspaceId === workspaceId)

const tabLabels = (page: Page) => page.locator('[role="tab"][data-tab-id] [data-tab-label]').allTextContents()
const tabItem = (page: Page, label: string) => page.locator('[role="tab"][data-tab-id]', { has: page.getByText(label, { exact: true }) })
const frames = (page: Page) => page.locator('[data-tab-panel]:not([aria-hidden="true"]) [data-pane-id]')
const frameOf = (page: Page, paneId: string) => page.locator(`[data-pane-id="${paneId}"]`)
const dialog = (page: Page) => page.getByRole('alertdialog')

const sizesOf = (layout: Layout | null | undefined): number[] => (layout?.type === 'split' ? layout.sizes : [])
const idsOf = (layout: Layout | null | undefined): string[] =>
  !layout ? [] : layout.type === 'pane' ? [layout.paneId] : layout.children.flatMap(idsOf)

// Requests of a method whose URL path matches.
function requestsOf(page: Page, method: string, path: RegExp): Request[] {
  const seen: Request[] = []
  page.on('request', (r) => {
    if (r.method() === method && path.test(new URL(r.url()).pathname)) seen.push(r)
  })
  return seen
}

async function dragBy(page: Page, from: Locator, dx: number, dy = 0, steps = 5): Promise<void> {
  const box = (await from.boundingBox())!
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2]
  await page.mouse.move(x, y)
  await page.mouse.down()
  await page.mouse.move(x + dx, y + dy, { steps })
  await page.mouse.up()
}

// A workspace with one tab of shells: the first opened by the page's Terminal card, then `more`
// beside the focused one by ⌘D.
async function shells(name: string, more: number): Promise<Opened & { tab: () => Promise<Tab> }> {
  const opened = await workspacePage(name)
  // A new pane may show (through the event stream) before it takes the focus; ⌘D splits whichever
  // pane has it, and none before the first one has.
  const focused = (paneId: string) => expect.poll(() => frameOf(opened.page, paneId).evaluate((e) => e.className.includes('ring-1'))).toBe(true)
  await opened.page.getByRole('button', { name: /^Terminal/ }).click()
  await frames(opened.page).first().waitFor()
  const tab = async () => (await tabsOf(opened.ws.id))[0]!
  await focused(idsOf((await tab()).layout)[0]!)
  for (let i = 1; i <= more; i++) {
    const before = idsOf((await tab()).layout)
    await press(opened.page, '⌘D')
    await expect.poll(() => frames(opened.page).count()).toBe(i + 1)
    await focused(idsOf((await tab()).layout).find((id) => !before.includes(id))!)
  }
  return { ...opened, tab }
}

describe('empty workspace', () => {
  it('offers the cards and opens a Terminal tab', async () => {
    const { page, ws } = await workspacePage('plain')
    expect(await page.locator('[role="tab"][data-tab-id]').count()).toBe(0)
    await page.getByRole('heading', { name: 'What are we building in plain?' }).waitFor()
    await page.getByText(ws.path, { exact: true }).waitFor()
    const toggle = page.getByRole('switch', { name: 'Run in a new git worktree' })
    expect(await toggle.isDisabled()).toBe(true)
    expect(await toggle.getAttribute('aria-checked')).toBe('false')
    expect(await page.locator('[data-worktree-row]').getAttribute('title')).toBe('This folder is not a git repository')
    await shot(page, 'code-empty-dark')
    const posts = requestsOf(page, 'POST', /^\/panes$/)
    await page.getByRole('button', { name: /^Terminal/ }).click()
    await expect.poll(() => tabLabels(page)).toEqual(['Terminal'])
    const body = posts[0]!.postDataJSON()
    expect(body).toEqual({ workspaceId: ws.id, kind: 'shell' })
    // The tab is announced when it is stored, before the pane's process has started; the creation
    // is answered once it has.
    await posts[0]!.response()
    const [tab] = await tabsOf(ws.id)
    expect(tab!.title).toBe('Terminal')
    const [pane] = await panesOf(ws.id)
    expect(pane).toMatchObject({ kind: 'shell', alive: true })
    await frameOf(page, pane!.id).waitFor()
  })

  it('asks before closing a tab with a running pane, and closes dead or browser tabs at once', async () => {
    const { page, ws } = await shells('closing', 0)
    await page.getByRole('button', { name: 'Close Terminal' }).click()
    await dialog(page).getByText('Close “Terminal”?').waitFor()
    await dialog(page).getByText('Its running pane will stop. Worktrees stay on disk.').waitFor()
    await dialog(page).getByRole('button', { name: 'Close tab' }).waitFor()
    await page.keyboard.press('Enter')
    await expect.poll(() => page.locator('[role="tab"][data-tab-id]').count()).toBe(0)
    expect(await tabsOf(ws.id)).toEqual([])

    await page.getByRole('button', { name: /^Browser/ }).click()
    await expect.poll(() => page.locator('[role="tab"][data-tab-id]').count()).toBe(1)
    await page.locator('[role="tab"] button[aria-label^="Close "]').click()
    await expect.poll(() => page.locator('[role="tab"][data-tab-id]').count()).toBe(0)
    expect(await dialog(page).count()).toBe(0)
    expect(await tabsOf(ws.id)).toEqual([])
  })

  it('sends a worktree branch from a repository when the switch is on', async () => {
    const { page, ws } = await workspacePage('repo', { repo: true, prefs: { theme: 'light' } })
    await shot(page, 'code-empty-light')
    const posts = requestsOf(page, 'POST', /^\/panes$/)
    const toggle = page.getByRole('switch', { name: 'Run in a new git worktree' })
    expect(await toggle.isDisabled()).toBe(false)
    await toggle.click()
    await page.getByRole('button', { name: /^Terminal/ }).click()
    await expect.poll(() => posts.length).toBe(1)
    const body = posts[0]!.postDataJSON()
    expect(body.worktreeBranch).toMatch(/^shell-[0-9a-f]{4}$/)
    expect(body.workspaceId).toBe(ws.id)
    expect(body.besidePaneId).toBeUndefined()
    expect(body.direction).toBeUndefined()
  })

  it('launches the preset "Pair" in place of an empty active tab', async () => {
    const ws = await api.createWorkspace({ name: 'pair', path: folder('pair') })
    const empty = await api.createTab({ workspaceId: ws.id, title: 'New tab' })
    const page = await showWorkspace(ws)
    await page.locator(`[data-empty-tab="${empty.id}"]`).waitFor()
    await page.getByRole('button', { name: /^Pair/ }).click()
    await expect.poll(async () => (await tabsOf(ws.id)).map((t) => t.title)).toEqual(['Pair'])
    const panes = await panesOf(ws.id)
    expect(panes.map((p) => p.kind)).toEqual(['agent', 'agent'])
    await expect.poll(() => frames(page).count()).toBe(2)
    await expect.poll(() => page.locator('[role="tab"][data-tab-id]').count()).toBe(1)
  })
})

describe('tab bar', () => {
  it('renames a tab, keeps the name over a reload, and sends nothing for blanks', async () => {
    const { page, ws } = await shells('rename', 0)
    await tabItem(page, 'Terminal').dblclick()
    const field = page.getByRole('textbox', { name: 'Tab name' })
    await field.fill('Backend')
    await field.press('Enter')
    await expect.poll(async () => (await tabsOf(ws.id))[0]!.title).toBe('Backend')
    await reload(page)
    expect(await tabLabels(page)).toEqual(['Backend'])
    const patches = requestsOf(page, 'PATCH', /^\/tabs\//)
    await tabItem(page, 'Backend').dblclick()
    await page.getByRole('textbox', { name: 'Tab name' }).fill('   ')
    await page.getByRole('textbox', { name: 'Tab name' }).press('Enter')
    await tabItem(page, 'Backend').dblclick()
    await page.getByRole('textbox', { name: 'Tab name' }).fill('Other')
    await page.getByRole('textbox', { name: 'Tab name' }).press('Escape')
    expect(await tabLabels(page)).toEqual(['Backend'])
    // A rename after them is the first that is sent.
    await tabItem(page, 'Backend').dblclick()
    await page.getByRole('textbox', { name: 'Tab name' }).fill('Final')
    await page.getByRole('textbox', { name: 'Tab name' }).press('Enter')
    await expect.poll(() => patches.length).toBeGreaterThan(0)
    expect(patches.map((r) => r.postDataJSON())).toEqual([{ title: 'Final' }])
  })

  it('reorders tabs by dragging, and a short drag only selects', async () => {
    const ws = await api.createWorkspace({ name: 'order', path: folder('order') })
    for (const title of ['A', 'B', 'C']) await api.createTab({ workspaceId: ws.id, title })
    const page = await showWorkspace(ws)
    expect(await tabLabels(page)).toEqual(['A', 'B', 'C'])
    const c = (await tabItem(page, 'C').boundingBox())!
    const a = (await tabItem(page, 'A').locator('[data-tab-label]').boundingBox())!
    await dragBy(page, tabItem(page, 'A').locator('[data-tab-label]'), c.x + c.width + 4 - (a.x + a.width / 2))
    await expect.poll(() => tabLabels(page)).toEqual(['B', 'C', 'A'])
    await expect.poll(async () => (await tabsOf(ws.id)).map((t) => t.title)).toEqual(['B', 'C', 'A'])
    expect(await tabItem(page, 'A').getAttribute('aria-selected')).toBe('true')

    const patches = requestsOf(page, 'PATCH', /^\/tabs\//)
    await dragBy(page, tabItem(page, 'C').locator('[data-tab-label]'), 3)
    expect(await tabItem(page, 'C').getAttribute('aria-selected')).toBe('true')
    expect(await tabLabels(page)).toEqual(['B', 'C', 'A'])
    await requestBarrier(page)
    expect(patches).toEqual([])
  })

  it('stores exactly the changed positions when the first of four moves to index 2', async () => {
    const ws = await api.createWorkspace({ name: 'four', path: folder('four') })
    for (const title of ['A', 'B', 'C', 'D']) await api.createTab({ workspaceId: ws.id, title })
    const page = await showWorkspace(ws)
    const patches = requestsOf(page, 'PATCH', /^\/tabs\//)
    const c = (await tabItem(page, 'C').boundingBox())!
    const d = (await tabItem(page, 'D').boundingBox())!
    const a = (await tabItem(page, 'A').locator('[data-tab-label]').boundingBox())!
    // Right of C's centre, left of D's.
    const x = (c.x + c.width / 2 + d.x + d.width / 2) / 2
    await dragBy(page, tabItem(page, 'A').locator('[data-tab-label]'), x - (a.x + a.width / 2))
    await expect.poll(async () => (await tabsOf(ws.id)).map((t) => t.title)).toEqual(['B', 'C', 'A', 'D'])
    await requestBarrier(page)
    expect(patches.length).toBe(3)
  })

  it('shows the waiting dot and one kind icon per kind', async () => {
    const ws = await api.createWorkspace({ name: 'marks', path: folder('marks') })
    const first = await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude' })
    const tabId = first.tab.id
    let last = first.pane.id
    const add = async (body: Partial<Pane> & { kind: Pane['kind'] }) => {
      const made = await api.createPane({ workspaceId: ws.id, tabId, besidePaneId: last, direction: 'row', ...body } as never)
      last = made.pane.id
      return made
    }
    const second = await add({ kind: 'agent', engine: 'claude' })
    await add({ kind: 'agent', engine: 'codex' })
    await add({ kind: 'shell' })
    await add({ kind: 'browser', url: 'http://localhost:3000' } as never)
    const page = await showWorkspace(ws)
    const item = page.locator(`[role="tab"][data-tab-id="${tabId}"]`)
    await item.waitFor()
    expect(await item.getByRole('img').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')))).toEqual([
      'claude', 'codex', 'terminal',
    ])
    await agentStatus.working(first.pane.id)
    await item.getByRole('img', { name: 'Working' }).waitFor()
    await agentStatus.waiting(second.pane.id)
    await item.getByRole('img', { name: 'Needs you' }).waitFor()
    expect(await item.getByRole('img', { name: 'Working' }).count()).toBe(0)
    await shot(page, 'code-four-panes-dark')
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    await shot(page, 'code-four-panes-light')
  })
})

describe('split layout', () => {
  it('splits, evens out, closes, resizes, zooms and opens a tab', async () => {
    const { page, ws, tab } = await shells('split', 2)
    expect(sizesOf((await tab()).layout)).toEqual([0.5, 0.25, 0.25])
    const widths = await frames(page).evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width))
    expect(widths[1]! / widths[0]!).toBeCloseTo(0.5, 1)

    await page.getByRole('separator').first().dblclick()
    await expect.poll(async () => sizesOf((await tab()).layout).map((x) => +x.toFixed(4))).toEqual([0.3333, 0.3333, 0.3333])

    const [, middle, right] = idsOf((await tab()).layout)
    await frameOf(page, middle!).getByRole('button', { name: 'Close pane (Ctrl+Shift+W)' }).click()
    await expect.poll(() => frames(page).count()).toBe(2)
    expect(await frameOf(page, right!).evaluate((e) => e.className.includes('ring-1'))).toBe(true)
    await expect.poll(async () => sizesOf((await tab()).layout)).toEqual([0.5, 0.5])

    const patches = requestsOf(page, 'PATCH', /^\/tabs\//)
    const split = (await page.getByRole('separator').locator('..').boundingBox())!
    await dragBy(page, page.getByRole('separator'), split.width * 0.1)
    await expect.poll(() => patches.length).toBe(1)
    const sent = sizesOf(patches[0]!.postDataJSON().layout)
    expect(sent[0]).toBeCloseTo(0.6, 2)
    expect(sent[1]).toBeCloseTo(0.4, 2)
    await dragBy(page, page.getByRole('separator'), split.width)
    await expect.poll(() => patches.length).toBe(2)
    expect(sizesOf(patches[1]!.postDataJSON().layout).map((x) => +x.toFixed(4))).toEqual([0.88, 0.12])

    const before = await frames(page).evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()))
    const [leftId] = idsOf((await tab()).layout)
    await frameOf(page, leftId!).getByRole('button', { name: 'Maximize pane (Ctrl+Shift+Alt+Enter)' }).click()
    expect(await frameOf(page, right!).isVisible()).toBe(false)
    expect(await page.getByRole('separator').count()).toBe(0)
    await frameOf(page, leftId!).getByRole('button', { name: 'Restore layout (Ctrl+Shift+Alt+Enter)' }).click()
    const after = await frames(page).evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()))
    for (const [i, box] of before.entries()) {
      for (const k of ['x', 'y', 'width', 'height'] as const) expect(Math.abs(after[i]![k] - box[k])).toBeLessThanOrEqual(1)
    }

    await press(page, '⌘T')
    await expect.poll(async () => (await tabsOf(ws.id)).length).toBe(2)
    const created = (await tabsOf(ws.id))[1]!
    await expect.poll(() => page.locator(`[role="tab"][data-tab-id="${created.id}"]`).getAttribute('aria-selected')).toBe('true')
    expect(await page.locator(`[data-empty-tab="${created.id}"]`).isVisible()).toBe(true)
    expect(await frameOf(page, right!).isVisible()).toBe(false)
    const hiddenTab = page.locator(`[data-tab-panel="${(await tabsOf(ws.id))[0]!.id}"]`)
    expect(await hiddenTab.evaluate((e) => [getComputedStyle(e).visibility, getComputedStyle(e).display])).toEqual(['hidden', 'block'])
    expect((await frameOf(page, right!).boundingBox())!.width).toBeGreaterThan(100)
  })

  it('swaps panes by dragging a header, and not on a short drag or Escape', async () => {
    const { page, tab } = await shells('swap', 1)
    const [a, b] = idsOf((await tab()).layout)
    const header = frameOf(page, a!).locator('[data-pane-label]')
    const labelB = await frameOf(page, b!).locator('[data-pane-label]').textContent()
    const box = (await header.boundingBox())!
    const target = (await frameOf(page, b!).boundingBox())!
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2]
    const patches = requestsOf(page, 'PATCH', /^\/tabs\//)

    await page.mouse.move(x, y)
    await page.mouse.down()
    await page.mouse.move(x + 3, y)
    await page.mouse.up()
    expect(await page.evaluate(() => document.body.classList.contains('resizing'))).toBe(false)

    await page.mouse.move(x, y)
    await page.mouse.down()
    await page.mouse.move(target.x + target.width / 2, target.y + target.height / 2, { steps: 5 })
    await frameOf(page, b!).getByText(`Swap with ${labelB}`).waitFor()
    expect(await page.evaluate(() => document.body.classList.contains('resizing'))).toBe(true)
    await page.keyboard.press('Escape')
    await page.mouse.up()
    expect(await frameOf(page, b!).getByText(`Swap with ${labelB}`).count()).toBe(0)
    expect(await page.evaluate(() => document.body.classList.contains('resizing'))).toBe(false)
    await requestBarrier(page)
    expect(patches).toEqual([])
    expect(idsOf((await tab()).layout)).toEqual([a, b])

    await page.mouse.move(x, y)
    await page.mouse.down()
    await page.mouse.move(target.x + target.width / 2, target.y + target.height / 2, { steps: 5 })
    await frameOf(page, b!).getByText(`Swap with ${labelB}`).waitFor()
    await page.mouse.up()
    await expect.poll(async () => idsOf((await tab()).layout)).toEqual([b, a])
    expect(patches.length).toBe(1)
  })
})

describe('pane frame', () => {
  it('asks before closing a working agent', async () => {
    const ws = await api.createWorkspace({ name: 'working', path: folder('working') })
    const { pane } = await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude' })
    const page = await showWorkspace(ws)
    await agentStatus.working(pane.id)
    await frameOf(page, pane.id).getByRole('img', { name: 'Working' }).waitFor()
    await frameOf(page, pane.id).getByRole('button', { name: 'Close pane (Ctrl+Shift+W)' }).click()
    await dialog(page).getByText(`Close “${pane.label}”?`).waitFor()
    await dialog(page).getByText('This agent is still working. Closing the pane stops it.').waitFor()
    await dialog(page).getByRole('button', { name: 'Stop and close' }).waitFor()
    await dialog(page).getByRole('button', { name: 'Cancel' }).click()
    expect(await dialog(page).count()).toBe(0)
    expect((await panesOf(ws.id)).map((p) => p.id)).toEqual([pane.id])
    expect(await frameOf(page, pane.id).isVisible()).toBe(true)
  })

  it('drops the title below 420 px of frame width and the worktree chip below 340 px', async () => {
    const ws = await api.createWorkspace({ name: 'narrow', path: folder('narrow', true) })
    const { pane } = await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude', worktreeBranch: 'claude-0a1b' })
    const page = await showWorkspace(ws, { prefs: { sideOpen: false } })
    await agentStatus.working(pane.id, 'Fix the build')
    const frame = frameOf(page, pane.id)
    const title = frame.locator('[data-pane-title]')
    const chip = frame.locator('[data-worktree-chip]')
    await title.getByText('Fix the build').waitFor()
    for (const [width, titleShown, chipShown] of [[440, true, true], [400, false, true], [330, false, false]] as const) {
      await frame.evaluate((e, w) => (e.style.width = `${w}px`), width)
      await expect.poll(() => title.isVisible(), { message: `title at ${width}` }).toBe(titleShown)
      expect(await chip.isVisible(), `chip at ${width}`).toBe(chipShown)
    }
  })

  it('offers a shell’s menu, copies its path, and lists what GET /open-targets lists', async () => {
    const { page, ws } = await shells('menu', 0)
    const [pane] = await panesOf(ws.id)
    const listed = await api.listOpenTargets()
    await frameOf(page, pane!.id).getByRole('button', { name: 'Pane menu' }).click()
    const menu = page.getByRole('menu')
    await menu.getByRole('menuitem', { name: 'Copy path' }).waitFor()
    const names = listed.map((t) => (t.id === 'finder' ? 'File manager' : t.name))
    await expect.poll(() => menu.getByRole('menuitem').allTextContents()).toEqual(['Rename', 'Restart', 'Copy path', ...names])
    expect(await menu.getByText('Open in', { exact: true }).count()).toBe(listed.length > 0 ? 1 : 0)
    await menu.getByRole('menuitem', { name: 'Copy path' }).click()
    expect(await page.getByRole('menu').count()).toBe(0)
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe(pane!.cwd)
  })

  it('names the file manager in the Open-in section and reports a refused target', async () => {
    const ws = await api.createWorkspace({ name: 'targets', path: folder('targets') })
    const { pane } = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const targets = [{ id: 'finder', name: 'Finder' }, { id: 'vscode', name: 'Visual Studio Code' }]
    const page = await showWorkspace(ws, { lists: { '/open-targets': targets } })
    const opens = requestsOf(page, 'POST', /\/open$/)
    await frameOf(page, pane.id).getByRole('button', { name: 'Pane menu' }).click()
    const menu = page.getByRole('menu')
    await menu.getByText('Open in', { exact: true }).waitFor()
    expect(await menu.getByRole('menuitem').allTextContents()).toEqual(['Rename', 'Restart', 'Copy path', 'File manager', 'Visual Studio Code'])
    await settle(page)
    await shot(page, 'code-pane-menu-dark')
    await menu.getByRole('menuitem', { name: 'Visual Studio Code' }).click()
    await expect.poll(() => opens.length).toBe(1)
    expect(opens[0]!.postDataJSON()).toEqual({ target: 'vscode' })
    await page.getByRole('status').getByText('Unknown or unavailable target').waitFor()
  })

  it('confirms closing a worktree pane with its removal', async () => {
    const ws = await api.createWorkspace({ name: 'wt', path: folder('wt', true) })
    const { pane } = await api.createPane({ workspaceId: ws.id, kind: 'shell', worktreeBranch: 'shell-abcd' })
    const page = await showWorkspace(ws, { prefs: { theme: 'light' } })
    await frameOf(page, pane.id).locator('[data-worktree-chip]').getByText('shell-abcd').waitFor()
    await frameOf(page, pane.id).getByRole('button', { name: 'Pane menu' }).click()
    await page.getByRole('menuitem', { name: 'Close and remove worktree' }).waitFor()
    await settle(page)
    await shot(page, 'code-pane-menu-light')
    await page.getByRole('menuitem', { name: 'Close and remove worktree' }).click()
    await dialog(page).getByText('Close and remove worktree?').waitFor()
    await dialog(page)
      .getByText(
        `The pane closes and ${pane.worktree!.path} is removed. The branch shell-abcd is kept. A worktree with uncommitted changes is not removed.`,
      )
      .waitFor()
    await dialog(page).getByRole('button', { name: 'Remove worktree' }).waitFor()
    await dialog(page).getByRole('button', { name: 'Cancel' }).click()
    await dialog(page).waitFor({ state: 'detached' })
    expect((await panesOf(ws.id)).map((p) => p.id)).toEqual([pane.id])
    expect(existsSync(pane.worktree!.path)).toBe(true)
  })

  it('shows a long path shortened in the New-pane menu and opens a shell beside', async () => {
    const { page, ws } = await shells('a-rather-long-workspace-folder-name', 0)
    expect(ws.path.length).toBeGreaterThan(34)
    const [pane] = await panesOf(ws.id)
    await frameOf(page, pane!.id).getByRole('button', { name: 'New pane' }).click()
    const menu = page.getByRole('menu')
    await menu.getByText(`${ws.path.slice(0, 14)}…${ws.path.slice(-18)}`, { exact: true }).waitFor()
    await settle(page)
    await shot(page, 'code-new-pane-menu-dark')
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    await shot(page, 'code-new-pane-menu-light')
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'))
    const posts = requestsOf(page, 'POST', /^\/panes$/)
    await menu.getByRole('menuitem', { name: /^Terminal/ }).click()
    await expect.poll(() => frames(page).count()).toBe(2)
    expect(posts[0]!.postDataJSON()).toEqual({
      workspaceId: ws.id, kind: 'shell', tabId: pane!.tabId, besidePaneId: pane!.id, direction: 'row',
    })
  })
})

describe('dead panes', () => {
  it('offer restarts after a server restart', async () => {
    const ws = await api.createWorkspace({ name: 'dead', path: folder('dead') })
    const first = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const second = await api.createPane({ workspaceId: ws.id, kind: 'shell', tabId: first.tab.id, besidePaneId: first.pane.id, direction: 'row' })
    const agent = await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude', resumeId: 'session-1' })
    await s.server.restart()
    const page = await showWorkspace(ws)
    // The agent's tab is the newest; the shells' tab comes first.
    const centred = frameOf(page, agent.pane.id).locator('[data-dead-pane="centred"]')
    await centred.getByRole('button', { name: /^Resume/ }).waitFor()
    const claude = (await api.listEngines()).find((e) => e.id === 'claude')!
    await centred.getByText(`Session paused · ${claude.name}`, { exact: true }).waitFor()
    await shot(page, 'code-dead-centred-dark')
    await page.locator(`[role="tab"][data-tab-id="${first.tab.id}"]`).click()
    const banner = frameOf(page, first.pane.id).locator('[data-dead-pane="banner"]')
    await banner.getByText('Session paused', { exact: true }).waitFor()
    await banner.getByText('Restart to open a new shell here.').waitFor()
    await banner.getByRole('button', { name: 'Restart all 2' }).waitFor()
    await banner.getByRole('button', { name: /^Restart/ }).last().waitFor()
    await shot(page, 'code-dead-banner-dark')
    const light = await showWorkspace(ws, { prefs: { theme: 'light' } })
    await frameOf(light, agent.pane.id).locator('[data-dead-pane="centred"]').waitFor()
    await shot(light, 'code-dead-centred-light')
    await light.locator(`[role="tab"][data-tab-id="${first.tab.id}"]`).click()
    await frameOf(light, first.pane.id).locator('[data-dead-pane="banner"]').waitFor()
    await shot(light, 'code-dead-banner-light')
    const restarts = requestsOf(page, 'POST', /\/restart$/)
    await frameOf(page, first.pane.id).click({ position: { x: 30, y: 60 } })
    await page.keyboard.press('Enter')
    await page.keyboard.press('Enter')
    await expect.poll(async () => (await panesOf(ws.id)).find((p) => p.id === first.pane.id)?.alive).toBe(true)
    await requestBarrier(page)
    expect(restarts.map((r) => new URL(r.url()).pathname)).toEqual([`/panes/${first.pane.id}/restart`])
    void second
  })
})
