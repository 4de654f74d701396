import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Locator, Page, Request } from 'playwright-core'
import { STUBS, api, git, makeRepo, nextFrame, open, press, requestBarrier, settle, shot, suite, timersOf } from './harness'
import { SPLIT_SAVE_MS } from '../src/store/tabActions'
import type { Layout, Workspace } from '../src/types'

// The keyboard and the focus against the real server: dialogs hold both and give the focus back,
// Enter in a dialog stays there, the composer's command-key Enter, the branch switcher's keys, and
// a divider drag that a cancelled pointer ends.

const s = suite({
  server: {
    noStubs: true,
    env: { CORVELANE_CLAUDE_BIN: join(STUBS, 'claude') },
    setupCommands: { codex: 'printf "installing\\n"; sleep 60' },
  },
})

let repos = 0
async function workspace(name: string): Promise<{ ws: Workspace; repo: string }> {
  const repo = makeRepo(join(s.server.home, 'keys', `${++repos}`, name), name)
  return { ws: await api.createWorkspace({ name, path: repo }), repo }
}

// A page in Code mode showing the workspace `name` (the sidebar row clicked).
async function codePage(name: string, options: { bridge?: boolean; prefs?: Record<string, unknown> } = {}): Promise<Page> {
  const { page } = await s.context({ bridge: options.bridge, prefs: { mode: 'code', ...options.prefs } })
  await open(page)
  await page.locator('[data-sidebar]').getByText(name, { exact: true }).click()
  return page
}

const frameOf = (p: Page, paneId: string) => p.locator(`[data-pane-id="${paneId}"]`)
const modal = (p: Page) => p.locator('[aria-modal="true"]')

function requests(p: Page, method: string, path: RegExp): Request[] {
  const out: Request[] = []
  p.on('request', (r) => {
    if (r.method() === method && path.test(new URL(r.url()).pathname)) out.push(r)
  })
  return out
}

// Where the focus is: inside the open dialog or not, and which element (each gets a number the
// first time it is seen).
async function focusNow(p: Page): Promise<{ inside: boolean; id: string; name: string }> {
  return p.evaluate(() => {
    const w = window as unknown as { __seen?: number }
    const el = document.activeElement as HTMLElement | null
    if (!el || el === document.body) return { inside: false, id: 'body', name: '' }
    el.dataset.focusId ??= String((w.__seen = (w.__seen ?? 0) + 1))
    const name = el.getAttribute('aria-label') ?? el.textContent?.trim().slice(0, 30) ?? el.tagName
    return { inside: el.closest('[aria-modal="true"]') !== null, id: el.dataset.focusId, name }
  })
}

const isFocused = (l: Locator) => l.evaluate((el) => el === document.activeElement)

// Presses `key` forty times and answers each focused element; every one lies inside the dialog,
// and the presses go round its controls.
async function tabRound(p: Page, key: 'Tab' | 'Shift+Tab'): Promise<string[]> {
  const seen: { inside: boolean; id: string; name: string }[] = []
  for (let i = 0; i < 40; i++) {
    await p.keyboard.press(key)
    seen.push(await focusNow(p))
  }
  expect(seen.filter((f) => !f.inside), `${key} presses that left the dialog`).toEqual([])
  const ids = seen.map((f) => f.id)
  const round = new Set(ids).size
  expect(round).toBeGreaterThan(0)
  expect(ids.slice(round, 2 * round), `${key} goes round`).toEqual(ids.slice(0, round))
  return seen.slice(0, round).map((f) => f.name)
}

interface DialogRow {
  name: string
  // The element that opens the dialog and gets the focus back.
  opener: (p: Page) => Locator
  // Opens it from the focused opener; Enter by default.
  open?: (p: Page) => Promise<void>
  dialog: (p: Page) => Locator
  // Escape leaves the dialog open; its Close button closes it.
  kept?: boolean
}

