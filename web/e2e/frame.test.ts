import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { api, fillMissingLists, makeRepo, open, press, shot, suite, type ContextOptions } from './harness'

// The application frame against the server: top bar, theme, shortcuts and the page's own menu.

const s = suite()

// A page of the interface with its start-up done.
async function frame(options: ContextOptions = {}): Promise<Page> {
  const { context, page } = await s.context(options)
  await fillMissingLists(context)
  await open(page)
  await page.locator('header').waitFor()
  return page
}

const pressed = (page: Page, name: string) => page.getByRole('button', { name, exact: true }).getAttribute('aria-pressed')

describe('top bar', () => {
  it('names its controls with the Linux hints', async () => {
    const page = await frame()
    const labels = await page.locator('header button[aria-label]').evaluateAll((els) => els.map((e) => [e.getAttribute('aria-label'), e.getAttribute('title')]))
    expect(labels).toEqual([
      ['Toggle sidebar (Ctrl+Shift+B)', 'Toggle sidebar (Ctrl+Shift+B)'],
      ['Command menu (Ctrl+Shift+K)', 'Command menu (Ctrl+Shift+K)'],
      ['Notifications', 'Notifications'],
      ['Toggle side panel (Ctrl+Shift+J)', 'Toggle side panel (Ctrl+Shift+J)'],
    ])
    expect(await page.locator('header').textContent()).toContain('Vantrel')
    expect(await page.getByRole('tab').allTextContents()).toEqual(['Code', 'Thread'])
    const regions = await page.locator('header, header > div').evaluateAll((els) => els.map((e) => e.getAttribute('data-drag-region')))
    expect(regions).toEqual(['true', 'true', null, 'true'])
    expect(await page.locator('header').evaluate((h) => getComputedStyle(h).height)).toBe('44px')
  })

  it.each([
    ['in a browser', false],
    ['in the desktop window', true],
  ])('keeps 12 px of left padding %s', async (_name, bridge) => {
    const page = await frame({ bridge })
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-desktop'))).toBe(bridge ? '1' : null)
    expect(await page.locator('header').evaluate((h) => getComputedStyle(h).paddingLeft)).toBe('12px')
  })

  it('takes the stored light theme', async () => {
    const page = await frame({ prefs: { theme: 'light' } })
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('light')
  })

  it('switches mode and panels by shortcut, which no page listener ever sees', async () => {
    const page = await frame()
    await page.evaluate(() => {
      const w = window as unknown as { __seen: string[] }
      w.__seen = []
      document.addEventListener('keydown', (e) => {
        if (!/^(Control|Shift|Alt|Meta)/.test(e.code)) w.__seen.push(e.code)
      })
    })
    const selected = () => page.getByRole('tab', { selected: true }).textContent()
    expect(await selected()).toBe('Code')
    await press(page, '⌘2')
    expect(await selected()).toBe('Thread')
    await press(page, '⌘1')
    expect(await selected()).toBe('Code')
    expect(await pressed(page, 'Toggle sidebar (Ctrl+Shift+B)')).toBe('false')
    await press(page, '⌘B')
    expect(await pressed(page, 'Toggle sidebar (Ctrl+Shift+B)')).toBe('true')
    expect(await pressed(page, 'Toggle side panel (Ctrl+Shift+J)')).toBe('false')
    await press(page, '⌘J')
    expect(await pressed(page, 'Toggle side panel (Ctrl+Shift+J)')).toBe('true')
    await page.keyboard.press('KeyA')
    expect(await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen)).toEqual(['KeyA'])
  })

  it('prevents the context menu on the top bar but not in a text field', async () => {
    const page = await frame()
    const prevented = (selector: string) =>
      page.evaluate((sel) => {
        const el = document.querySelector(sel)!
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
        el.dispatchEvent(e)
        return e.defaultPrevented
      }, selector)
    expect(await prevented('header')).toBe(true)
    await page.evaluate(() => {
      const input = document.createElement('input')
      input.id = 'probe'
      document.querySelector('main')!.append(input)
    })
    expect(await prevented('#probe')).toBe(false)
  })

  it('adds a tab with ⌘T', async () => {
    await api.createWorkspace({ name: 'tabs', path: makeRepo(join(s.server.home, 'projects', 'tabs')) })
    const page = await frame()
    const before = (await api.listTabs()).length
    await press(page, '⌘T')
    await expect.poll(async () => (await api.listTabs()).length).toBe(before + 1)
    await shot(page, 'frame-dark')
  })
})
