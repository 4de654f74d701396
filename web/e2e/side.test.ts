import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  STUBS, agentStatus, answerList, api, git, hook, makeRepo, nextFrame, open, press, settle, shot, suite, writeFiles,
  type ContextOptions,
} from './harness'
import { noteKey } from '../src/side/notes/notes'
import { PREFS_KEY } from '../src/store/prefs'
import type { Pane, Thread } from '../src/types'

// The side panel against the server: width and resize, the Changes badge, the panel's keys, the
// Dashboard and Notes. The agent panes run a stub that records what is pasted into it.

const s = suite({ server: { env: { CORVELANE_CLAUDE_BIN: join(STUBS, 'paste-recorder') } } })

interface Lists {
  panes?: Pane[]
  threads?: Thread[]
}

// A page with its start-up done; `lists` answer the start-up's pane and thread lists.
async function panel(options: ContextOptions & Lists & { viewport?: { width: number; height: number } } = {}): Promise<Page> {
  const { context, page } = await s.context(options)
  if (options.viewport) await page.setViewportSize(options.viewport)
  if (options.panes) await answerList(context, '/panes', options.panes)
  if (options.threads) await answerList(context, '/threads', options.threads)
  await open(page)
  await page.locator('header').waitFor()
  return page
}

const side = (page: Page) => page.getByRole('complementary', { name: 'Side panel' })
const sideTab = (page: Page, name: string) => side(page).getByRole('button', { name, exact: true })
const width = async (page: Page) => (await side(page).boundingBox())!.width
const storedPrefs = (page: Page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? '{}'), PREFS_KEY)
const toast = (page: Page) => page.getByRole('status')

async function drag(page: Page, dx: number): Promise<void> {
  const box = (await side(page).locator(':is([title="Drag to resize"], [data-tip="Drag to resize"])').boundingBox())!
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2]
  await page.mouse.move(x, y)
  await page.mouse.down()
  await page.mouse.move(x + dx / 2, y)
  await page.mouse.move(x + dx, y)
  await page.mouse.up()
}

const T0 = '2026-01-01T00:00:00Z'
const listedPane = (id: string, workspaceId: string, extra: Partial<Pane> = {}): Pane => ({
  id, workspaceId, tabId: `t-${id}`, kind: 'agent', engine: 'claude', label: id, title: id, status: 'idle', alive: true,
  createdAt: T0, updatedAt: T0, ...extra,
})
const listedThread = (id: string, workspaceId: string, extra: Partial<Thread> = {}): Thread => ({
  id, workspaceId, title: id, status: 'idle', engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build',
  createdAt: T0, updatedAt: T0, ...extra,
})

// Tests of an empty server come first: the server is shared by the whole file.
describe('without workspaces', () => {
  it('shows an empty Dashboard and asks for a workspace elsewhere', async () => {
    const page = await panel()
    expect(await side(page).getByTestId('agent-total').textContent()).toBe('0')
    expect(await side(page).getByText('agents', { exact: true }).count()).toBe(1)
    expect(await side(page).getByTestId('agent-summary').textContent()).toBe('Nothing running')
    await side(page).getByText('Agents you start show up here, with their status.').waitFor()
    await sideTab(page, 'Files').click()
    await side(page).getByText('Pick a workspace to browse its files.').waitFor()
    await sideTab(page, 'Changes').click()
    await side(page).getByText('Pick a workspace to see its changes.').waitFor()
    await sideTab(page, 'Notes').click()
    await side(page).getByText('Pick a workspace to keep notes for it.').waitFor()
  })

  it('is opened, switched and hidden by the frame’s keys', async () => {
    const page = await panel()
    await page.keyboard.press('Meta+KeyJ')
    expect(await side(page).count()).toBe(0)
    await page.keyboard.press('Alt+Meta+KeyF')
    expect(await sideTab(page, 'Files').getAttribute('aria-pressed')).toBe('true')
    await side(page).getByText('Pick a workspace to browse its files.').waitFor()
    await page.keyboard.press('Shift+Meta+KeyG')
    expect(await sideTab(page, 'Changes').getAttribute('aria-pressed')).toBe('true')
    await page.keyboard.press('Shift+Meta+KeyG')
    expect(await side(page).count()).toBe(0)
    await press(page, '⌘J')
    expect(await sideTab(page, 'Changes').getAttribute('aria-pressed')).toBe('true')
    expect(await side(page).getByRole('button', { name: 'Hide panel (Ctrl+Shift+J)' }).count()).toBe(1)
  })
})

