import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  agentStatus, answerList, api, bridge, makeRepo, open, press, recordRequests, requestBarrier, settle, shot, suite,
  type ContextOptions,
} from './harness'
import type { Pane } from '../src/types'

// The application frame against the server: top bar, theme, shortcuts and the page's own menu.

const s = suite()

// A page of the interface with its start-up done; `panes` answers the start-up's pane list.
async function frame(options: ContextOptions & { panes?: Pane[] } = {}): Promise<Page> {
  const { context, page } = await s.context(options)
  // Registered last, so it wins over the empty list.
  if (options.panes) await answerList(context, '/panes', options.panes)
  await open(page)
  await page.locator('header').waitFor()
  return page
}

let folders = 0
// A new folder under the server's home.
function folder(name: string): string {
  const path = join(s.server.home, 'drops', `${++folders}`, name)
  mkdirSync(path, { recursive: true })
  return path
}

const T0 = '2026-01-01T00:00:00Z'
// A pane record as the server lists it.
const listedPane = (id: string, workspaceId: string, tabId: string, extra: Partial<Pane> = {}): Pane => ({
  id, workspaceId, tabId, kind: 'shell', label: id, title: id, status: 'idle', alive: true, createdAt: T0, updatedAt: T0, ...extra,
})

const toast = (page: Page) => page.getByRole('status')

const pressed = (page: Page, name: string) => page.getByRole('button', { name, exact: true }).getAttribute('aria-pressed')

describe('top bar', () => {
  it('names its controls with the Linux hints', async () => {
    const page = await frame()
    const labels = await page.locator('header button[aria-label]').evaluateAll((els) => els.map((e) => [e.getAttribute('aria-label'), e.getAttribute('title')]))
    expect(labels).toEqual([
      ['Toggle sidebar (Ctrl+Shift+B)', 'Toggle sidebar (Ctrl+Shift+B)'],
      ['Command menu (Ctrl+Shift+K)', 'Command menu (Ctrl+Shift+K)'],
      ['Notifications', 'Notifications'],
      ['Toggle side panel (Ctrl+Shift+J)', 'Toggle side panel (Ctrl+Shift+J)'],
    ])
    expect(await page.locator('header').textContent()).toContain('Vantrel')
    expect(await page.locator('header').getByRole('tab').allTextContents()).toEqual(['Code', 'Thread'])
    const regions = await page.locator('header, header > div').evaluateAll((els) => els.map((e) => e.getAttribute('data-drag-region')))
    expect(regions).toEqual(['true', 'true', null, 'true'])
    expect(await page.locator('header').evaluate((h) => getComputedStyle(h).height)).toBe('44px')
  })

  it.each([
    ['in a browser', false],
    ['in the desktop window', true],
  ])('keeps 12 px of left padding %s', async (_name, bridge) => {
    const page = await frame({ bridge })
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-desktop'))).toBe(bridge ? '1' : null)
    expect(await page.locator('header').evaluate((h) => getComputedStyle(h).paddingLeft)).toBe('12px')
  })

  it('takes the stored light theme', async () => {
    const page = await frame({ prefs: { theme: 'light' } })
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('light')
    await shot(page, 'frame-light')
  })

  it('switches mode and panels by shortcut, which no page listener ever sees', async () => {
    const page = await frame()
    await page.evaluate(() => {
      const w = window as unknown as { __seen: string[] }
      w.__seen = []
      document.addEventListener('keydown', (e) => {
        if (!/^(Control|Shift|Alt|Meta)/.test(e.code)) w.__seen.push(e.code)
      })
    })
    const selected = () => page.locator('header').getByRole('tab', { selected: true }).textContent()
    expect(await selected()).toBe('Code')
    await press(page, '⌘2')
    expect(await selected()).toBe('Thread')
    await press(page, '⌘1')
    expect(await selected()).toBe('Code')
    expect(await pressed(page, 'Toggle sidebar (Ctrl+Shift+B)')).toBe('false')
    await press(page, '⌘B')
    expect(await pressed(page, 'Toggle sidebar (Ctrl+Shift+B)')).toBe('true')
    expect(await pressed(page, 'Toggle side panel (Ctrl+Shift+J)')).toBe('false')
    await press(page, '⌘J')
    expect(await pressed(page, 'Toggle side panel (Ctrl+Shift+J)')).toBe('true')
    await page.keyboard.press('KeyA')
    expect(await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen)).toEqual(['KeyA'])
  })

  it('prevents the context menu on the top bar but not in a text field', async () => {
    const page = await frame()
    const prevented = (selector: string) =>
      page.evaluate((sel) => {
        const el = document.querySelector(sel)!
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
        el.dispatchEvent(e)
        return e.defaultPrevented
      }, selector)
    expect(await prevented('header')).toBe(true)
    await page.evaluate(() => {
      const input = document.createElement('input')
      input.id = 'probe'
      document.querySelector('main')!.append(input)
    })
    expect(await prevented('#probe')).toBe(false)
  })

  it('adds a tab with ⌘T', async () => {
    await api.createWorkspace({ name: 'tabs', path: makeRepo(join(s.server.home, 'projects', 'tabs')) })
    const page = await frame()
    const before = (await api.listTabs()).length
    await press(page, '⌘T')
    await expect.poll(async () => (await api.listTabs()).length).toBe(before + 1)
    await shot(page, 'frame-dark')
  })
})

