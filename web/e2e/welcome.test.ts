import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Locator, Page } from 'playwright-core'
import { STUBS, api, open, shot, suite } from './harness'

// A first start: claude installed, codex not; the Welcome screen, the Agents dialog and a set-up.

const s = suite({
  server: {
    noStubs: true,
    env: { CORVELANE_CLAUDE_BIN: join(STUBS, 'claude') },
    setupCommands: { codex: 'printf "installing\\n"; exit 3' },
  },
})

async function welcome(theme: 'dark' | 'light' = 'dark'): Promise<Page> {
  const { page } = await s.context({ prefs: { theme } })
  await open(page)
  await page.getByText('Welcome to Vantrel').waitFor()
  await page.locator('[data-welcome-engine="codex"]').waitFor()
  return page
}

describe('first start', () => {
  it('shows the agents to ready and the project folders to add, and adds one', async () => {
    for (let i = 1; i <= 10; i++) mkdirSync(join(s.server.home, 'Projects', `app${i}`, '.git'), { recursive: true })
    const p = await welcome()
    const cards = p.locator('[data-welcome-engine]')
    expect(await cards.evaluateAll((els) => els.map((e) => e.getAttribute('data-welcome-engine')))).toEqual(['claude', 'codex'])
    expect(await cards.nth(0).textContent()).toBe('Claude CodeReady')
    expect(await cards.nth(1).textContent()).toBe('CodexNot installedInstall')
    await p.getByText('Type the path to a folder on your computer.').waitFor()
    await expect.poll(() => p.locator('[data-suggestion]').count()).toBe(6)
    // The server's home folder (a temporary folder here) is written as "~".
    const shownPaths = async (root: Locator) => new Set((await root.locator('[data-suggestion] .font-mono').allTextContents()).map((t) => t.replace(/\d+$/, 'N')))
    expect(await shownPaths(p.locator('[data-welcome]'))).toEqual(new Set(['~/Projects/appN']))
    await shot(p, 'welcome-dark')
    const light = await welcome('light')
    await expect.poll(() => light.locator('[data-suggestion]').count()).toBe(6)
    await shot(light, 'welcome-light')
    await light.locator('[data-welcome-choose]').click()
    const add = light.getByRole('dialog', { name: 'Add workspace' })
    await expect.poll(() => add.locator('[data-suggestion]').count()).toBe(10)
    await add.getByPlaceholder('Filter').waitFor()
    expect(await shownPaths(add)).toEqual(new Set(['~/Projects/appN']))
    expect(await light.evaluate(() => document.activeElement?.getAttribute('placeholder'))).toBe('~/Projects/myapp')
    await shot(add, 'add-workspace-light')

    await p.locator('[data-suggestion]').first().click()
    await p.locator('[data-code-view]').waitFor()
    expect(await p.locator('[data-welcome]').count()).toBe(0)
    // The next test starts without workspaces again.
    for (const w of await api.listWorkspaces()) await api.deleteWorkspace(w.id)
  })

  it('lists the agents and runs a set-up to its exit', async () => {
    const p = await welcome()
    await p.locator('[data-welcome-engine="claude"]').click()
    const agents = p.getByRole('dialog', { name: 'Agents' })
    await agents.locator('[data-engine-row="codex"]').getByText('Not installed').waitFor()
    expect(await agents.locator('[data-engine-row="claude"]').textContent()).toBe('Claude Codevtest engineReadySwitch account')
    expect(await agents.locator('[data-engine-row="codex"]').textContent()).toBe('CodexNot installed Install')
    await shot(agents, 'agents-dark')

    await agents.locator('[data-engine-row="codex"]').getByRole('button', { name: 'Install' }).click()
    const setup = p.getByRole('dialog', { name: 'Install Codex' })
    await setup.getByRole('button', { name: 'Done' }).waitFor()
    expect(await setup.locator('[data-setup-command]').textContent()).toBe('printf "installing\\n"; exit 3')
    expect(await setup.locator('[data-setup-status]').textContent()).toBe(' Exited with code 3. Check the output above.')
    await p.keyboard.press('Escape')
    await p.mouse.click(5, 5)
    await setup.waitFor()
    await shot(setup, 'setup-dark')
    await setup.getByRole('button', { name: 'All agents' }).click()
    await p.getByRole('dialog', { name: 'Agents' }).waitFor()
  })
})
