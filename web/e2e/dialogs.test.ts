import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { api, bridge, makeRepo, open, press, shot, suite } from './harness'

// Launch preset, the preset editor, Resume conversation, Settings and the Command menu against the
// real server.

const s = suite()

async function page(prefs: Record<string, unknown> = {}, withBridge = false): Promise<Page> {
  const { page } = await s.context({ prefs, bridge: withBridge })
  await open(page)
  await page.locator('[data-sidebar]').waitFor()
  return page
}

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

  it('shows Resume conversation empty for a fresh folder', async () => {
    await api.createWorkspace({ name: 'resume', path: makeRepo(join(s.server.home, 'projects', 'resume')) })
    const p = await page()
    await press(p, '⌘K')
    await p.getByRole('option', { name: /Resume a conversation/ }).click()
    const dialog = p.getByRole('dialog', { name: /^Resume a conversation in / })
    await dialog.getByText('No conversations yet').waitFor()
    await shot(p, 'resume-empty-dark')
  })

  it('opens Settings on General each time and stores the light theme', async () => {
    for (const theme of ['dark', 'light']) {
      const p = await page({ theme }, true)
      await bridge.answer(p, 'update_status', { running: true, version: null })
      await bridge.answer(p, 'app_version', '0.9.1')
      await press(p, '⌘,')
      const settings = p.getByRole('dialog', { name: 'Settings' })
      await settings.getByRole('heading', { name: 'General' }).waitFor()
      for (const section of ['General', 'Appearance', 'Notifications', 'Agents', 'Shortcuts']) {
        await settings.getByRole('button', { name: section, exact: true }).click()
        await settings.getByRole('heading', { name: section }).waitFor()
        await shot(p, `settings-${section.toLowerCase()}-${theme}`)
      }
    }
    const p = await page()
    await press(p, '⌘,')
    const settings = p.getByRole('dialog', { name: 'Settings' })
    await settings.getByRole('button', { name: 'Appearance' }).click()
    await settings.getByRole('button', { name: /Light/ }).click()
    expect(await settings.getByRole('button', { name: /Light/ }).getAttribute('aria-pressed')).toBe('true')
    expect(await p.evaluate(() => document.documentElement.dataset.theme)).toBe('light')
    expect(JSON.parse((await p.evaluate(() => localStorage.getItem('corvelane.prefs.v2')))!)).toMatchObject({ theme: 'light' })
    await p.keyboard.press('Escape')
    await settings.waitFor({ state: 'detached' })
    await press(p, '⌘,')
    await p.getByRole('dialog', { name: 'Settings' }).getByRole('heading', { name: 'General' }).waitFor()
  })
})