describe('files dropped on the window and the folder pick', () => {
  it('adds two dropped folders, leaving the toast of the second', async () => {
    const page = await frame({ bridge: true })
    const [first, second] = [folder('first-project'), folder('second-project')]
    await bridge.emit(page, 'file-drop', { type: 'enter', paths: [first, second], x: 800, y: 500 })
    await bridge.emit(page, 'file-drop', { type: 'drop', paths: [first, second], x: 800, y: 500 })
    await expect.poll(() => toast(page).textContent()).toBe('Added second-project')
    const paths = (await api.listWorkspaces()).map((w) => w.path)
    expect(paths).toEqual(expect.arrayContaining([first, second]))
  })

  it('adds nothing for dropped files and says where they go', async () => {
    const page = await frame({ bridge: true })
    const before = (await api.listWorkspaces()).length
    await bridge.emit(page, 'file-drop', { type: 'drop', paths: ['/tmp/report.pdf', '/tmp/notes.txt'], x: 800, y: 500 })
    await expect.poll(() => toast(page).textContent()).toBe('Drop files onto a terminal pane or the message box to use them.')
    expect(await toast(page).evaluate((e) => getComputedStyle(e).color)).toBe('rgb(236, 236, 238)')
    expect((await api.listWorkspaces()).length).toBe(before)
  })

  it('toasts a folder the server refuses in the bad colour', async () => {
    const page = await frame({ bridge: true })
    await bridge.emit(page, 'file-drop', { type: 'drop', paths: [join(s.server.home, 'no', 'such-folder')], x: 800, y: 500 })
    await toast(page).waitFor()
    const bad = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bad').trim())
    expect(bad).toBe('#ef5a5a')
    expect(await toast(page).evaluate((e) => getComputedStyle(e).color)).toBe('rgb(239, 90, 90)')
    expect(await toast(page).textContent()).not.toBe('')
  })

  it('shows the workspace overlay while folders are dragged, worded by mode', async () => {
    const page = await frame({ bridge: true })
    const drag = { type: 'enter', paths: ['/tmp/x'], x: 700, y: 400 }
    await bridge.emit(page, 'file-drop', drag)
    await page.getByText('Drop a folder to add it as a workspace').waitFor()
    expect(await page.getByText('Drop files onto a terminal pane to paste their paths.').count()).toBe(1)
    await shot(page, 'overlay-dark')
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    await settle(page)
    await shot(page, 'overlay-light')
    await bridge.emit(page, 'file-drop', { ...drag, type: 'leave' })
    expect(await page.getByText('Drop a folder to add it as a workspace').count()).toBe(0)
    await press(page, '⌘2')
    await bridge.emit(page, 'file-drop', { ...drag, type: 'over' })
    expect(await page.getByText('Drop a folder to add it as a workspace').count()).toBe(0)
    await bridge.emit(page, 'file-drop', drag)
    await page.getByText('Drop files onto the message box to attach them.').waitFor()
    const pointer = await page.locator('.fixed.inset-2').evaluate((e) => getComputedStyle(e).pointerEvents)
    expect(pointer).toBe('none')
  })

  it('adds the folder picked by ⌘O and does nothing when the pick is cancelled', async () => {
    const page = await frame({ bridge: true })
    const picked = folder('picked-project')
    await bridge.answer(page, 'pick_folder', picked)
    await press(page, '⌘O')
    await expect.poll(() => toast(page).textContent()).toBe('Added picked-project')
    expect((await api.listWorkspaces()).map((w) => w.path)).toContain(picked)
    expect(await bridge.calls(page)).toContainEqual({ command: 'pick_folder', args: { title: 'Choose a project folder' } })
    await bridge.answer(page, 'pick_folder', null)
    const requests = recordRequests(page)
    const before = (await bridge.calls(page)).length
    await press(page, '⌘O')
    await expect.poll(async () => (await bridge.calls(page)).length).toBe(before + 1)
    await requestBarrier(page)
    expect(requests.filter((u) => u.endsWith('/workspaces'))).toEqual([])
    expect(await page.getByRole('dialog').count()).toBe(0)
  })
})