describe('width', () => {
  it('starts at 380, follows a drag, keeps it over a reload, clamps and resets on double-click', async () => {
    const page = await panel()
    expect(await width(page)).toBe(380)
    expect(await sideTab(page, 'Dashboard').getAttribute('aria-pressed')).toBe('true')
    await drag(page, -100)
    expect(await width(page)).toBe(480)
    expect((await storedPrefs(page)).sideWidth).toBe(480)
    expect(await page.evaluate(() => document.body.classList.contains('resizing'))).toBe(false)
    await page.reload()
    await page.locator('header').waitFor()
    expect(await width(page)).toBe(480)
    await drag(page, 400)
    expect(await width(page)).toBe(300)
    expect((await storedPrefs(page)).sideWidth).toBe(300)
    await side(page).locator(':is([title="Drag to resize"], [data-tip="Drag to resize"])').dblclick()
    expect(await width(page)).toBe(380)
    expect((await storedPrefs(page)).sideWidth).toBe(380)
  })

  it('is capped at 33 % of a narrow window while the stored width stays', async () => {
    const page = await panel({ viewport: { width: 900, height: 800 }, prefs: { sideWidth: 380 } })
    expect(await width(page)).toBeCloseTo(297, 0)
    expect((await storedPrefs(page)).sideWidth).toBe(380)
  })
})

let demo: Promise<string> | undefined
// The workspace "demo" of the file, made once: a repository whose a.ts is staged and then changed
// again, so its status has two entries for one path.
function demoWorkspace(): Promise<string> {
  demo ??= (async () => {
    const repo = makeRepo(join(s.server.home, 'projects', 'demo'))
    writeFiles(repo, { 'a.ts': 'export const a = 1\n' })
    git(repo, 'add', 'a.ts')
    git(repo, 'commit', '-q', '-m', 'a')
    writeFiles(repo, { 'a.ts': 'export const a = 2\n' })
    git(repo, 'add', 'a.ts')
    writeFiles(repo, { 'a.ts': 'export const a = 3\n' })
    return (await api.createWorkspace({ name: 'demo', path: repo })).id
  })()
  return demo
}

describe('Changes badge', () => {
  it('counts status entries and follows changes on disk', async () => {
    const workspaceId = await demoWorkspace()
    const repo = (await api.listWorkspaces()).find((w) => w.id === workspaceId)!.path
    const page = await panel()
    const badge = () => sideTab(page, 'Changes').textContent()
    await expect.poll(badge).toBe('Changes2')
    writeFiles(repo, { 'new.txt': 'new\n' })
    await expect.poll(badge).toBe('Changes3')
    await page.setViewportSize({ width: 1360, height: 900 })
    await expect.poll(() => sideTab(page, 'Files').textContent()).toBe('Files')
    await page.setViewportSize({ width: 1359, height: 900 })
    await expect.poll(() => sideTab(page, 'Files').textContent()).toBe('')
    expect(await sideTab(page, 'Dashboard').textContent()).toBe('Dashboard')
    expect(await badge()).toBe('3')
  })
})

