import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { PREFS_KEY } from '../src/store/prefs'
import type { Workspace } from '../src/types'
import {
  answerList, api, bridge, makeRepo, open, press, recordFrames, shot, suite, themeOf, tones, type ContextOptions,
} from './harness'

// The Settings dialog, the default engine and the top bar's update pill against the real server.

const s = suite()

async function page(options: ContextOptions = {}): Promise<Page> {
  const { page } = await s.context(options)
  await open(page)
  await page.locator('[data-sidebar]').waitFor()
  return page
}

const settingsOf = (p: Page) => p.getByRole('dialog', { name: 'Settings' })

// Opens Settings with its shortcut and waits for the General section.
async function openSettings(p: Page) {
  await press(p, '⌘,')
  const settings = settingsOf(p)
  await settings.getByRole('heading', { name: 'General' }).waitFor()
  return settings
}

async function section(p: Page, name: string) {
  const settings = settingsOf(p)
  await settings.getByRole('button', { name, exact: true }).click()
  await settings.getByRole('heading', { name }).waitFor()
  return settings
}

async function storedPrefs(p: Page): Promise<Record<string, unknown>> {
  return JSON.parse((await p.evaluate((key) => localStorage.getItem(key), PREFS_KEY)) ?? '{}')
}

// The accent colour as a computed background.
const accent = (p: Page) =>
  p.evaluate(() => {
    const probe = document.body.appendChild(document.createElement('span'))
    probe.style.background = 'var(--accent)'
    const colour = getComputedStyle(probe).backgroundColor
    probe.remove()
    return colour
  })
const updatePill = (p: Page) => p.locator('header').getByRole('button', { name: 'Update available' })

let repos = 0
async function workspace(name: string): Promise<Workspace> {
  const path = makeRepo(join(s.server.home, 'projects', `${++repos}`, name), name)
  return api.createWorkspace({ name, path })
}

