import { mkdirSync, utimesSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { api, makeRepo, open, press, shot, suite } from './harness'

// Launch preset, the preset editor, Resume conversation, Settings and the Command menu against the
// real server.

const s = suite()

async function page(prefs: Record<string, unknown> = {}, withBridge = false): Promise<Page> {
  const { page } = await s.context({ prefs, bridge: withBridge })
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

const DAY = 86_400_000

describe('dialogs', () => {
  it('launches the Pair preset into a new tab and edits presets', async () => {
    const ws = await api.createWorkspace({ name: 'presets', path: makeRepo(join(s.server.home, 'projects', 'presets')) })
    const p = await page()
    await p.getByRole('button', { name: /Command menu/ }).click()
    await p.getByRole('option', { name: /Launch preset/ }).click()
    const launch = p.getByRole('dialog', { name: 'Launch preset' })
    await launch.getByRole('group', { name: 'Pair' }).getByText('2 panes').waitFor()
    await launch.getByRole('group', { name: 'Agent + dev server' }).getByText('2 panes').waitFor()
    await shot(p, 'launch-preset-dark')

    await launch.getByRole('button', { name: /New preset/ }).click()
    const editor = p.getByRole('dialog', { name: 'New preset' })
    await editor.getByText('2 of 12 panes').waitFor()
    const copies = editor.getByRole('spinbutton').first()
    await copies.fill('9')
    expect(await copies.inputValue()).toBe('6')
    await editor.locator('button[aria-haspopup="listbox"]').first().click()
    await editor.getByRole('listbox').getByText('Terminal').click()
    await editor.waitFor()
    await shot(p, 'preset-editor-dark')
    await editor.getByRole('button', { name: 'Back' }).click()

    await p.getByRole('dialog', { name: 'Launch preset' }).getByRole('group', { name: 'Pair' }).getByRole('button', { name: 'Launch' }).click()
    await p.getByRole('dialog', { name: 'Launch preset' }).waitFor({ state: 'detached' })
    await expect.poll(async () => (await api.listTabs()).filter((t) => t.workspaceId === ws.id).map((t) => t.title)).toEqual(['Pair'])
    expect(await p.getByRole('dialog').count()).toBe(0)
  })

  it('runs Command menu rows and shows the empty result', async () => {
    const p = await page()
    await press(p, '⌘K')
    const menu = p.getByRole('dialog', { name: 'Command menu' })
    const field = menu.getByPlaceholder('Open a pane, jump to an agent, run an action')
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
    await shot(p, 'command-menu-light')
    await press(p, '⌘K')
    expect(await p.getByRole('dialog').count()).toBe(0)
  })

  it('resumes an earlier session in a new pane, then goes to that pane', async () => {
    const path = makeRepo(join(s.server.home, 'projects', 'earlier'))
    const claude = (id: string, text: string) => ({ cwd: path, sessionId: id, type: 'user', message: { role: 'user', content: text } })
    const projects = join(s.server.home, '.claude', 'projects', '-earlier')
    session(join(projects, 'c-now.jsonl'), [claude('c-now', 'Fix this [Image #1] please')], 60_000)
    session(join(projects, 'c-yesterday.jsonl'), [claude('c-yesterday', 'Add tests')], DAY + 60_000)
    session(join(s.server.home, '.codex', 'sessions', 'rollout-old.jsonl'), [
      { type: 'session_meta', payload: { id: 'x-old', cwd: path } },
      { type: 'response_item', payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'Rename the loader' }] } },
    ], 21 * DAY)
    const ws = await api.createWorkspace({ name: 'earlier', path })
    const p = await page()
    await p.locator('[data-sidebar]').getByText('earlier', { exact: true }).click()
    await press(p, '⌘K')
    await p.getByRole('option', { name: /Resume a conversation/ }).click()
    const dialog = p.getByRole('dialog', { name: 'Resume a conversation in earlier' })
    await dialog.getByText('3 conversations').waitFor()
    for (const heading of ['Today', 'Yesterday', 'Earlier']) expect(await dialog.getByText(heading, { exact: true }).count()).toBe(1)
    expect(await dialog.getByRole('option').first().textContent()).toMatch(/^Fix this please.*↵$/)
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
    await p.locator('[data-sidebar]').getByText('resume', { exact: true }).click()
    await press(p, '⌘K')
    await p.getByRole('option', { name: /Resume a conversation/ }).click()
    const dialog = p.getByRole('dialog', { name: 'Resume a conversation in resume' })
    await dialog.getByText('No conversations yet').waitFor()
    await shot(p, 'resume-empty-dark')
  })
})
