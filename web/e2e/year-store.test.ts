import { describe, expect, it } from 'vitest'
import type { Locator, Page } from 'playwright-core'
import { API, HANG_MS, api, open, press, shot, suite, yearStore } from './harness'
import type { Thread } from '../src/types'

// A page started against a server that stores a year of use: 500 workspaces and 20,000 threads,
// 40 % of them in the oldest workspace, which the page opens. What it shows first is the newest
// threads of that workspace, a thread made while the page loads among them; the Command menu
// finds an old thread and opens it. Only what is on screen is in the document.

const s = suite()
const WORKSPACES = 500
const THREADS = 20_000

const newestFirst = (a: Thread, b: Thread) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0)
const threadRows = (page: Page) => page.locator('[data-sidebar] [data-thread-row]')
const menu = (page: Page) => page.getByRole('listbox', { name: 'Command menu' })

// Whether all of `row` lies inside the visible part of `list`.
const inView = (row: Locator) =>
  row.evaluate((el) => {
    const r = el.getBoundingClientRect()
    const l = el.closest('[role="listbox"]')!.getBoundingClientRect()
    return r.top >= l.top && r.bottom <= l.bottom
  })

describe('a page with a year of threads', () => {
  it('opens on the newest threads of its workspace, lists one made while it loaded, and finds an old one by the Command menu', { timeout: 5 * HANG_MS }, async () => {
    const store = await yearStore(s.server, WORKSPACES, THREADS)
    expect([store.workspaces, store.threads]).toEqual([WORKSPACES, THREADS])
    const { page } = await s.context({ prefs: { mode: 'thread' } })

    // The thread list the page loads is read before the thread is made, and handed to the page
    // after: the thread reaches the page only by the activity stream.
    let late: Thread | undefined
    await page.route(`${API}/threads`, async (route) => {
      if (route.request().method() !== 'GET' || late) return route.fallback()
      const response = await route.fetch()
      late = await api.createThread({ workspaceId: store.big, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
      await route.fulfill({ response })
    })
    await open(page)
    const top = page.locator(`[data-sidebar] [data-workspace-row="${store.big}"] [data-thread-row]`).first()
    await top.waitFor()
    expect(late).toBeDefined()
    await expect.poll(() => top.getAttribute('data-thread-row')).toBe(late!.id)

    // The first rows are the workspace's newest threads, newest first; only about a screen of its
    // 8,000 is drawn.
    const stored = (await api.listThreads()).filter((t) => t.workspaceId === store.big).sort(newestFirst)
    expect(stored.length).toBeGreaterThan(THREADS / 3)
    const drawn = await threadRows(page).evaluateAll((rows) => rows.map((r) => r.getAttribute('data-thread-row')))
    expect(drawn.length).toBeGreaterThan(20)
    expect(drawn.length).toBeLessThan(stored.length / 20)
    expect(drawn.slice(0, 20)).toEqual(stored.slice(0, 20).map((t) => t.id))
    await shot(page.locator('[data-sidebar]'), 'year-store-sidebar')

    // An old thread, far below what the sidebar draws, found by its title (its number has five
    // digits, so no other title holds it) and opened by Enter.
    const old = stored.find((t) => /#1\d{4}$/.test(t.title) && !drawn.includes(t.id))!
    expect(old).toBeDefined()
    await press(page, '⌘K')
    await menu(page).waitFor()
    await page.keyboard.type(old.title)
    const found = menu(page).locator('[data-row-index]')
    await expect.poll(() => found.count()).toBe(1)
    expect(await found.first().textContent()).toContain(old.title)
    await page.keyboard.press('Enter')
    await menu(page).waitFor({ state: 'detached' })
    const view = page.locator('[data-thread-view]')
    await view.getByText(old.title, { exact: true }).waitFor()
    await view.getByText(/^Please look at the /).first().waitFor()
    await shot(page, 'year-store-thread')

    // Unfiltered, the menu holds a row for every thread and workspace but draws a screen of them;
    // the arrow keys go round to the last row, a workspace, which is drawn and scrolled into view,
    // and back to the first.
    await press(page, '⌘K')
    await menu(page).waitFor()
    const rows = menu(page).locator('[data-row-index]')
    await rows.first().waitFor()
    expect(await rows.count()).toBeLessThan(200)
    await shot(page, 'year-store-command-menu')
    await page.keyboard.press('ArrowUp')
    const selected = menu(page).locator('[aria-selected="true"]')
    await expect.poll(() => selected.textContent()).toContain(`project-${String(WORKSPACES - 1).padStart(4, '0')}`)
    await expect.poll(() => inView(selected)).toBe(true)
    await shot(menu(page), 'year-store-command-menu-end')
    await page.keyboard.press('ArrowDown')
    await expect.poll(() => selected.getAttribute('data-row-index')).toBe('0')
    await expect.poll(() => inView(selected)).toBe(true)
    await page.keyboard.type('theme #19')
    await expect.poll(() => rows.first().textContent()).toContain('theme #19')
    await shot(menu(page), 'year-store-command-menu-query')
    await page.keyboard.press('Escape')
    await menu(page).waitFor({ state: 'detached' })

    // Halfway down the workspace's threads, the rows there are drawn in their order.
    const list = page.locator('[data-sidebar] > div.overflow-y-auto')
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight / 2))
    await expect.poll(async () => {
      const ids = await threadRows(page).evaluateAll((rows) => rows.map((r) => r.getAttribute('data-thread-row')))
      const from = stored.findIndex((t) => t.id === ids[0])
      return from > stored.length / 4 && ids.every((id, i) => id === stored[from + i]?.id)
    }).toBe(true)
    await shot(page.locator('[data-sidebar]'), 'year-store-sidebar-middle')
  })
})