describe('settings', () => {
  it('opens on General without the shell, and keeps the light theme across a reload', async () => {
    const p = await page()
    let settings = await openSettings(p)
    await settings.getByText('Run coding agents side by side across your projects.').waitFor()
    expect(await settings.getByText(/^v\d/).count()).toBe(0)
    for (const text of ['Updates', 'Update available', 'Check for updates']) expect(await settings.getByText(text, { exact: true }).count()).toBe(0)
    expect(await updatePill(p).count()).toBe(0)

    await section(p, 'Appearance')
    const light = settings.getByRole('button', { name: /Light/ })
    await light.click()
    expect(await light.getAttribute('aria-pressed')).toBe('true')
    expect(await settings.getByRole('button', { name: /Dark/ }).getAttribute('aria-pressed')).toBe('false')
    expect(await themeOf(p)).toBe('light')
    expect(await storedPrefs(p)).toMatchObject({ theme: 'light' })

    await p.reload({ waitUntil: 'load' })
    await p.locator('[data-sidebar]').waitFor()
    expect(await themeOf(p)).toBe('light')
    settings = await openSettings(p)
    await section(p, 'Appearance')
    expect(await settings.getByRole('button', { name: /Light/ }).getAttribute('aria-pressed')).toBe('true')
    await p.keyboard.press('Escape')
    await settings.waitFor({ state: 'detached' })
    await openSettings(p)
    expect(await settings.getByRole('button', { name: 'General', exact: true }).getAttribute('aria-current')).toBe('page')
  })

  it('shows every section in both themes', async () => {
    for (const name of ['dark', 'light']) {
      const p = await page({ prefs: { theme: name }, bridge: { answers: { update_status: { running: true, version: null }, app_version: '0.9.1' } } })
      const settings = await openSettings(p)
      await settings.getByText('v0.9.1', { exact: true }).waitFor()
      await settings.getByText('Check for updates').waitFor()
      expect(await themeOf(p)).toBe(name)
      const labels = ['General', 'Appearance', 'Notifications', 'Agents', 'Shortcuts']
      for (const label of labels) {
        await section(p, label)
        // Every agent row carries its status line below the name.
        if (label === 'Agents') await settings.locator('[data-engine-status]').first().waitFor()
        const current = await Promise.all(labels.map((l) => settings.getByRole('button', { name: l, exact: true }).getAttribute('aria-current')))
        expect(current).toEqual(labels.map((l) => (l === label ? 'page' : null)))
        await shot(p, `settings-${label.toLowerCase()}-${name}`)
      }
    }
  })

  it('resizes the sample and an open shell pane to the largest text', async () => {
    for (const old of await api.listPanes()) await api.deletePane(old.id)
    const ws = await workspace('sizes')
    const pane = (await api.createPane({ workspaceId: ws.id, kind: 'shell' })).pane
    const { page: p } = await s.context()
    const frames = recordFrames(p)
    await open(p)
    await p.locator(`[data-pane-id="${pane.id}"] .xterm`).waitFor()
    const resizes = () =>
      frames
        .filter((f) => f.direction === 'sent' && f.url.includes(`/panes/${pane.id}/terminal`))
        .map((f) => /^\{"t":"r","cols":(\d+),"rows":\d+\}$/.exec(f.payload))
        .filter((m) => m !== null)
        .map((m) => Number(m[1]))
    await expect.poll(() => resizes().length).toBeGreaterThan(0)
    const before = resizes().at(-1)!

    await openSettings(p)
    const settings = await section(p, 'Appearance')
    await settings.getByRole('tab', { name: 'Largest' }).click()
    expect(await settings.locator('[data-testid="terminal-sample"]').evaluate((e) => getComputedStyle(e).fontSize)).toBe('15px')
    expect(await storedPrefs(p)).toMatchObject({ terminalFontSize: 15 })
    await expect.poll(() => resizes().at(-1)).toBeLessThan(before)
    await shot(p, 'settings-largest-dark')
  })

  it('switches the sounds off, plays the chime and joins alternative keys with "or"', async () => {
    const p = await page()
    await openSettings(p)
    const settings = await section(p, 'Notifications')
    const sounds = settings.getByRole('switch', { name: 'Sounds' })
    expect(await sounds.getAttribute('aria-checked')).toBe('true')
    await sounds.click()
    expect(await sounds.getAttribute('aria-checked')).toBe('false')
    expect(await storedPrefs(p)).toMatchObject({ sounds: false })
    await settings.getByRole('button', { name: 'Play the chime' }).click()
    await expect.poll(() => tones(p)).toEqual([
      expect.objectContaining({ type: 'sine', frequency: 880 }),
      expect.objectContaining({ type: 'sine', frequency: 1318.5 }),
    ])

    await section(p, 'Shortcuts')
    const row = settings.getByText('Previous / next pane', { exact: true }).locator('..')
    const keys = row.locator('[data-testid="shortcut-keys"]')
    expect(await keys.locator('kbd').count()).toBeGreaterThan(0)
    expect(await keys.evaluate((e) => [...e.children].map((c) => (c.children.length === 0 ? c.textContent : 'keys')))).toEqual([
      'keys',
      'or',
      'keys',
    ])
  })

  it('follows the shell: version, update status, a later offer, the top bar pill and a failed check', async () => {
    const p = await page({ bridge: { answers: { update_status: { running: true, version: null }, app_version: '0.9.1' } } })
    expect(await updatePill(p).count()).toBe(0)
    const settings = await openSettings(p)
    await settings.getByText('v0.9.1', { exact: true }).waitFor()
    await settings.getByText('Updates', { exact: true }).waitFor()
    await settings.getByText('Vantrel checks once a day by itself.').waitFor()
    const check = settings.getByRole('button', { name: 'Check for updates' })
    await check.waitFor()

    // The shell tells of the offer, and answers it from then on.
    await bridge.emit(p, 'update-changed', '1.2.3')
    await bridge.answer(p, 'update_status', { running: true, version: '1.2.3' })
    await settings.getByText('Update available', { exact: true }).waitFor()
    await settings.getByText('Vantrel 1.2.3 is ready to install.').waitFor()
    const install = settings.getByRole('button', { name: 'Install update' })
    // The button's colours change with a transition; the check reads them at its end.
    await install.evaluate((e) => Promise.all(e.getAnimations().map((a) => a.finished)))
    await expect.poll(() => install.evaluate((e) => getComputedStyle(e).backgroundColor)).toBe(await accent(p))
    expect(await check.count()).toBe(0)
    await shot(p, 'settings-update-dark')

    await p.keyboard.press('Escape')
    await settings.waitFor({ state: 'detached' })
    const pill = updatePill(p)
    await pill.waitFor()
    expect(await pill.getAttribute('title')).toBe('Version 1.2.3 is ready to install')
    await shot(p.locator('header'), 'topbar-update-dark')
    await pill.click()
    await expect.poll(async () => (await bridge.calls(p)).filter((c) => (c as { command: string }).command === 'check_for_updates')).toHaveLength(1)

    await bridge.fail(p, 'check_for_updates', 'no network')
    await pill.click()
    await p.getByRole('status').getByText("Couldn't check for updates").waitFor()
    await openSettings(p)
    await settings.getByRole('button', { name: 'Install update' }).click()
    await expect.poll(async () => (await bridge.calls(p)).filter((c) => (c as { command: string }).command === 'check_for_updates')).toHaveLength(3)
  })

  it('shows the update pill in the light theme', async () => {
    const p = await page({ prefs: { theme: 'light' }, bridge: { answers: { update_status: { running: true, version: '1.2.3' } } } })
    await updatePill(p).waitFor()
    expect(await themeOf(p)).toBe('light')
    expect(await updatePill(p).innerText()).toBe('Update available')
    expect(await updatePill(p).evaluate((e) => getComputedStyle(e).color)).toBe(await accent(p))
    await shot(p.locator('header'), 'topbar-update-light')
  })
})

