import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Locator, Page } from 'playwright-core'
import { agentStatus, answerList, api, makeRepo, open, shot, suite, type ContextOptions } from './harness'
import type { Workspace } from '../src/types'

// The sidebar against the server: groups, the workspace menu, waiting marks, pane-row drags,
// Thread mode rows, the footer's theme button.

const s = suite()

async function page(options: ContextOptions & { workspaces?: Workspace[] } = {}): Promise<Page> {
  const { context, page } = await s.context(options)
  if (options.workspaces) await answerList(context, '/workspaces', options.workspaces)
  await open(page)
  await page.locator('[data-sidebar]').waitFor()
  return page
}

let n = 0
const workspace = (name: string) => api.createWorkspace({ name, path: makeRepo(join(s.server.home, 'projects', `${++n}-${name}`)) })

const sidebar = (p: Page) => p.locator('[data-sidebar]')
const row = (p: Page, ws: Workspace) => p.locator(`[data-workspace-row="${ws.id}"] > div`).first()
const paneRow = (p: Page, id: string) => p.locator(`[data-pane-row="${id}"]`)
const groupTitles = (p: Page) => sidebar(p).locator('section > div:first-child').allTextContents()

async function menu(p: Page, target: Locator, item: string): Promise<void> {
  await target.hover()
  await target.getByRole('button', { name: 'More' }).click()
  await p.getByRole('menuitem', { name: item }).click()
}

