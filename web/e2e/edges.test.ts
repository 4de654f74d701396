import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page, Request, WebSocketRoute } from 'playwright-core'
import { api, git, makeRepo, open, press, shot, suite, terminalRows, writeFiles } from './harness'
import type { Workspace } from '../src/types'

// What a user meets at the edges of the page: a bare Enter in the branch switcher, the Command
// menu's new pane while the focus is left in another tab, the terminal's refused frames.

const s = suite()

let made = 0
async function workspace(name: string): Promise<{ ws: Workspace; repo: string }> {
  const repo = makeRepo(join(s.server.home, 'edges', `${++made}`, name), name)
  return { ws: await api.createWorkspace({ name, path: repo }), repo }
}

// A page in Code mode showing the workspace `name` (the sidebar row clicked).
async function codePage(name: string, prefs: Record<string, unknown> = {}): Promise<Page> {
  const { page } = await s.context({ prefs: { mode: 'code', ...prefs } })
  await open(page)
  await page.locator('[data-sidebar]').getByText(name, { exact: true }).click()
  return page
}

function requests(p: Page, method: string, path: RegExp): Request[] {
  const out: Request[] = []
  p.on('request', (r) => {
    if (r.method() === method && path.test(new URL(r.url()).pathname)) out.push(r)
  })
  return out
}

const frameOf = (p: Page, paneId: string) => p.locator(`[data-pane-id="${paneId}"]`)

describe('branch switcher', () => {
  it('a bare Enter checks out nothing: no row is highlighted until one is picked', async () => {
    const { ws, repo } = await workspace('bare-enter')
    git(repo, 'branch', 'feature-x')
    const p = await codePage(ws.name, { sideOpen: true, sideTab: 'changes' })
    const checkouts = requests(p, 'POST', /\/git\/checkout$/)
    await p.locator(':is([title="Switch branch"], [data-tip="Switch branch"])').click()
    const field = p.getByRole('textbox', { name: 'Find or create a branch' })
    await p.locator('button[data-branch="feature-x"]').waitFor()
    expect(await p.locator('[data-highlighted="true"]').count()).toBe(0)
    await field.press('Enter')
    // A query that names no branch and cannot be created: Enter does nothing either.
    await field.fill('no such~branch')
    await field.press('Enter')
    // The barrier: a creatable name, whose checkout must be the first one.
    await field.fill('made-here')
    await p.getByRole('button', { name: 'Create made-here' }).waitFor()
    await field.press('Enter')
    await expect.poll(() => checkouts.length).toBe(1)
    expect(checkouts[0]!.postDataJSON()).toEqual({ branch: 'made-here', create: true })
    await expect.poll(() => git(repo, 'branch', '--show-current').trim()).toBe('made-here')
  })
})

describe('Command menu', () => {
  it('"Terminal" opens the pane in the shown tab when the focus was left in another', async () => {
    const { ws } = await workspace('menu-terminal')
    const first = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const other = await api.createTab({ workspaceId: ws.id, title: 'Other' })
    const p = await codePage(ws.name)
    const created = requests(p, 'POST', /^\/panes$/)
    // The focus goes to the pane of the first tab, then the other tab is shown.
    await frameOf(p, first.pane.id).locator('.xterm-screen').click()
    await p.locator(`[role="tab"][data-tab-id="${other.id}"]`).click()
    await expect.poll(() => frameOf(p, first.pane.id).isVisible()).toBe(false)
    await press(p, '⌘K')
    const menu = p.getByRole('dialog', { name: 'Command menu' })
    await menu.getByRole('textbox').fill('Terminal')
    await p.keyboard.press('Enter')
    await expect.poll(() => created.length).toBe(1)
    expect(created[0]!.postDataJSON()).toEqual({ kind: 'shell', workspaceId: ws.id, tabId: other.id })
    await created[0]!.response()
    const made = (await api.listPanes()).find((x) => x.workspaceId === ws.id && x.id !== first.pane.id)!
    expect(made.tabId).toBe(other.id)
    await expect.poll(() => frameOf(p, made.id).isVisible()).toBe(true)
  })
})

describe('terminal error frames', () => {
  it('hides a frame refused for want of a process by its status, and shows other refusals whatever their words', async () => {
    const { ws } = await workspace('refusals')
    const shell = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const { page: p } = await s.context({ prefs: { mode: 'code' } })
    // The pane's socket passes through; `route` lets the test add frames of its own.
    let route: WebSocketRoute | undefined
    await p.routeWebSocket(/\/panes\/[^/]+\/terminal$/, (ws) => {
      const server = ws.connectToServer()
      server.onMessage((m) => ws.send(m))
      ws.onMessage((m) => server.send(m))
      route = ws
    })
    await open(p)
    await p.locator('[data-sidebar]').getByText(ws.name, { exact: true }).click()
    await frameOf(p, shell.pane.id).locator('.xterm-helper-textarea').waitFor({ state: 'attached' })
    await expect.poll(() => route !== undefined).toBe(true)
    const screen = async () => (await terminalRows(p, shell.pane.id)).join('\n')
    route!.send(JSON.stringify({ message: 'Der Prozess läuft nicht', status: 409, t: 'e' }))
    route!.send(JSON.stringify({ message: 'Frame refused: the sender is not running the protocol', status: 400, t: 'e' }))
    // The barrier: output sent after both frames.
    route!.send(JSON.stringify({ d: 'barrier-after-refusals\r\n', t: 'o' }))
    await expect.poll(screen).toContain('barrier-after-refusals')
    const shown = await screen()
    expect(shown).toContain('Frame refused: the sender is not running the protocol')
    expect(shown).not.toContain('Der Prozess')
  })
})