const sidebar = (p: Page) => p.locator('[data-sidebar]')
const tabBar = (p: Page, name: string) => p.getByRole('button', { name, exact: true }).first()
const named = (p: Page, name: string | RegExp, role: 'dialog' | 'alertdialog' = 'dialog') => p.getByRole(role, { name })

const DIALOGS: DialogRow[] = [
  { name: 'Add workspace', opener: (p) => sidebar(p).getByRole('button', { name: 'Add workspace' }), dialog: (p) => named(p, 'Add workspace') },
  { name: 'Agents', opener: (p) => sidebar(p).getByRole('button', { name: 'Agents' }), dialog: (p) => named(p, 'Agents') },
  { name: 'Settings', opener: (p) => sidebar(p).getByRole('button', { name: /^Settings/ }), dialog: (p) => named(p, 'Settings') },
  {
    name: 'Settings by its shortcut in a terminal',
    opener: (p) => p.locator('[data-pane-id] .xterm-helper-textarea').first(),
    open: (p) => press(p, '⌘,'),
    dialog: (p) => named(p, 'Settings'),
  },
  { name: 'Command menu', opener: (p) => p.getByRole('button', { name: /^Command menu/ }), dialog: (p) => named(p, 'Command menu') },
  { name: 'Launch preset', opener: (p) => tabBar(p, 'Launch preset'), dialog: (p) => named(p, 'Launch preset') },
  { name: 'Resume conversation', opener: (p) => tabBar(p, 'Resume a conversation'), dialog: (p) => named(p, /^Resume a conversation in/) },
  {
    name: 'the preset editor, in place of Launch preset',
    opener: (p) => tabBar(p, 'Launch preset'),
    open: async (p) => {
      await p.keyboard.press('Enter')
      const next = named(p, 'Launch preset').getByRole('button', { name: /New preset/ })
      await next.focus()
      await p.keyboard.press('Enter')
    },
    dialog: (p) => named(p, 'New preset'),
  },
  {
    name: 'the set-up dialog, in place of Agents',
    opener: (p) => sidebar(p).getByRole('button', { name: 'Agents' }),
    open: async (p) => {
      await p.keyboard.press('Enter')
      const install = named(p, 'Agents').locator('[data-engine-row="codex"]').getByRole('button', { name: 'Install' })
      await install.focus()
      await p.keyboard.press('Enter')
      await named(p, 'Install Codex').locator('.xterm-helper-textarea').waitFor({ state: 'attached' })
    },
    dialog: (p) => named(p, 'Install Codex'),
    kept: true,
  },
  {
    name: 'the confirmation of closing a tab',
    opener: (p) => p.locator('[role="tab"][data-tab-id] button[aria-label^="Close "]').first(),
    dialog: (p) => p.getByRole('alertdialog'),
  },
]

