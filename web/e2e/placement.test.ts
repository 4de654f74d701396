import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Locator, Page } from 'playwright-core'
import { API, answerList, api, open, press, settle, shot, suite, type ContextOptions } from './harness'
import type { Pane, Workspace } from '../src/types'

// Where things are drawn: pop-overs at their triggers, tooltips that go with their element, the
// dead-pane cards in narrow panes, and a tab strip that scrolls instead of cutting its tabs.

const s = suite()

let folders = 0
function folder(name: string): string {
  const path = join(s.server.home, 'placement', `${++folders}`, name)
  mkdirSync(path, { recursive: true })
  return path
}

interface Box {
  left: number
  top: number
  right: number
  bottom: number
  width: number
  height: number
}
const box = (l: Locator): Promise<Box> =>
  l.evaluate((e) => {
    const r = e.getBoundingClientRect()
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }
  })

// A page that lists only `ws` and its panes.
async function showWorkspace(ws: Workspace, options: ContextOptions = {}): Promise<Page> {
  const { context, page } = await s.context(options)
  await answerList(context, '/workspaces', [ws])
  await context.route(`${API}/panes`, async (route) => {
    if (route.request().method() !== 'GET') return route.fallback()
    const response = await route.fetch()
    const panes = ((await response.json()) as Pane[]).filter((p) => p.workspaceId === ws.id)
    await route.fulfill({ response, json: panes })
  })
  await open(page)
  await page.locator('header').waitFor()
  return page
}

describe('pop-overs', () => {
  it('open at their triggers, wherever the trigger sits', async () => {
    const ws = await api.createWorkspace({ name: 'anchors', path: folder('anchors') })
    const shell = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const page = await showWorkspace(ws, { prefs: { sidebarOpen: true, sideOpen: true, sideTab: 'dashboard' } })
    const frame = page.locator(`[data-pane-id="${shell.pane.id}"]`)
    await frame.waitFor()
    // The shown shell pane takes the focus once its terminal is up; a trigger clicked before that
    // would see its menu's Escape reach the terminal.
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea') ?? false))
      .toBe(true)
    const row = page.locator(`[data-workspace-row="${ws.id}"]`)
    const tabBar = page.locator('[role="tablist"]:has([data-tab-id])').locator('..')
    // Trigger, how to reach it, and the pop-over's alignment.
    const cases: { name: string; trigger: Locator; before?: () => Promise<void>; align: 'left' | 'right' }[] = [
      { name: 'sidebar More', trigger: row.getByRole('button', { name: 'More' }), before: () => row.locator('> div').first().hover(), align: 'right' },
      { name: 'tab bar New pane', trigger: tabBar.getByRole('button', { name: 'New pane' }), align: 'right' },
      { name: 'pane New pane', trigger: frame.getByRole('button', { name: 'New pane' }), align: 'right' },
      { name: 'pane menu', trigger: frame.getByRole('button', { name: 'Pane menu' }), align: 'right' },
      { name: 'Notifications', trigger: page.locator('header').getByRole('button', { name: 'Notifications' }), align: 'right' },
    ]
    if ((await page.locator('header').getByRole('button', { name: 'Usage' }).count()) > 0) {
      cases.push({ name: 'Usage', trigger: page.locator('header').getByRole('button', { name: 'Usage' }), align: 'right' })
    }
    const found: Record<string, { dx: number; dy: number }> = {}
    for (const c of cases) {
      await c.before?.()
      await c.trigger.click()
      const menu = page.getByRole('menu')
      await menu.waitFor()
      // Measured once its opening animation has run: a scale in progress moves its edges.
      await menu.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)))
      const t = await box(c.trigger)
      const m = await box(menu)
      found[c.name] = { dx: Math.round(c.align === 'right' ? m.right - t.right : m.left - t.left) + 0, dy: Math.round(m.top - t.bottom) + 0 }
      if (c.name === 'pane New pane') await shot(page, 'placement-pane-new-pane')
      await page.keyboard.press('Escape')
      await menu.waitFor({ state: 'detached' })
    }
    expect(found).toEqual(Object.fromEntries(cases.map((c) => [c.name, { dx: 0, dy: 6 }])))
  })
})