describe('tab strip', () => {
  // Every tab whole inside the strip, with 8 px of side padding; which tabs show their label.
  async function strip(page: Page) {
    return side(page).locator('button[aria-pressed]').first().locator('..').evaluate((el) => {
      const box = el.getBoundingClientRect()
      const tabs = [...el.querySelectorAll('button[aria-pressed]')].map((b) => {
        const r = b.getBoundingClientRect()
        return { inside: r.left >= box.left - 0.5 && r.right <= box.right + 0.5, padding: getComputedStyle(b).paddingLeft,
          label: b.querySelector('span:not(.rounded-full)')?.textContent ?? '' }
      })
      return { fits: el.scrollWidth <= el.clientWidth, tabs }
    })
  }

  it.each([
    [300, 'Dashboard', ['Dashboard', 'Files', '', '']],
    [300, 'Notes', ['', '', '', 'Notes']],
    [380, 'Dashboard', ['Dashboard', 'Files', 'Changes', '']],
    [760, 'Changes', ['Dashboard', 'Files', 'Changes', 'Notes']],
  ] as const)('holds every tab with the Changes badge in a %i px panel, %s selected', async (sideWidth, selected, labels) => {
    await demoWorkspace()
    const page = await panel({ viewport: { width: 1600, height: 900 }, prefs: { sideWidth } })
    await sideTab(page, selected).click()
    await expect.poll(() => sideTab(page, 'Changes').locator('.rounded-full').count()).toBe(1)
    await expect.poll(async () => (await strip(page)).tabs.map((t) => t.label)).toEqual(labels)
    const { fits, tabs } = await strip(page)
    expect(fits).toBe(true)
    expect(tabs.map((t) => [t.inside, t.padding])).toEqual(tabs.map(() => [true, '8px']))
    await shot(side(page).locator('button[aria-pressed]').first().locator('../..'), `side-tabs-${sideWidth}-${selected.toLowerCase()}`)
  })
})

