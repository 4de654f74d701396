import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { api, open, plainWorkspaces, shot, suite } from './harness'
import type { Workspace } from '../src/types'

// A page started against a server that stores 2,000 workspaces (plain folders) lists them and
// stays live: the activity snapshot repeats every workspace, and the page takes it as one change.
// Each time the page answers a script, what it answers is the run of rows on its screen, in the
// list's order: it stays live because it draws only those.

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

// What the page answers to a script; fails when it has not answered within HANG_MS.
async function answer<T>(page: Page, fn: () => T): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const hung = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the page did not answer a script within ${HANG_MS} ms`)), HANG_MS)
  })
  try {
    return await Promise.race([page.evaluate(fn), hung])
  } finally {
    clearTimeout(timer)
  }
}

// The page answers a script with the workspace rows in its document, in their order: a run of
// the listed workspaces in their order, a screen or so of them, never all.
async function expectWindow(page: Page, listed: Workspace[]): Promise<void> {
  const drawn = await answer(page, () => [...document.querySelectorAll('[data-workspace-row]')].map((r) => r.getAttribute('data-workspace-row')))
  expect(drawn.length).toBeGreaterThan(0)
  expect(drawn.length).toBeLessThan(COUNT / 10)
  const from = listed.findIndex((w) => w.id === drawn[0])
  expect(drawn).toEqual(listed.slice(from, from + drawn.length).map((w) => w.id))
}

describe('a page with 2,000 workspaces', () => {
  it('lists them all, stays live, and draws only what is on screen', { timeout: 400_000 }, async () => {
    await plainWorkspaces(COUNT)
    const stored = await api.listWorkspaces()
    expect(stored.length).toBe(COUNT)
    const { page } = await s.context()
    await open(page)

    await row(page, stored[0]!).waitFor({ timeout: HANG_MS })
    await expectWindow(page, stored)
    // A workspace stored now reaches the page after the stream's snapshot of the 2,000: once it is
    // listed, the snapshot has been taken in.
    const [late] = await plainWorkspaces(1, 'late')
    await list(page).evaluate((el) => (el.scrollTop = el.scrollHeight))
    await row(page, late!).waitFor({ timeout: HANG_MS })
    const listed = [...stored, late!]
    await expectWindow(page, listed)

    await list(page).evaluate((el) => (el.scrollTop = 0))
    await row(page, stored[0]!).waitFor({ timeout: HANG_MS })
    await shot(page.locator('[data-sidebar]'), 'many-workspaces-top')
    // The middle workspace is where the list's length says, in view.
    const middle = stored[COUNT / 2]!
    await scrollTo(page, COUNT / 2)
    await row(page, middle).waitFor({ timeout: HANG_MS })
    await expect.poll(() => row(page, middle).evaluate((el) => {
      const r = el.getBoundingClientRect()
      const l = el.closest('.overflow-y-auto')!.getBoundingClientRect()
      return r.top >= l.top && r.bottom <= l.bottom
    })).toBe(true)
    await shot(page.locator('[data-sidebar]'), 'many-workspaces-middle')

    // A click on the last row selects its workspace.
    const last = stored[COUNT - 1]!
    await list(page).evaluate((el) => (el.scrollTop = el.scrollHeight))
    await row(page, last).locator('> div').first().click()
    await expect.poll(() => row(page, last).locator('[data-current]').count()).toBe(1)
    await expectWindow(page, listed)
  })
})