describe('closing a working agent asks first', () => {
  const working = (workspaceId: string) => listedPane('p-work', workspaceId, 't-work', { kind: 'agent', engine: 'claude', label: 'Claude', status: 'working' })
  const deletes = (urls: string[]) => urls.filter((u) => u.includes('/panes/p-work'))
  const confirm = (page: Page) => page.getByRole('alertdialog', { name: 'Close “Claude”?' })

  it('keeps the pane on Cancel, Escape, a press outside and Enter on a focused Cancel', async () => {
    const page = await frame({ panes: [working('w-listed')] })
    const requests: string[] = []
    page.on('request', (r) => r.method() === 'DELETE' && requests.push(r.url()))
    const ways: [string, () => Promise<void>][] = [
      ['Cancel', () => confirm(page).getByRole('button', { name: 'Cancel' }).click()],
      ['Escape', () => page.keyboard.press('Escape')],
      ['a press outside', () => page.mouse.click(20, 980)],
      ['Enter on Cancel', async () => {
        await confirm(page).getByRole('button', { name: 'Cancel' }).focus()
        await page.keyboard.press('Enter')
      }],
    ]
    for (const [, way] of ways) {
      await press(page, '⌘W')
      await confirm(page).waitFor()
      expect(await confirm(page).textContent()).toContain('This agent is still working. Closing the pane stops it.')
      await way()
      await confirm(page).waitFor({ state: 'detached' })
    }
    expect(deletes(requests)).toEqual([])
  })

  it('closes it on Enter with the focus in the page', async () => {
    const page = await frame({ panes: [working('w-listed')] })
    const requests: string[] = []
    page.on('request', (r) => r.method() === 'DELETE' && requests.push(r.url()))
    await press(page, '⌘W')
    await confirm(page).waitFor()
    await shot(page, 'confirm-dark')
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    await settle(page)
    await shot(page, 'confirm-light')
    await page.keyboard.press('Enter')
    await confirm(page).waitFor({ state: 'detached' })
    await expect.poll(() => deletes(requests).length).toBe(1)
  })

  it('shows a toast raised under the confirmation above its overlay', async () => {
    const page = await frame({ bridge: true, panes: [working('w-listed')] })
    await press(page, '⌘W')
    await confirm(page).waitFor()
    await bridge.emit(page, 'file-drop', { type: 'drop', paths: ['/tmp/report.pdf'], x: 10, y: 990 })
    await toast(page).waitFor()
    const onTop = await toast(page).evaluate((el) => {
      const r = el.getBoundingClientRect()
      return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))
    })
    expect(onTop).toBe(true)
  })

  it('leaves a pane of another tab alone after ⌘T: ⌘W does nothing', async () => {
    const ws = await api.createWorkspace({ name: 'stale', path: makeRepo(join(s.server.home, 'projects', 'stale')) })
    const page = await frame({ panes: [listedPane('p-shell', ws.id, 't-first')] })
    const requests: string[] = []
    page.on('request', (r) => r.method() === 'DELETE' && requests.push(r.url()))
    const before = (await api.listTabs()).length
    await press(page, '⌘T')
    await expect.poll(async () => (await api.listTabs()).length).toBe(before + 1)
    // The page shows the new tab before ⌘W.
    await expect.poll(() => page.locator('[role="tab"][data-tab-id][aria-selected="true"]').textContent()).toContain('New tab')
    await press(page, '⌘W')
    await requestBarrier(page)
    expect(requests).toEqual([])
  })
})

