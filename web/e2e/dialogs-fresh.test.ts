import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { STUBS, api, open, press, settle, shot, suite } from './harness'

// The Command menu of a first start: no workspace yet, claude installed and codex not.

const s = suite({
  server: {
    noStubs: true,
    env: { CORVELANE_CLAUDE_BIN: join(STUBS, 'claude') },
    setupCommands: { codex: 'printf "installing\\n"' },
  },
})

async function menu(theme: 'dark' | 'light' = 'dark'): Promise<Page> {
  const { page } = await s.context({ prefs: { theme } })
  await open(page)
  await page.getByText('Welcome to Vantrel').waitFor()
  await press(page, '⌘K')
  await page.getByRole('dialog', { name: 'Command menu' }).getByRole('option').first().waitFor()
  await settle(page)
  return page
}

const labels = (p: Page) =>
  p.getByRole('dialog', { name: 'Command menu' }).getByRole('option').evaluateAll((rows) => rows.map((r) => r.children[1]?.textContent))

describe('Command menu on a first start', () => {
  it('leaves out the workspace rows and offers to install the missing agents', async () => {
    const engines = await api.listEngines()
    expect(engines.filter((e) => e.installed).map((e) => e.id)).toEqual(['claude'])
    expect(await api.listWorkspaces()).toEqual([])
    const p = await menu()
    const rows = await labels(p)
    expect(rows).not.toContain('Resume a conversation')
    expect(rows.filter((l) => l?.startsWith('Open workspace'))).toEqual([])
    const missing = engines.filter((e) => !e.installed).map((e) => `Install ${e.name}`)
    const agents = rows.indexOf('Agents and sign in')
    expect(rows.slice(agents, agents + 1 + missing.length)).toEqual(['Agents and sign in', ...missing])
    expect(missing[0]).toBe('Install Codex')
    await shot(p, 'command-menu-fresh-dark')
    await shot(await menu('light'), 'command-menu-fresh-light')

    await p.getByRole('option', { name: 'Install Codex' }).click()
    const setup = p.getByRole('dialog', { name: 'Install Codex' })
    await setup.waitFor()
    expect(await p.getByRole('dialog').count()).toBe(1)
  })

  it('asks for a workspace when Terminal has none to open in', async () => {
    const p = await menu()
    await p.getByRole('dialog', { name: 'Command menu' }).getByPlaceholder('Open a pane, jump to an agent, run an action').fill('Terminal')
    await p.getByRole('option', { name: /^Terminal/ }).click()
    await p.getByRole('dialog', { name: 'Add workspace' }).waitFor()
    expect(await p.getByRole('dialog', { name: 'Command menu' }).count()).toBe(0)
    expect(await p.getByRole('dialog').count()).toBe(1)
    expect(await api.listPanes()).toEqual([])
  })
})