describe('dialogs from the keyboard', () => {
  it('every dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async () => {
    const { ws } = await workspace('round')
    const shell = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const p = await codePage('round')
    await frameOf(p, shell.pane.id).locator('.xterm-helper-textarea').waitFor({ state: 'attached' })
    const rounds: Record<string, string[]> = {}
    for (const row of DIALOGS) {
      const opener = row.opener(p)
      await opener.focus()
      expect(await isFocused(opener), `${row.name}: opener focused`).toBe(true)
      await (row.open ?? ((q: Page) => q.keyboard.press('Enter')))(p)
      const dialog = row.dialog(p)
      await dialog.waitFor()
      expect(await modal(p).count(), row.name).toBe(1)
      expect(await dialog.getAttribute('aria-modal')).toBe('true')
      await expect.poll(async () => (await focusNow(p)).inside, { message: `${row.name}: focus moved in` }).toBe(true)
      if (row.name === 'Settings') {
        await p.keyboard.press('Tab')
        await settle(p)
        await shot(p, 'keyboard-settings-tab')
      }
      rounds[row.name] = await tabRound(p, 'Tab')
      await tabRound(p, 'Shift+Tab')
      await p.keyboard.press('Escape')
      if (row.kept) {
        await nextFrame(p)
        expect(await dialog.count(), `${row.name}: kept on Escape`).toBe(1)
        const close = dialog.getByRole('button', { name: 'Close', exact: true }).first()
        await close.focus()
        await p.keyboard.press('Enter')
      }
      await expect.poll(() => modal(p).count(), { message: `${row.name}: closed` }).toBe(0)
      await expect.poll(() => isFocused(opener), { message: `${row.name}: focus back on the opener` }).toBe(true)
    }
    // The rounds reach the dialogs' own controls, not only their panels.
    expect(rounds['Add workspace']).toContain('Close')
    expect(rounds['Settings']).toContain('Close')
    expect(rounds['the confirmation of closing a tab']).toEqual(['Cancel', 'Close tab↵'])
    expect((await api.listPanes()).find((q) => q.id === shell.pane.id)?.alive).toBe(true)
    // Eight hundred key presses, each followed by a look at the focus.
  }, 240_000)

  it('holds Enter from the dead pane behind Add workspace, and gives the typed path the focus', async () => {
    const { ws } = await workspace('behind')
    const shell = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const p = await codePage('behind', { bridge: true })
    const frame = frameOf(p, shell.pane.id)
    await frame.locator('.xterm-helper-textarea').waitFor({ state: 'attached' })
    await frame.locator('.xterm-screen').click()
    await p.keyboard.type('exit\n')
    await frame.locator('[data-dead-pane]').waitFor()
    const restarts = requests(p, 'POST', /\/restart$/)

    const opener = sidebar(p).getByRole('button', { name: 'Add workspace' })
    await opener.click()
    const dialog = named(p, 'Add workspace')
    await dialog.getByText('Choose folder…').waitFor()
    await dialog.getByText('Type a path instead').click()
    const field = dialog.getByPlaceholder('~/Projects/myapp')
    await expect.poll(() => isFocused(field)).toBe(true)
    await p.keyboard.press('Enter')
    await p.keyboard.type('abc')
    expect(await field.inputValue()).toBe('abc')
    // With the focus lost to the page's body, Enter still goes nowhere.
    await p.evaluate(() => (document.activeElement as HTMLElement | null)?.blur())
    await p.keyboard.press('Enter')
    await requestBarrier(p)
    await nextFrame(p)
    expect(restarts).toEqual([])
    expect(await dialog.count()).toBe(1)
    await shot(p, 'keyboard-add-workspace-typed')
    await p.keyboard.press('Escape')
    await expect.poll(() => isFocused(opener)).toBe(true)

    // Without a dialog the same Enter in the pane restarts it.
    await frame.click({ position: { x: 30, y: 60 } })
    await p.keyboard.press('Enter')
    await expect.poll(() => restarts.length).toBe(1)
  })
})

describe('keys of the page', () => {
  it('Ctrl+Shift+Enter sends from the composer; Shift+Enter alone breaks the line', async () => {
    await workspace('compose')
    const { page: p } = await s.context({ prefs: { mode: 'thread' } })
    await open(p)
    const box = p.getByRole('textbox', { name: 'Message' })
    await box.waitFor()
    await box.fill('first line')
    await box.press('Shift+Enter')
    expect(await box.inputValue()).toBe('first line\n')
    await box.pressSequentially('second')
    await box.press('Control+Shift+Enter')
    await p.locator('[data-role="user"]').first().waitFor()
    expect(await box.inputValue()).toBe('')
    expect(await p.locator('[data-role="user"]').first().textContent()).toContain('second')
  })

  it('the branch switcher takes a typed name or the highlighted row on Enter', async () => {
    const { ws, repo } = await workspace('branches')
    git(repo, 'branch', 'fix')
    git(repo, 'switch', '-q', '-c', 'feature')
    const { page: p } = await s.context({ prefs: { mode: 'code', sideOpen: true, sideTab: 'changes' } })
    await open(p)
    await p.locator('[data-sidebar]').getByText('branches', { exact: true }).click()
    const trigger = p.locator(':is([title="Switch branch"], [data-tip="Switch branch"])')
    const current = () => git(repo, 'branch', '--show-current').trim()

    await trigger.click()
    const find = p.getByRole('textbox', { name: 'Find or create a branch' })
    await expect.poll(() => isFocused(find)).toBe(true)
    await p.keyboard.type('main')
    await p.locator('button[data-branch="main"][data-highlighted="true"]').waitFor()
    await settle(p)
    await shot(p, 'keyboard-branch-typed')
    await p.keyboard.press('Enter')
    await expect.poll(current).toBe('main')
    await expect.poll(() => find.count()).toBe(0)

    await p.locator(':is([title="Switch branch"], [data-tip="Switch branch"])').click()
    const rows = p.locator('button[data-branch]:not([disabled])')
    await expect.poll(() => rows.count()).toBe(2)
    const order = await rows.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.branch))
    // Nothing is highlighted on opening: the first Down lights the first row, the second the next.
    await p.keyboard.press('ArrowDown')
    await p.keyboard.press('ArrowDown')
    await p.locator(`button[data-branch="${order[1]}"][data-highlighted="true"]`).waitFor()
    await p.keyboard.press('Enter')
    await expect.poll(current).toBe(order[1])
    void ws
  })
})

