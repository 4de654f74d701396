import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { STUBS, api, makeRepo, open, settle, shot, suite } from './harness'

// The usage button and pop-over against a server where only claude is installed.

const s = suite({ server: { noStubs: true, env: { CORVELANE_CLAUDE_BIN: join(STUBS, 'claude') } } })

async function page(prefs: Record<string, unknown> = {}): Promise<Page> {
  const { page } = await s.context({ prefs })
  await page.clock.install()
  await open(page)
  await page.locator('[data-sidebar]').waitFor()
  return page
}

// While the pointer rests on an element, the page shows its title itself and keeps it in data-tip.
const usageButton = (p: Page) => p.locator('header button:is([title="Usage"], [data-tip="Usage"])')
const caption = (p: Page) => p.locator('[data-chart-caption]')

describe('usage', () => {
  it('shows the week and no limits on a fresh server; the Agents button counts codex', async () => {
    const p = await page()
    expect(await usageButton(p).textContent()).toBe('Usage')
    expect(await p.getByRole('button', { name: 'Agents' }).textContent()).toBe('1')
    await usageButton(p).click()
    const pop = p.getByRole('menu')
    await pop.getByText('No limits reported yet. They show up after a Claude thread or Codex runs.').waitFor()
    expect(await caption(p).textContent()).toBe('0 tokens this week')
    await pop.getByRole('img', { name: 'Tokens used per day over the last 12 weeks. 0 this week.' }).waitFor()
  })

  it('shows the windows and tokens of a claude turn after the next poll', async () => {
    const ws = await api.createWorkspace({ name: 'usage', path: makeRepo(join(s.server.home, 'projects', 'usage')) })
    const p = await page()
    const thread = await api.createThread({ workspaceId: ws.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
    await api.sendThreadMessage(thread.id, { text: 'Look around' })
    await expect.poll(async () => (await api.listThreads()).find((t) => t.id === thread.id)?.status).toBe('done')
    expect(await usageButton(p).textContent()).toBe('Usage')
    await p.clock.fastForward(60_000)
    await expect.poll(() => usageButton(p).textContent()).toBe('7d 60%')
    await usageButton(p).getByRole('img', { name: 'claude' }).waitFor()

    await usageButton(p).click()
    const pop = p.getByRole('menu')
    const rows = pop.locator('[data-window]')
    expect(await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-window')))).toEqual(['5-hour', 'Weekly'])
    for (const [name, percent] of [['5-hour', 40], ['Weekly', 60]] as const) {
      const r = pop.locator(`[data-window="${name}"]`)
      expect(await r.textContent()).toMatch(new RegExp(`^${name}resets in \\d+d \\d+h${percent}%$`))
      expect(await r.getByRole('meter', { name: `${name} limit used` }).getAttribute('aria-valuenow')).toBe(String(percent))
    }
    expect(await caption(p).textContent()).toBe('160 tokens this week')
    const today = pop.locator('[data-date]').last()
    const title = await today.getAttribute('title')
    expect(title).toMatch(/^[A-Z][a-z]{2}, [A-Z][a-z]{2} \d{1,2} · 160 tokens$/)
    const colours = await today.evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(document.documentElement).getPropertyValue('--accent')])
    expect(colours[0]).toBe(await p.evaluate((hex) => {
      const probe = document.createElement('span')
      probe.style.color = hex
      document.body.append(probe)
      const c = getComputedStyle(probe).color
      probe.remove()
      return c
    }, colours[1]!.trim()))
    await settle(p)
    await shot(p, 'usage-dark')
    await today.hover()
    expect(await caption(p).textContent()).toBe(title)
    await p.mouse.move(5, 500)
    expect(await caption(p).textContent()).toBe('160 tokens this week')

    const light = await page({ theme: 'light' })
    await usageButton(light).click()
    await light.getByRole('menu').locator('[data-window]').first().waitFor()
    await settle(light)
    await shot(light, 'usage-light')
  })
})
