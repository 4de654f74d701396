import { mkdirSync, utimesSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { TIME_ZONE, api, makeRepo, open, press, settle, shot, suite } from './harness'

// Launch preset, the preset editor, Resume conversation and the Command menu against the
// real server.

const s = suite()

async function page(prefs: Record<string, unknown> = {}): Promise<Page> {
  const { page } = await s.context({ prefs })
  await open(page)
  await page.locator('[data-sidebar]').waitFor()
  return page
}

// A session file of the agent's own format, last changed `ageMs` ago.
function session(file: string, lines: object[], ageMs: number): void {
  mkdirSync(dirname(file), { recursive: true })
  writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n')
  const t = new Date(Date.now() - ageMs)
  utimesSync(file, t, t)
}

// Opens Resume conversation from the Command menu for the workspace `name`, chosen in the sidebar.
async function resumeIn(p: Page, name: string) {
  await p.locator('[data-sidebar]').getByText(name, { exact: true }).click()
  await press(p, '⌘K')
  await p.getByRole('option', { name: /Resume a conversation/ }).click()
  return p.getByRole('dialog', { name: `Resume a conversation in ${name}` })
}

const DAY = 86_400_000

// Milliseconds since the last midnight in the page's time zone, so that a session's age can be
// chosen to fall within today or yesterday there whatever the hour the test runs.
function sinceMidnight(): number {
  const format = new Intl.DateTimeFormat('en-GB', { timeZone: TIME_ZONE, hourCycle: 'h23', hour: 'numeric', minute: 'numeric', second: 'numeric' })
  const part = Object.fromEntries(format.formatToParts(new Date()).map((p) => [p.type, Number(p.value)]))
  return ((part.hour * 60 + part.minute) * 60 + part.second) * 1000
}

// Dialogs and confirmations on the page.
const openDialogs = (p: Page) => p.locator('[role="dialog"], [role="alertdialog"]').count()

describe('dialogs', () => {
  it('launches the Pair preset into a new tab in place of the empty one, and bounds a new preset', async () => {
    const ws = await api.createWorkspace({ name: 'presets', path: makeRepo(join(s.server.home, 'projects', 'presets')) })
    await api.createTab({ workspaceId: ws.id, title: 'Empty' })
    const p = await page()
    await p.locator('[data-sidebar]').getByText('presets', { exact: true }).click()
    await p.locator('[role="tab"][data-tab-id]').getByText('Empty').waitFor()
    await p.getByRole('button', { name: /Command menu/ }).click()
    await p.getByRole('option', { name: /Launch preset/ }).click()
    const launch = p.getByRole('dialog', { name: 'Launch preset' })
    await launch.getByRole('group', { name: 'Pair' }).getByText('2 panes').waitFor()
    await launch.getByRole('group', { name: 'Agent + dev server' }).getByText('2 panes').waitFor()
    await settle(p)
    await shot(p, 'launch-preset-dark')

    await launch.getByRole('button', { name: /New preset/ }).click()
    const editor = p.getByRole('dialog', { name: 'New preset' })
    await editor.getByText('2 of 12 panes').waitFor()
    const save = editor.getByRole('button', { name: 'Save preset' })
    await editor.getByPlaceholder('Pair review').fill('Crowd')
    expect(await save.isEnabled()).toBe(true)
    const copies = editor.getByRole('spinbutton')
    await copies.first().fill('2.5')
    expect(await copies.first().inputValue()).toBe('2')
    await copies.first().fill('9')
    expect(await copies.first().inputValue()).toBe('6')
    await editor.locator('button[aria-haspopup="listbox"]').first().click()
    await p.getByRole('listbox').getByText('Terminal').click()
    await editor.waitFor()
    for (const n of [2, 3]) {
      await editor.getByRole('button', { name: /Add seat/ }).click()
      await copies.nth(n - 1).fill('5')
    }
    const counter = editor.getByText('16 of 12 panes')
    await counter.waitFor()
    expect(await counter.evaluate((el) => {
      const probe = document.createElement('span')
      probe.style.color = 'var(--bad)'
      document.body.append(probe)
      const bad = getComputedStyle(probe).color
      probe.remove()
      return getComputedStyle(el).color === bad
    })).toBe(true)
    expect(await save.isDisabled()).toBe(true)
    await settle(p)
    await shot(p, 'preset-editor-dark')
    while ((await editor.getByRole('button', { name: 'Remove seat' }).count()) > 0) {
      await editor.getByRole('button', { name: 'Remove seat' }).first().click()
    }
    await editor.getByText('0 of 12 panes').waitFor()
    expect(await save.isDisabled()).toBe(true)
    await editor.getByRole('button', { name: 'Back' }).click()

    await p.getByRole('dialog', { name: 'Launch preset' }).getByRole('group', { name: 'Pair' }).getByRole('button', { name: 'Launch' }).click()
    await p.getByRole('dialog', { name: 'Launch preset' }).waitFor({ state: 'detached' })
    await expect.poll(async () => (await api.listTabs()).filter((t) => t.workspaceId === ws.id).map((t) => t.title)).toEqual(['Pair'])
    const [tab] = (await api.listTabs()).filter((t) => t.workspaceId === ws.id)
    const panes = (await api.listPanes()).filter((x) => x.tabId === tab!.id)
    expect(panes.map((x) => [x.kind, x.engine])).toEqual([['agent', 'claude'], ['agent', 'codex']])
    expect(await p.locator('[role="tab"][data-tab-id]').allTextContents()).toEqual([expect.stringContaining('Pair')])
    expect(await openDialogs(p)).toBe(0)
  })

  it('runs Command menu rows and shows the empty result', async () => {
    const p = await page()
    await press(p, '⌘K')
    const menu = p.getByRole('dialog', { name: 'Command menu' })
    const field = menu.getByPlaceholder('Open a pane, jump to an agent, run an action')
    await settle(p)
    await shot(p, 'command-menu-dark')
    await field.fill(' TERM ')
    expect(await menu.getByRole('option').allTextContents()).toEqual([expect.stringMatching(/^Terminal/)])
    await field.fill('zzz')
    await menu.getByText('No results for “zzz”').waitFor()
    await field.fill('switch theme')
    await field.press('Enter')
    await expect.poll(() => p.evaluate(() => document.documentElement.dataset.theme)).toBe('light')
    expect(await p.getByRole('dialog').count()).toBe(0)
    await press(p, '⌘K')
    await settle(p)
    await shot(p, 'command-menu-light')
    await press(p, '⌘K')
    expect(await p.getByRole('dialog').count()).toBe(0)
  })

  it('filters the Command menu by group name and runs nothing without a result', async () => {
    const ws = await api.createWorkspace({ name: 'menu', path: makeRepo(join(s.server.home, 'projects', 'menu')) })
    await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude' })
    await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    await api.createPane({ workspaceId: ws.id, kind: 'browser', url: 'http://localhost:3000' })
    const thread = await api.createThread({ workspaceId: ws.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
    const engines = (await api.listEngines()).filter((e) => e.installed).map((e) => e.name)
    const before = await api.listPanes()
    const panes = before.filter((x) => x.kind !== 'browser')
    const paneRows = panes.map((x) => (x.kind === 'agent' && x.title !== '' && x.title !== 'New agent' ? `${x.label}: ${x.title}` : x.label))
    const p = await page()
    await press(p, '⌘K')
    const menu = p.getByRole('dialog', { name: 'Command menu' })
    const field = menu.getByPlaceholder('Open a pane, jump to an agent, run an action')
    const labels = () => menu.getByRole('option').evaluateAll((rows) => rows.map((r) => r.children[1]?.textContent))
    // A group's heading sits beside the first row of its group, in that row's wrapper.
    const headings = () => menu.locator('[role="listbox"] div:has(> [role="option"]) > div:not([role="option"])').allTextContents()
    await expect.poll(labels).toContain(thread.title)
    expect(await headings()).toContain('Threads')

    await field.fill('pane')
    await expect.poll(labels).toEqual([...engines, 'Terminal', 'Browser', 'Toggle side panel', ...paneRows])
    expect(await headings()).toEqual(['New pane', 'Actions', 'Panes'])
    expect(paneRows.length).toBeGreaterThanOrEqual(2)
    await settle(p)
    await shot(p, 'command-menu-panes-dark')

    // What the menu sends; the browser pane's check of its unreachable page repeats meanwhile, as
    // often as the time the test takes allows.
    const sent: string[] = []
    p.on('request', (r) => {
      if (r.method() !== 'GET' && !r.url().endsWith('/browser/check')) sent.push(`${r.method()} ${r.url()}`)
    })
    await field.fill('zzz')
    await menu.getByText('No results for “zzz”').waitFor()
    await field.press('Enter')
    await field.fill('')
    await menu.getByRole('option').first().waitFor()
    expect(await openDialogs(p)).toBe(1)
    expect(await p.evaluate(() => document.documentElement.dataset.theme)).toBe('dark')
    expect(await api.listPanes()).toHaveLength(before.length)
    expect(sent).toEqual([])
  })

  it('edits a preset without losing a refused seat, and deletes one after its confirmation', async () => {
    for (const theme of ['dark', 'light']) {
      const p = await page({ theme })
      await press(p, '⌘K')
      await p.getByRole('option', { name: /Launch preset/ }).click()
      const launch = p.getByRole('dialog', { name: 'Launch preset' })
      await launch.getByRole('group', { name: 'Pair' }).waitFor()
      if (theme === 'light') {
        await settle(p)
        await shot(p, 'launch-preset-light')
      }
      const server = launch.getByRole('group', { name: 'Agent + dev server' })
      await server.hover()
      await server.getByRole('button', { name: 'Edit' }).click()
      const editor = p.getByRole('dialog', { name: 'Edit preset' })
      expect(await editor.getByPlaceholder('Pair review').inputValue()).toBe('Agent + dev server')
      const terminal = editor.getByRole('group', { name: 'Seat 2' })
      expect(await terminal.locator('button[aria-haspopup="listbox"]').textContent()).toContain('Terminal')
      expect(await terminal.getByPlaceholder('Command to run, e.g. pnpm dev').inputValue()).toBe('pnpm dev')
      await editor.getByRole('button', { name: /Add seat/ }).click()
      const browser = editor.getByRole('group', { name: 'Seat 3' })
      await browser.locator('button[aria-haspopup="listbox"]').click()
      await p.getByRole('listbox').getByText('Browser').click()
      await browser.getByPlaceholder('http://localhost:3000').fill('ftp://x')
      await editor.getByRole('button', { name: 'Save preset' }).click()
      await p.getByRole('status').getByText('URL must use http or https').waitFor()
      expect(await browser.getByPlaceholder('http://localhost:3000').inputValue()).toBe('ftp://x')
      await editor.getByText('3 of 12 panes').waitFor()
      expect(await editor.getByRole('button', { name: 'Save preset' }).isEnabled()).toBe(true)
      await settle(p)
      await shot(p, `preset-edit-${theme}`)
      expect((await api.listPresets()).find((x) => x.name === 'Agent + dev server')?.seats).toHaveLength(2)

      await editor.getByRole('button', { name: 'Back' }).click()
      const pair = p.getByRole('dialog', { name: 'Launch preset' }).getByRole('group', { name: 'Pair' })
      await pair.hover()
      await pair.getByRole('button', { name: 'Delete' }).click()
      const confirm = p.getByRole('alertdialog', { name: 'Delete “Pair”?' })
      await confirm.getByText('The preset is removed. Panes it launched before are not affected.').waitFor()
      expect(await p.getByRole('dialog').count()).toBe(0)
      await settle(p)
      await shot(p, `delete-preset-${theme}`)
      if (theme === 'dark') {
        await confirm.getByRole('button', { name: 'Cancel' }).click()
        await confirm.waitFor({ state: 'detached' })
        expect(await openDialogs(p)).toBe(0)
        expect((await api.listPresets()).map((x) => x.name)).toContain('Pair')
      } else {
        await confirm.getByRole('button', { name: /Delete preset/ }).click()
        await confirm.waitFor({ state: 'detached' })
        expect(await openDialogs(p)).toBe(0)
        await expect.poll(async () => (await api.listPresets()).map((x) => x.name)).not.toContain('Pair')
      }
    }
  })

  it('resumes an earlier session in a new pane, then goes to that pane', async () => {
    const path = makeRepo(join(s.server.home, 'projects', 'earlier'))
    const claude = (id: string, text: string) => ({ cwd: path, sessionId: id, type: 'user', message: { role: 'user', content: text } })
    const projects = join(s.server.home, '.claude', 'projects', '-earlier')
    const today = sinceMidnight()
    session(join(projects, 'c-now.jsonl'), [claude('c-now', 'Fix this [Image #1] please')], Math.min(60_000, today / 2))
    session(join(projects, 'c-yesterday.jsonl'), [claude('c-yesterday', 'Add tests')], today + DAY / 2)
    session(join(s.server.home, '.codex', 'sessions', 'rollout-old.jsonl'), [
      { type: 'session_meta', payload: { id: 'x-old', cwd: path } },
      { type: 'response_item', payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'Rename the loader' }] } },
    ], 21 * DAY)
    const ws = await api.createWorkspace({ name: 'earlier', path })
    const p = await page()
    const dialog = await resumeIn(p, 'earlier')
    await dialog.getByText('3 conversations').waitFor()
    for (const heading of ['Today', 'Yesterday', 'Earlier']) expect(await dialog.getByText(heading, { exact: true }).count()).toBe(1)
    expect(await dialog.getByRole('option').first().textContent()).toMatch(/^Fix this please.*↵$/)
    const choices = await dialog.locator('button[aria-pressed]').evaluateAll((buttons) =>
      buttons.map((b) => [b.getAttribute('aria-label'), b.textContent, b.querySelector('[role="img"]')?.getAttribute('aria-label') ?? null, b.getAttribute('aria-pressed')]),
    )
    expect(choices).toEqual([
      ['All agents', 'All', null, 'true'],
      ['Claude Code', '', 'claude', 'false'],
      ['Codex', '', 'codex', 'false'],
    ])
    await settle(p)
    await shot(p, 'resume-dark')
    await dialog.getByRole('button', { name: 'Codex' }).click()
    await dialog.getByText('1 conversation', { exact: true }).waitFor()
    await dialog.getByRole('button', { name: 'All agents' }).click()
    await dialog.getByPlaceholder('Resume a conversation in earlier').press('Enter')
    await expect.poll(async () => (await api.listPanes()).filter((x) => x.workspaceId === ws.id).map((x) => x.resumeId)).toEqual(['c-now'])
    await press(p, '⌘K')
    await p.getByRole('option', { name: /Resume a conversation/ }).click()
    await dialog.getByText('Open', { exact: true }).waitFor()
    await dialog.getByText('go to pane').waitFor()
    await dialog.getByPlaceholder('Resume a conversation in earlier').press('Enter')
    await dialog.waitFor({ state: 'detached' })
    expect((await api.listPanes()).filter((x) => x.workspaceId === ws.id)).toHaveLength(1)
  })

  it('shows Resume conversation empty for a fresh folder', async () => {
    await api.createWorkspace({ name: 'resume', path: makeRepo(join(s.server.home, 'projects', 'resume')) })
    const p = await page()
    const dialog = await resumeIn(p, 'resume')
    await dialog.getByText('No conversations yet').waitFor()
    expect(await dialog.locator('button[aria-pressed]').count()).toBe(0)
    await settle(p)
    await shot(p, 'resume-empty-dark')
  })

  it('offers no engine choice in Resume conversation with one engine, and draws it light', async () => {
    const path = makeRepo(join(s.server.home, 'projects', 'solo'))
    const projects = join(s.server.home, '.claude', 'projects', '-solo')
    for (const [id, text, age] of [['s-one', 'Tidy the loader', 60_000], ['s-two', 'Write the changelog', 3 * DAY]] as const) {
      session(join(projects, `${id}.jsonl`), [{ cwd: path, sessionId: id, type: 'user', message: { role: 'user', content: text } }], age)
    }
    await api.createWorkspace({ name: 'solo', path })
    const p = await page({ theme: 'light' })
    const dialog = await resumeIn(p, 'solo')
    await dialog.getByText('2 conversations').waitFor()
    expect(await dialog.locator('button[aria-pressed]').count()).toBe(0)
    await settle(p)
    await shot(p, 'resume-light')
  })
})