describe('divider drags', () => {
  const sizes = async (tabId: string) => ((await api.listTabs()).find((t) => t.id === tabId)!.layout as Extract<Layout, { type: 'split' }>).sizes

  it.each<[string, (p: Page, at: { x: number; y: number }) => Promise<unknown>]>([
    ['pointercancel', (p) => p.evaluate(() => window.dispatchEvent(new PointerEvent('pointercancel', { pointerId: 1 })))],
    [
      'a lost pointer capture',
      // The capture is let go at once; the browser tells the divider with the next pointer event.
      async (p, at) => {
        await p.locator('[role="separator"]').evaluate((el) => {
          if (!el.hasPointerCapture(1)) throw new Error('the divider does not hold the pointer')
          el.releasePointerCapture(1)
        })
        await p.mouse.move(at.x, at.y + 1)
      },
    ],
  ])('%s ends the drag: the sizes go back and nothing is saved', async (_name, cancel) => {
    const { ws } = await workspace(`divider-${++repos}`)
    const left = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    await api.createPane({ workspaceId: ws.id, kind: 'shell', tabId: left.tab.id, besidePaneId: left.pane.id, direction: 'row' })
    const p = await codePage(ws.name)
    const divider = p.locator('[role="separator"]')
    const saves = requests(p, 'PATCH', /^\/tabs\//)
    const box = (await divider.boundingBox())!
    const leftWidth = () => frameOf(p, left.pane.id).evaluate((el) => Math.round(el.getBoundingClientRect().width))
    const before = await leftWidth()
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await p.mouse.down()
    await p.mouse.move(box.x + 150, box.y + box.height / 2, { steps: 4 })
    expect(await p.evaluate(() => document.body.classList.contains('resizing'))).toBe(true)
    expect(await leftWidth()).toBeGreaterThan(before + 100)
    await cancel(p, { x: box.x + 150, y: box.y + box.height / 2 })
    await expect.poll(() => p.evaluate(() => document.body.classList.contains('resizing'))).toBe(false)
    expect(await p.evaluate(() => document.body.style.cursor)).toBe('')
    await expect.poll(leftWidth).toBe(before)
    await p.mouse.move(box.x + 300, box.y + box.height / 2, { steps: 2 })
    await p.mouse.up()
    // A save the release had asked for would be sent before the page's next timer of its delay ends.
    await timersOf(p, SPLIT_SAVE_MS)
    await requestBarrier(p)
    expect(await leftWidth()).toBe(before)
    expect(saves).toEqual([])
    expect(await sizes(left.tab.id)).toEqual([0.5, 0.5])

    // A drag that ends with a release still saves.
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await p.mouse.down()
    await p.mouse.move(box.x + 150, box.y + box.height / 2, { steps: 4 })
    await p.mouse.up()
    await expect.poll(() => saves.length).toBe(1)
  })
})