describe('tooltips', () => {
  it('show the title under the pointer, and go when a dialog opens or their element goes', async () => {
    const ws = await api.createWorkspace({ name: 'tips', path: folder('tips') })
    const shell = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const page = await showWorkspace(ws, { prefs: { sidebarOpen: true, sideOpen: false } })
    const tip = page.getByRole('tooltip')
    const bell = page.locator('header').getByRole('button', { name: 'Notifications' })
    await bell.hover()
    await tip.waitFor()
    expect(await tip.textContent()).toBe('Notifications')
    const t = await box(tip)
    const b = await box(bell)
    expect(t.top).toBeGreaterThanOrEqual(b.bottom)
    expect(t.top - b.bottom).toBeLessThanOrEqual(12)
    expect(await page.evaluate(() => document.querySelector('header [title="Notifications"], header [aria-label="Notifications"]') !== null)).toBe(true)
    await shot(page, 'placement-tooltip')

    await press(page, '⌘K')
    await page.getByRole('dialog', { name: 'Command menu' }).waitFor()
    expect(await tip.count()).toBe(0)
    await page.keyboard.press('Escape')
    await page.getByRole('dialog', { name: 'Command menu' }).waitFor({ state: 'detached' })

    // The pane's close button goes with its pane while the pointer rests on it.
    const frame = page.locator(`[data-pane-id="${shell.pane.id}"]`)
    const close = frame.getByRole('button', { name: /^Close pane/ })
    await close.hover()
    await tip.waitFor()
    expect(await tip.textContent()).toMatch(/^Close pane/)
    await api.deletePane(shell.pane.id)
    await frame.waitFor({ state: 'detached' })
    await expect.poll(() => tip.count()).toBe(0)
  })
})

describe('dead-pane cards', () => {
  it('stay readable from 240 px: text by lines, buttons whole and below when they do not fit', async () => {
    const ws = await api.createWorkspace({ name: 'narrow', path: folder('narrow') })
    const shell = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const agent = await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude', tabId: shell.tab.id, besidePaneId: shell.pane.id, direction: 'column' })
    await s.server.restart()
    // Both are paused by the restart; the shell is started again and ends with a failure.
    const page = await showWorkspace(ws, { prefs: { sidebarOpen: false, sideOpen: false } })
    const shellFrame = page.locator(`[data-pane-id="${shell.pane.id}"]`)
    await shellFrame.getByRole('button', { name: /^Restart ↵/ }).click()
    await shellFrame.locator('[data-dead-pane]').waitFor({ state: 'detached' })
    // The ended session's terminal is let go within a second of the new one's showing.
    await expect.poll(() => shellFrame.locator('.xterm').count()).toBe(1)
    await shellFrame.locator('.xterm').click()
    await page.keyboard.type('exit 3')
    await page.keyboard.press('Enter')
    const cards = [
      { pane: shell.pane.id, headline: 'Exited with code 3' },
      { pane: agent.pane.id, headline: 'Session paused' },
    ]
    for (const c of cards) await page.locator(`[data-pane-id="${c.pane}"]`).getByText(c.headline, { exact: true }).waitFor()
    const problems: string[] = []
    for (const width of [240, 280, 340, 420, 560, 700]) {
      await page.setViewportSize({ width: width + 16, height: 900 })
      await settle(page)
      for (const c of cards) {
        const frame = page.locator(`[data-pane-id="${c.pane}"]`)
        const card = frame.locator('[data-dead-pane="banner"] > div')
        const f = await box(frame)
        const k = await box(card)
        const text = await box(card.getByText(c.headline, { exact: true }).locator('..'))
        const headline = await box(card.getByText(c.headline, { exact: true }))
        const buttons = await card.getByRole('button').evaluateAll((els) =>
          els.map((e) => {
            const r = e.getBoundingClientRect()
            return { name: e.textContent, left: r.left, top: r.top, right: r.right, bottom: r.bottom, cut: e.scrollWidth > e.clientWidth }
          }),
        )
        const at = `${c.headline} at ${width} px`
        if (Math.abs(f.width - width) > 1) problems.push(`${at}: the pane is ${f.width} px wide`)
        if (k.left < f.left || k.right > f.right || k.bottom > f.bottom) problems.push(`${at}: the card leaves its pane`)
        if (headline.height > 22) problems.push(`${at}: the headline takes ${headline.height} px`)
        if (text.width < 120) problems.push(`${at}: the text is ${text.width} px wide`)
        for (const b of buttons) {
          if (b.left < k.left || b.right > k.right || b.bottom > k.bottom) problems.push(`${at}: ${b.name} leaves the card`)
          if (b.cut) problems.push(`${at}: ${b.name} is cut`)
          const overlaps = b.left < text.right && b.right > text.left && b.top < text.bottom && b.bottom > text.top
          if (overlaps) problems.push(`${at}: ${b.name} lies over the text`)
        }
      }
      if (width === 240 || width === 420) await shot(page, `placement-dead-${width}`)
    }
    expect(problems).toEqual([])
  })
})

