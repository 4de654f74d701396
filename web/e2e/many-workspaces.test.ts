import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { api, open, plainWorkspaces, shot, suite } from './harness'
import type { Workspace } from '../src/types'

// A page started against a server that stores 2,000 workspaces (plain folders) lists them and
// stays live: the activity snapshot repeats every workspace, and the page takes it as one change.

const s = suite()
const COUNT = 2000
// What only a page that never gets there reaches.
const HANG_MS = 60_000

const list = (page: Page) => page.locator('[data-sidebar] > div.overflow-y-auto')
const row = (page: Page, ws: Workspace) => page.locator(`[data-workspace-row="${ws.id}"]`)

// Scrolls the sidebar's list so that the row of the workspace at `index` would be in the middle.
async function scrollTo(page: Page, index: number): Promise<void> {
  await list(page).evaluate((el, fraction) => {
    el.scrollTop = fraction * el.scrollHeight - el.clientHeight / 2
  }, index / COUNT)
}

describe('a page with 2,000 workspaces', () => {
  it('lists them all, answers a script, and draws only what is on screen', { timeout: 300_000 }, async () => {
    await plainWorkspaces(COUNT)
    const stored = await api.listWorkspaces()
    expect(stored.length).toBe(COUNT)
    const { page } = await s.context()
    await open(page)

    await row(page, stored[0]!).waitFor({ timeout: HANG_MS })
    expect(await page.evaluate(() => document.title.length >= 0)).toBe(true)
    await shot(page.locator('[data-sidebar]'), 'many-workspaces-top')
    // Only a screen or so of rows is in the document.
    const drawn = await page.locator('[data-workspace-row]').count()
    expect(drawn).toBeGreaterThan(0)
    expect(drawn).toBeLessThan(COUNT / 10)

    // The middle and the last workspace are where the list's length says.
    const middle = stored[COUNT / 2]!
    await scrollTo(page, COUNT / 2)
    await row(page, middle).waitFor({ timeout: HANG_MS })
    await expect.poll(() => row(page, middle).evaluate((el) => {
      const r = el.getBoundingClientRect()
      const l = el.closest('.overflow-y-auto')!.getBoundingClientRect()
      return r.top >= l.top && r.bottom <= l.bottom
    })).toBe(true)
    await shot(page.locator('[data-sidebar]'), 'many-workspaces-middle')
    await list(page).evaluate((el) => (el.scrollTop = el.scrollHeight))
    await row(page, stored[COUNT - 1]!).waitFor({ timeout: HANG_MS })
    expect(await row(page, stored[COUNT - 1]!).textContent()).toContain(stored[COUNT - 1]!.name)

    // A click on a row far down still selects its workspace.
    await row(page, stored[COUNT - 1]!).locator('> div').first().click()
    await expect.poll(() => row(page, stored[COUNT - 1]!).locator('[data-current]').count()).toBe(1)
    expect(await page.evaluate(() => 6 * 7)).toBe(42)
  })
})