describe('default engine', () => {
  // Thread mode on a page whose start-up lists exactly `ws` and no panes.
  async function threadPage(ws: Workspace, prefs: Record<string, unknown> = {}): Promise<Page> {
    const { context, page: p } = await s.context({ prefs: { mode: 'thread', ...prefs } })
    await answerList(context, '/workspaces', [ws])
    await answerList(context, '/panes', [])
    await open(p)
    await p.locator('[data-thread-view]').waitFor()
    return p
  }

  async function chooseDefault(p: Page, name: string) {
    const settings = await openSettings(p)
    await settings.locator('button[aria-haspopup="listbox"]').click()
    await settings.getByRole('listbox').getByText(name, { exact: true }).click()
    await expect.poll(async () => (await storedPrefs(p)).defaultEngine).toBe(name === 'Codex' ? 'codex' : 'claude')
    await p.keyboard.press('Escape')
    await settings.waitFor({ state: 'detached' })
  }

  const composerButton = (p: Page, name: string) => p.getByRole('button', { name, exact: true })

  it('leaves an active thread on its engine and session', async () => {
    const ws = await workspace('keep')
    const created = await api.createThread({ workspaceId: ws.id, engine: 'codex', model: 'gpt-5.4', effort: 'high', mode: 'build' })
    await api.sendThreadMessage(created.id, { text: 'hello' })
    const stored = async () => (await api.listThreads()).find((t) => t.id === created.id)
    await expect.poll(async () => (await stored())?.status).toBe('done')
    expect(await stored()).toMatchObject({ engine: 'codex', resumeId: 'fake-codex-resume' })

    const p = await threadPage(ws, { defaultEngine: 'codex' })
    const writes: string[] = []
    p.on('request', (r) => {
      if (r.method() !== 'GET' && r.url().includes('/threads')) writes.push(`${r.method()} ${r.url()}`)
    })
    await p.locator(`[data-thread-row="${created.id}"]`).click()
    await p.locator('[data-role="user"]', { hasText: 'hello' }).waitFor()
    expect(await composerButton(p, 'Agent').textContent()).toBe('Codex')

    await chooseDefault(p, 'Claude Code')
    expect(await storedPrefs(p)).toMatchObject({ defaultEngine: 'claude' })
    expect(await composerButton(p, 'Agent').textContent()).toBe('Codex')
    // A request the page would have sent with the choice goes out before this round trip ends.
    await p.evaluate(() => fetch('http://127.0.0.1:8787/threads').then((r) => r.text()))
    expect(writes).toEqual([])
    expect(await stored()).toMatchObject({ engine: 'codex', model: 'gpt-5.4', resumeId: 'fake-codex-resume' })
  })

  it('turns the composer of a draft to the chosen engine with its default model', async () => {
    const ws = await workspace('draft')
    const engines = await api.listEngines()
    const claude = engines.find((e) => e.id === 'claude')!
    const model = claude.models.find((m) => m.id === claude.defaultModel)!
    const p = await threadPage(ws, { defaultEngine: 'codex' })
    expect(await composerButton(p, 'Agent').textContent()).toBe('Codex')
    expect(await composerButton(p, 'Model').textContent()).toBe('gpt-5.4')
    await chooseDefault(p, 'Claude Code')
    expect(await composerButton(p, 'Agent').textContent()).toBe('Claude Code')
    expect(await composerButton(p, 'Model').textContent()).toBe(model.name)
    expect(await storedPrefs(p)).toMatchObject({ defaultEngine: 'claude' })
  })
})