describe('Dashboard', () => {
  it('counts, filters, searches and groups the listed agents', async () => {
    const workspaceId = await demoWorkspace()
    const panes = [
      listedPane('p1', workspaceId, { title: 'Fix api tests', label: 'Claude', status: 'working', updatedAt: '2026-01-01T00:02:00Z' }),
      listedPane('p2', workspaceId, { title: 'New agent', label: 'Claude 2', status: 'waiting', updatedAt: '2026-01-01T00:01:00Z' }),
    ]
    const page = await panel({ panes })
    const dash = side(page)
    expect(await dash.getByTestId('agent-total').textContent()).toBe('2')
    expect(await dash.getByText('agents', { exact: true }).count()).toBe(1)
    expect(await dash.getByTestId('agent-summary').textContent()).toBe('1 need you · 1 working')
    const chips = await dash.locator('button[aria-pressed]').filter({ hasNot: page.locator('svg') }).allTextContents()
    expect(chips).toEqual(expect.arrayContaining(['All2', 'Needs you1', 'Working1', 'Done0']))
    const row = dash.locator('[data-row-id="p1"]')
    expect(await row.textContent()).toContain('Fix api tests')
    expect(await row.textContent()).toContain('Working')
    // The untitled pane shows its label, without the label prefix on its second line.
    expect(await dash.locator('[data-row-id="p2"]').textContent()).toMatch(/^Claude 2Claude Code · demo · /)
    await dash.getByRole('textbox', { name: 'Search agents' }).fill('API')
    expect(await dash.locator('[data-row-id]').count()).toBe(1)
    expect(await dash.locator('[data-row-id="p1"]').count()).toBe(1)
    await dash.getByRole('textbox', { name: 'Search agents' }).fill('zzz')
    await dash.getByText('No agents match.').waitFor()
    await dash.getByRole('textbox', { name: 'Search agents' }).fill('')
    await dash.getByRole('button', { name: /^Needs you/ }).click()
    expect(await dash.locator('[data-row-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-row-id')))).toEqual(['p2'])
  })

  it('puts a failed thread in its own group, opens it, and shows an exited pane as idle', async () => {
    const workspaceId = await demoWorkspace()
    const panes = [
      listedPane('p1', workspaceId, { title: 'Fix api tests', status: 'working', updatedAt: '2026-01-01T00:02:00Z' }),
      listedPane('p2', workspaceId, { title: 'Ask first', status: 'waiting', updatedAt: '2026-01-01T00:01:00Z' }),
      listedPane('p3', workspaceId, { title: 'Exited run', status: 'working', alive: false, updatedAt: '2026-01-01T00:00:30Z' }),
    ]
    const threads = [listedThread('h1', workspaceId, { title: 'Broken build', status: 'error', updatedAt: '2026-01-01T00:03:00Z' })]
    const page = await panel({ panes, threads })
    const dash = side(page)
    expect(await dash.getByTestId('agent-total').textContent()).toBe('4')
    expect(await dash.getByTestId('agent-summary').textContent()).toBe('2 need you · 1 working')
    expect(await dash.locator('[data-row-id="p3"]').textContent()).toContain('Idle')
    expect(await dash.locator('[data-row-id="h1"]').textContent()).toContain('Failed')
    await dash.getByRole('tab', { name: 'Status' }).click()
    const headings = await dash.locator('section').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')))
    expect(headings).toEqual(['Needs you', 'Failed', 'Working', 'Idle'])
    await dash.locator('[data-row-id="h1"]').click()
    expect(await page.locator('header').getByRole('tab', { selected: true }).textContent()).toBe('Thread')
    expect(await dash.locator('[data-row-id="h1"]').getAttribute('aria-current')).toBe('true')
  })

  it('follows the hooks of two live agent panes', async () => {
    const workspaceId = await demoWorkspace()
    const p1 = (await api.createPane({ workspaceId, kind: 'agent', engine: 'claude' })).pane
    const p2 = (await api.createPane({ workspaceId, kind: 'agent', engine: 'claude' })).pane
    const page = await panel()
    await hook(p1.id, 'UserPromptSubmit', { prompt: 'Fix api tests' })
    await hook(p2.id, 'Notification', { notification_type: 'permission_prompt' })
    const dash = side(page)
    await expect.poll(() => dash.getByTestId('agent-summary').textContent()).toBe('1 need you · 1 working')
    expect(await dash.getByTestId('agent-total').textContent()).toBe('2')
    expect(await dash.getByText('Fix api tests').count()).toBe(1)
    await agentStatus.done(p1.id)
    await expect.poll(() => dash.getByTestId('agent-summary').textContent()).toBe('1 need you · 1 done')
    await api.deletePane(p1.id)
    await api.deletePane(p2.id)
  })
})

const notes = (page: Page) => side(page).getByRole('textbox', { name: 'Notes' })