describe('dialog focus', () => {
  it.each<[string, (p: Page) => Promise<void>]>([
    ['Cancel', (p) => p.getByRole('alertdialog').getByRole('button', { name: 'Cancel' }).click()],
    ['Escape', (p) => p.keyboard.press('Escape')],
  ])('the discard question gives the focus back to the row it was asked from on %s', async (_name, close) => {
    const { ws, repo } = await workspace(`discard-${made + 1}`)
    writeFiles(repo, { 'README.md': 'changed\n' })
    const p = await codePage(ws.name, { sideOpen: true, sideTab: 'changes' })
    const row = p.locator('[data-path="README.md"][data-staged="0"]')
    await row.hover()
    await row.getByRole('button', { name: 'Discard', exact: true }).click()
    const question = p.getByRole('alertdialog')
    await question.waitFor()
    await close(p)
    await question.waitFor({ state: 'detached' })
    await expect.poll(() => row.evaluate((el) => el.contains(document.activeElement))).toBe(true)
  })
})

describe('layout edges', () => {
  it('keeps the active tab in view when the window narrows', async () => {
    const { ws } = await workspace('many-tabs')
    const tabs = []
    for (let i = 1; i <= 14; i++) tabs.push(await api.createTab({ workspaceId: ws.id, title: `A long tab title ${i}` }))
    const p = await codePage(ws.name)
    const last = tabs.at(-1)!
    const item = p.locator(`[role="tab"][data-tab-id="${last.id}"]`)
    await item.click()
    const strip = p.locator('[role="tablist"]:has([data-tab-id])')
    // The part of the active tab outside the strip's visible box, in pixels.
    const outside = async () => {
      const [s, t] = [(await strip.boundingBox())!, (await item.boundingBox())!]
      return Math.max(0, s.x - t.x) + Math.max(0, t.x + t.width - (s.x + s.width))
    }
    await expect.poll(outside).toBeLessThan(1)
    await shot(p, 'edges-tabs-wide')
    await p.setViewportSize({ width: 1300, height: 1000 })
    await expect.poll(async () => (await strip.boundingBox())!.width).toBeLessThan(1000)
    await shot(p, 'edges-tabs-narrow')
    await expect.poll(outside).toBeLessThan(1)
  })

  it.each([96, 120, 149])('a dead pane %i px wide shows its icon and Restart only, inside the pane', async (width) => {
    const { ws } = await workspace(`narrow-dead-${width}`)
    const dead = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    await api.createPane({ workspaceId: ws.id, kind: 'shell', tabId: dead.tab.id, besidePaneId: dead.pane.id, direction: 'row' })
    const p = await codePage(ws.name)
    const frame = frameOf(p, dead.pane.id)
    await frame.locator('.xterm-screen').click()
    await p.keyboard.type('exit\n')
    const card = frame.locator('[data-dead-card]')
    await card.waitFor()
    // The pane is narrowed to `width` through its split's share.
    const total = await p.locator('[role="separator"]').evaluate((el) => el.parentElement!.getBoundingClientRect().width)
    const tab = (await api.listTabs()).find((t) => t.id === dead.tab.id)!
    const layout = tab.layout as { type: 'split'; sizes: number[] }
    const share = width / total
    await api.updateTab(tab.id, { layout: { ...layout, sizes: [share, 1 - share] } as typeof tab.layout })
    await expect.poll(async () => Math.round((await frame.boundingBox())!.width)).toBeLessThanOrEqual(width + 2)
    const restart = card.getByRole('button', { name: /^Restart/ })
    await restart.waitFor()
    await shot(frame, `edges-dead-${width}`)
    const paneBox = (await frame.boundingBox())!
    for (const box of [(await card.boundingBox())!, (await restart.boundingBox())!]) {
      expect(box.x).toBeGreaterThanOrEqual(paneBox.x)
      expect(box.x + box.width).toBeLessThanOrEqual(paneBox.x + paneBox.width)
    }
    // Nothing in the card is cut: every element's content fits its box.
    expect(await card.evaluate((el) => [...el.querySelectorAll('*')].filter((e) => (e as HTMLElement).offsetWidth > 1 && e.scrollWidth > e.clientWidth + 1).length)).toBe(0)
    expect(await card.locator('[data-dead-text]').isVisible()).toBe(false)
    expect(await restart.isVisible()).toBe(true)
  })
})