describe('tab strip', () => {
  it('keeps tabs readable, scrolls by wheel and drag, and keeps the active tab in view', async () => {
    const ws = await api.createWorkspace({ name: 'many-tabs', path: folder('many-tabs') })
    const first = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    for (let i = 0; i < 13; i++) await api.createTab({ workspaceId: ws.id, title: i % 2 ? 'New tab' : `Parser work ${i}` })
    const page = await showWorkspace(ws, { prefs: { sidebarOpen: true, sideOpen: true, sideTab: 'dashboard' } })
    await page.setViewportSize({ width: 1100, height: 800 })
    const strip = page.locator('[role="tablist"]:has([data-tab-id])')
    await strip.locator('[role="tab"]').nth(13).waitFor()
    const labels = await strip.locator('[data-tab-label]').evaluateAll((els) =>
      els.map((e) => ({ text: e.textContent, width: e.getBoundingClientRect().width, cut: e.scrollWidth > e.clientWidth })),
    )
    expect(labels.filter((l) => l.cut || l.width < 40)).toEqual([])
    const size = await strip.evaluate((e) => ({ scroll: e.scrollWidth, client: e.clientWidth }))
    expect(size.scroll).toBeGreaterThan(size.client)
    await shot(page, 'placement-tabs')

    const scrollLeft = () => strip.evaluate((e) => e.scrollLeft)
    await strip.evaluate((e) => (e.scrollLeft = 0))
    await strip.hover()
    await page.mouse.wheel(0, 240)
    await expect.poll(scrollLeft).toBeGreaterThan(0)
    await page.mouse.wheel(0, -2000)
    await expect.poll(scrollLeft).toBe(0)

    // A tab dragged against the strip's right edge scrolls it.
    const tab = strip.locator('[role="tab"]').first()
    const t = await box(tab)
    const st = await box(strip)
    await page.mouse.move(t.left + 20, t.top + t.height / 2)
    await page.mouse.down()
    await page.mouse.move(t.left + 40, t.top + t.height / 2, { steps: 3 })
    await page.mouse.move(st.right - 2, t.top + t.height / 2, { steps: 5 })
    await expect.poll(scrollLeft).toBeGreaterThan(0)
    await page.mouse.up()

    // The active tab is scrolled into view: the last one, and then the first again.
    const visible = async (l: Locator) => {
      const a = await box(l)
      const b = await box(strip)
      return a.left >= b.left - 1 && a.right <= b.right + 1
    }
    await strip.evaluate((e) => (e.scrollLeft = 0))
    const last = strip.locator('[role="tab"]').last()
    for (let i = 0; i < 14 && (await last.getAttribute('aria-selected')) !== 'true'; i++) await press(page, '⇧⌘[')
    expect(await last.getAttribute('aria-selected')).toBe('true')
    await expect.poll(() => visible(last)).toBe(true)
    await press(page, '⇧⌘]')
    await expect.poll(() => strip.locator('[role="tab"]').first().getAttribute('aria-selected')).toBe('true')
    await expect.poll(() => visible(strip.locator('[role="tab"]').first())).toBe(true)
    void first
  })
})