describe('sidebar', () => {
  it.each(['code', 'thread'])('without workspaces offers to add one (%s mode)', async (mode) => {
    const p = await page({ workspaces: [], prefs: { mode } })
    await sidebar(p).getByText('Add a project folder to start running agents in it.').waitFor()
    await sidebar(p).getByRole('button', { name: 'Add workspace', exact: true }).last().waitFor()
    expect(await groupTitles(p)).toEqual([])
    expect(await sidebar(p).locator('> div').first().textContent()).toBe(mode === 'code' ? 'Workspaces' : 'Threads')
  })

  it('pins a workspace into its own group and removes one after asking', async () => {
    const alpha = await workspace('alpha')
    let p = await page()
    expect(await groupTitles(p)).toEqual(['Folders'])
    await menu(p, row(p, alpha), 'Pin to top')
    await expect.poll(() => groupTitles(p)).toEqual(['Pinned'])
    expect((await api.listWorkspaces()).find((w) => w.id === alpha.id)?.pinned).toBe(true)
    expect(await sidebar(p).locator('section').first().evaluate((e) => getComputedStyle(e).marginTop)).toBe('0px')

    const beta = await workspace('beta')
    p = await page()
    expect(await groupTitles(p)).toEqual(['Pinned', 'Folders'])
    expect(await sidebar(p).locator('section').nth(1).evaluate((e) => getComputedStyle(e).marginTop)).toBe('12px')
    expect(await row(p, alpha).getAttribute('data-current')).toBe('true')
    await menu(p, row(p, alpha), 'Remove workspace')
    const dialog = p.getByRole('alertdialog')
    await dialog.getByText('Remove “alpha”?').waitFor()
    await dialog.getByText('Its panes and threads are closed and removed from Vantrel. The folder on disk is not touched.').waitFor()
    await p.keyboard.press('Enter')
    await expect.poll(async () => (await api.listWorkspaces()).some((w) => w.id === alpha.id)).toBe(false)
    await expect.poll(() => row(p, beta).getAttribute('data-current')).toBe('true')
    expect(await groupTitles(p)).toEqual(['Folders'])
    await api.deleteWorkspace(beta.id)
  })

  it('marks waiting panes on their workspace', async () => {
    const ws = await workspace('waiting')
    const panes = []
    for (let i = 0; i < 3; i++) panes.push((await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude' })).pane)
    const p = await page()
    const mark = row(p, ws).locator('[data-waiting-mark]')
    await agentStatus.waiting(panes[0]!.id)
    await mark.waitFor()
    expect((await mark.textContent())?.trim()).toBe('')
    expect(await mark.getAttribute('title')).toBe('1 waiting for you')
    await agentStatus.waiting(panes[1]!.id)
    await agentStatus.waiting(panes[2]!.id)
    await expect.poll(() => mark.textContent()).toBe('3')
    expect(await mark.getAttribute('title')).toBe('3 waiting for you')
    await shot(p, 'sidebar-code')
    await api.deleteWorkspace(ws.id)
  })

  it('drags pane rows to reorder a tab, and ignores short or cancelled drags', async () => {
    const ws = await workspace('drag')
    const p1 = (await api.createPane({ workspaceId: ws.id, kind: 'shell', label: 'P1' })).pane
    const p2 = (await api.createPane({ workspaceId: ws.id, kind: 'shell', label: 'P2', tabId: p1.tabId, besidePaneId: p1.id })).pane
    const p3 = (await api.createPane({ workspaceId: ws.id, kind: 'shell', label: 'P3', tabId: p1.tabId, besidePaneId: p2.id })).pane
    const order = async () => {
      const tab = (await api.listTabs()).find((t) => t.id === p1.tabId)
      return JSON.stringify(tab?.layout).match(/"paneId":"[^"]+"/g)?.map((m) => m.slice(10, -1))
    }
    expect(await order()).toEqual([p1.id, p2.id, p3.id])
    const p = await page()
    const requests: string[] = []
    p.on('request', (r) => {
      if (r.method() === 'PATCH') requests.push(r.url())
    })
    await expect.poll(() => p.locator('[data-highlighted]').getAttribute('data-pane-row')).toBe(p3.id)
    const box = async (id: string) => (await paneRow(p, id).boundingBox())!

    // 4 px: a click that focuses P1 and stores nothing.
    let b = await box(p1.id)
    await p.mouse.move(b.x + 40, b.y + b.height / 2)
    await p.mouse.down()
    await p.mouse.move(b.x + 40, b.y + b.height / 2 + 4, { steps: 2 })
    await p.mouse.up()
    await expect.poll(() => paneRow(p, p1.id).getAttribute('data-highlighted')).toBe('true')

    // 6 px, then Escape: nothing changes and the focus stays where it was.
    await paneRow(p, p2.id).click()
    await expect.poll(() => paneRow(p, p2.id).getAttribute('data-highlighted')).toBe('true')
    b = await box(p1.id)
    await p.mouse.move(b.x + 40, b.y + b.height / 2)
    await p.mouse.down()
    await p.mouse.move(b.x + 40, b.y + b.height / 2 + 6, { steps: 2 })
    await expect.poll(() => p.evaluate(() => document.body.classList.contains('resizing'))).toBe(true)
    await p.keyboard.press('Escape')
    await p.mouse.up()
    expect(await p.evaluate(() => document.body.classList.contains('resizing'))).toBe(false)
    expect(await paneRow(p, p2.id).getAttribute('data-highlighted')).toBe('true')
    expect(requests).toEqual([])

    // Below P3: the accent line, then P2, P3, P1.
    b = await box(p1.id)
    const last = await box(p3.id)
    await p.mouse.move(b.x + 40, b.y + b.height / 2)
    await p.mouse.down()
    await p.mouse.move(b.x + 40, last.y + last.height - 2, { steps: 6 })
    await p.locator('[data-drop-line]').waitFor()
    expect(await paneRow(p, p1.id).evaluate((e) => getComputedStyle(e).opacity)).toBe('0.5')
    await p.mouse.up()
    await expect.poll(order).toEqual([p2.id, p3.id, p1.id])
    expect(await p.locator('[data-drop-line]').count()).toBe(0)
    expect(requests).toHaveLength(1)
    await api.deleteWorkspace(ws.id)
  })

  it('asks before its close button stops a working agent', async () => {
    const ws = await workspace('close')
    const shell = (await api.createPane({ workspaceId: ws.id, kind: 'shell', label: 'plain' })).pane
    const busy = (await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude', tabId: shell.tabId, besidePaneId: shell.id })).pane
    await agentStatus.working(busy.id)
    const p = await page()
    await paneRow(p, busy.id).hover()
    await paneRow(p, busy.id).getByRole('button', { name: `Close ${busy.label}` }).click()
    const dialog = p.getByRole('alertdialog')
    await dialog.getByText(`Close “${busy.label}”?`).waitFor()
    await dialog.getByRole('button', { name: 'Cancel' }).click()
    expect((await api.listPanes()).some((x) => x.id === busy.id)).toBe(true)
    await paneRow(p, shell.id).hover()
    await paneRow(p, shell.id).getByRole('button', { name: 'Close plain' }).click()
    await expect.poll(async () => (await api.listPanes()).some((x) => x.id === shell.id)).toBe(false)
    expect(await dialog.count()).toBe(0)
    await api.deleteWorkspace(ws.id)
  })

  it('starts a thread from an empty workspace in Thread mode and keeps relative times moving', async () => {
    const empty = await workspace('fresh')
    const busy = await workspace('busy')
    const thread = await api.createThread({ workspaceId: busy.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
    const { page: p } = await s.context({ prefs: { mode: 'thread' } })
    await p.clock.install()
    await open(p)
    await sidebar(p).waitFor()
    await row(p, empty).click()
    const fresh = p.locator(`[data-workspace-row="${empty.id}"] [data-new-thread-row]`)
    await fresh.waitFor()
    expect(await fresh.textContent()).toBe('New threadnow')
    expect(await fresh.getAttribute('data-highlighted')).toBe('')
    await row(p, empty).click()
    await fresh.waitFor({ state: 'detached' })

    await row(p, busy).click()
    const threadRow = p.locator(`[data-thread-row="${thread.id}"]`)
    await threadRow.waitFor()
    expect(await threadRow.locator('span').last().textContent()).toBe('now')
    await shot(p, 'sidebar-thread')
    await p.clock.fastForward(120_000)
    await expect.poll(() => threadRow.locator('span').last().textContent()).toBe('2m')
    await api.deleteWorkspace(empty.id)
    await api.deleteWorkspace(busy.id)
  })

  it('switches the theme from its footer, across a reload', async () => {
    const p = await page()
    await p.getByRole('button', { name: 'Light theme' }).click()
    expect(await p.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('light')
    await p.getByRole('button', { name: 'Dark theme' }).waitFor()
    await p.reload()
    await sidebar(p).waitFor()
    expect(await p.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('light')
    await p.getByRole('button', { name: 'Dark theme' }).waitFor()
  })
})