describe('Notes', () => {
  const footer = (page: Page) => side(page).getByText(/^Saved on/)

  it('keeps a note over a reload and text typed just before leaving the tab', async () => {
    const workspaceId = await demoWorkspace()
    const page = await panel({ prefs: { sideTab: 'notes' } })
    await notes(page).fill('hello')
    expect(await footer(page).textContent()).toBe('Saved on this computer · 5 characters')
    await expect.poll(() => page.evaluate((key) => localStorage.getItem(key), noteKey(workspaceId))).toBe('hello')
    await page.reload()
    await page.locator('header').waitFor()
    expect(await notes(page).inputValue()).toBe('hello')
    // Typed and followed by the switch to Files in one task, well within the 300 ms of the save.
    await notes(page).evaluate((el: HTMLTextAreaElement) => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(el, 'hello world')
      el.dispatchEvent(new Event('input', { bubbles: true }))
      document.querySelector<HTMLButtonElement>('aside button[aria-label="Files"]')!.click()
    })
    expect(await sideTab(page, 'Files').getAttribute('aria-pressed')).toBe('true')
    await sideTab(page, 'Notes').click()
    expect(await notes(page).inputValue()).toBe('hello world')
    await notes(page).fill('x'.repeat(1234))
    expect(await footer(page).textContent()).toBe('Saved on this computer · 1,234 characters')
  })

  it('sends nothing to a shell pane; Control+Enter is a line break', async () => {
    const workspaceId = await demoWorkspace()
    const panes = [listedPane('sh', workspaceId, { kind: 'shell', engine: undefined, label: 'Shell', updatedAt: '2026-01-02T00:00:00Z' })]
    const page = await panel({ panes, prefs: { sideTab: 'notes' } })
    await notes(page).fill('ab')
    const send = side(page).getByRole('button', { name: /Send to agent/ })
    expect(await send.isDisabled()).toBe(true)
    expect(await send.getAttribute('title')).toBe('Focus an agent pane to send')
    await notes(page).press('Meta+Enter')
    await notes(page).press('Control+Shift+Enter')
    await notes(page).press('Home')
    await notes(page).press('ArrowRight')
    await notes(page).press('Control+Enter')
    expect(await notes(page).inputValue()).toBe('a\nb')
    await nextFrame(page)
    expect(await toast(page).count()).toBe(0)
  })

  it('pastes the selection into the focused agent as one bracketed paste', async () => {
    const workspaceId = await demoWorkspace()
    const log = join(s.server.home, 'agent-input.log')
    const pane = (await api.createPane({ workspaceId, kind: 'agent', engine: 'claude' })).pane
    const page = await panel({ prefs: { sideTab: 'notes', mode: 'code' } })
    await page.locator(`[data-pane-id="${pane.id}"] .terminal-host`).waitFor()
    await notes(page).fill('hello')
    await notes(page).evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(1, 4))
    await notes(page).press('Meta+Enter')
    await expect.poll(() => toast(page).textContent()).toBe(`Sent to ${pane.label}. Press Enter in the pane to submit.`)
    await expect.poll(() => (existsSync(log) ? readFileSync(log, 'latin1') : '')).toBe('\x1b[200~ell\x1b[201~')
    writeFileSync(log, '')
    await notes(page).fill('a\x1b[201~\rb')
    await notes(page).press('Control+Shift+Enter')
    await expect.poll(() => readFileSync(log, 'utf8')).toBe('\x1b[200~a\u241b[201~\rb\x1b[201~')
    await api.deletePane(pane.id)
  })
})

describe('screenshots', () => {
  it.each([
    ['dark', 1600],
    ['light', 1600],
    ['dark', 1300],
    ['light', 1300],
  ] as const)('of each tab, %s, %i px wide', async (theme, w) => {
    const workspaceId = await demoWorkspace()
    const panes = [
      listedPane('p1', workspaceId, { title: 'Fix api tests', label: 'Claude', status: 'working', updatedAt: new Date(Date.now() - 120_000).toISOString() }),
      listedPane('p2', workspaceId, { title: 'New agent', label: 'Claude 2', status: 'waiting', updatedAt: new Date(Date.now() - 30_000).toISOString() }),
      listedPane('p3', workspaceId, { title: 'Review the parser', label: 'Codex', engine: 'codex', status: 'done', updatedAt: new Date(Date.now() - 3_600_000).toISOString() }),
    ]
    const threads = [listedThread('h1', workspaceId, { title: 'Broken build', status: 'error', updatedAt: new Date(Date.now() - 600_000).toISOString() })]
    const page = await panel({ panes, threads, prefs: { theme }, viewport: { width: w, height: 900 }, reducedMotion: true })
    for (const tab of ['Dashboard', 'Files', 'Changes', 'Notes']) {
      await sideTab(page, tab).click()
      await settle(page)
      if (tab === 'Notes') await notes(page).fill('Draft: ask Claude to split the parser.\n\n- fix api tests\n- review diff')
      await shot(page, `side-${tab.toLowerCase()}-${theme}-${w}`)
      const strip = side(page).locator('button[aria-pressed]').first().locator('..')
      expect(await strip.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true)
    }
  })
})