describe('live updates', () => {
  it('asks for the usage once at start, then every 60 s', async () => {
    const { page } = await s.context()
    await page.clock.install()
    const requests = recordRequests(page)
    await open(page)
    await page.locator('header').waitFor()
    const usage = () => requests.filter((u) => u.endsWith('/usage')).length
    expect(usage()).toBe(1)
    await page.clock.runFor(59_000)
    expect(usage()).toBe(1)
    await page.clock.runFor(1_000)
    await expect.poll(usage).toBe(2)
  })

  it('shows waiting agents without reload, also after a server restart', async () => {
    const ws = await api.createWorkspace({ name: 'live', path: makeRepo(join(s.server.home, 'projects', 'live')) })
    const agent = () => api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude' }).then((a) => a.pane)
    const [a, b] = [await agent(), await agent()]
    const page = await frame()
    await agentStatus.waiting(a.id)
    await page.getByRole('button', { name: /1 needs you/ }).waitFor()
    await agentStatus.waiting(b.id)
    await page.getByRole('button', { name: /2 need you/ }).waitFor()
    await press(page, '⌘2')
    await page.getByRole('button', { name: /2 need you/ }).click()
    expect(await page.locator('header').getByRole('tab', { selected: true }).textContent()).toBe('Code')
    // A server starts with every pane idle; the reconnected stream's snapshot brings that in place.
    await s.server.restart()
    expect((await api.listPanes()).filter((p) => p.status === 'waiting')).toEqual([])
    await page.locator('header').getByRole('button', { name: /needs? you/ }).waitFor({ state: 'detached' })
    const c = await agent()
    await agentStatus.waiting(c.id)
    await page.getByRole('button', { name: /1 needs you/ }).waitFor()
  })
})

describe('pane shortcuts against the server', () => {
  it('splits beside the newest pane by row, then by column inside it', async () => {
    const ws = await api.createWorkspace({ name: 'split', path: makeRepo(join(s.server.home, 'projects', 'split')) })
    const { pane, tab } = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const page = await frame()
    const layout = async () => (await api.listTabs()).find((t) => t.id === tab.id)!.layout
    await press(page, '⌘D')
    await expect.poll(async () => (await layout())?.type === 'split' && (await layout())).toMatchObject({ direction: 'row' })
    await press(page, '⇧⌘D')
    await expect.poll(async () => JSON.stringify(await layout())).toContain('"direction":"column"')
    expect(JSON.stringify(await layout())).toContain(pane.id)
  })

  it('closes an idle agent at once and asks for a working one', async () => {
    const ws = await api.createWorkspace({ name: 'close', path: makeRepo(join(s.server.home, 'projects', 'close')) })
    const idle = (await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude' })).pane
    let page = await frame()
    await press(page, '⌘W')
    await expect.poll(async () => (await api.listPanes()).some((p) => p.id === idle.id)).toBe(false)
    const busy = (await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude' })).pane
    await agentStatus.working(busy.id)
    page = await frame()
    await press(page, '⌘W')
    const dialog = page.getByRole('alertdialog', { name: `Close “${busy.label}”?` })
    await dialog.getByRole('button', { name: 'Cancel' }).focus()
    await page.keyboard.press('Enter')
    await dialog.waitFor({ state: 'detached' })
    expect((await api.listPanes()).some((p) => p.id === busy.id)).toBe(true)
    await press(page, '⌘W')
    await dialog.getByRole('button', { name: /Stop and close/ }).waitFor()
    await page.keyboard.press('Enter')
    await expect.poll(async () => (await api.listPanes()).some((p) => p.id === busy.id)).toBe(false)
  })

  it('keeps a shell pane of the previous tab on ⌘T then ⌘W', async () => {
    const ws = await api.createWorkspace({ name: 'stale-real', path: makeRepo(join(s.server.home, 'projects', 'stale-real')) })
    const { pane } = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const page = await frame()
    const deletes: string[] = []
    page.on('request', (r) => r.method() === 'DELETE' && deletes.push(r.url()))
    const before = (await api.listTabs()).length
    await press(page, '⌘T')
    await expect.poll(async () => (await api.listTabs()).length).toBe(before + 1)
    // The page shows the new tab before ⌘W.
    await expect.poll(() => page.locator('[role="tab"][data-tab-id][aria-selected="true"]').textContent()).toContain('New tab')
    await press(page, '⌘W')
    await requestBarrier(page)
    expect(deletes).toEqual([])
    expect((await api.listPanes()).map((p) => p.id)).toContain(pane.id)
  })
})
