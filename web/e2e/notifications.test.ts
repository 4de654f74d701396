import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { agentStatus, api, bridge, makeRepo, open, settle, shot, suite, themeOf, tones, type ContextOptions } from './harness'
import type { Workspace } from '../src/types'

// Notifications against the server: tones, the bell's list, system notifications, attention and the
// window badge through a fake shell bridge.

const s = suite()

let n = 0
const workspace = (name: string): Promise<Workspace> =>
  api.createWorkspace({ name, path: makeRepo(join(s.server.home, 'projects', `${++n}-${name}`)) })
const agent = async (ws: Workspace) => (await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude' })).pane

// A page with its start-up done. `away` makes the document report that it has no focus.
async function page(options: ContextOptions & { away?: boolean } = {}): Promise<Page> {
  const { context, page } = await s.context(options)
  if (options.away) await context.addInitScript(() => (Document.prototype.hasFocus = () => false))
  await open(page)
  await page.locator('[data-sidebar]').waitFor()
  return page
}

// Frequencies as the page set them (the audio graph stores them in single precision).
const frequencies = async (p: Page) => ((await tones(p)) as { frequency: number }[]).map((t) => Math.round(t.frequency * 10) / 10)
const bell = (p: Page) => p.getByRole('button', { name: 'Notifications', exact: true })
const calls = async (p: Page, command: string) =>
  ((await bridge.calls(p)) as { command: string; args?: unknown }[]).filter((c) => c.command === command)

async function threadTurn(ws: Workspace): Promise<void> {
  const thread = await api.createThread({ workspaceId: ws.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
  await api.sendThreadMessage(thread.id, { text: 'Look around' })
  await expect.poll(async () => (await api.listThreads()).find((t) => t.id === thread.id)?.status).toBe('done')
}

describe('tones', () => {
  // First in the file: the activity stream's snapshot brings every notification the server holds.
  it('says so when there is nothing', async () => {
    const p = await page({ prefs: { theme: 'light' } })
    await bell(p).click()
    const menu = p.getByRole('menu')
    await menu.getByText('You are all caught up.').waitFor()
    expect(await themeOf(p)).toBe('light')
    expect(await menu.getByRole('menuitem').count()).toBe(0)
    await settle(p)
    await shot(p, 'notifications-empty-light')
  })

  it('plays nothing for notifications that were there before the page', async () => {
    const ws = await workspace('before')
    const pane = await agent(ws)
    await agentStatus.working(pane.id)
    await agentStatus.done(pane.id)
    await expect.poll(async () => (await api.listNotifications()).some((x) => x.target.id === pane.id && x.kind === 'done')).toBe(true)
    const p = await page()
    // A notification after the page's start plays its tone, the first one played.
    const later = await agent(ws)
    await agentStatus.waiting(later.id)
    await expect.poll(() => frequencies(p)).toEqual([987.8, 987.8])
    await api.deletePane(later.id)
  })

  it.each([
    [true, [880, 1318.5]],
    [false, []],
  ])('a finished thread turn with sounds %s plays %j', async (sounds, expected) => {
    const ws = await workspace(`turn-${sounds}`)
    const p = await page({ prefs: { sounds } })
    const unread = await api.listNotifications().then((l) => l.filter((x) => !x.read).length)
    await threadTurn(ws)
    // The tone plays in the same change of the page's state that the bell's count shows.
    await expect.poll(() => bell(p).textContent()).toBe(String(unread + 1))
    expect(await frequencies(p)).toEqual(expected)
  })

  it('plays the waiting tone for a permission hook; the list opens its pane', async () => {
    await api.markNotificationsRead()
    const ws = await workspace('hook')
    const pane = await agent(ws)
    const p = await page({ prefs: { mode: 'thread' } })
    await agentStatus.waiting(pane.id)
    await expect.poll(() => frequencies(p)).toEqual([987.8, 987.8])
    await bell(p).click()
    const first = p.getByRole('menu').getByRole('button').nth(1)
    expect(await first.textContent()).toContain(`${pane.label} needs you`)
    expect(await first.textContent()).toMatch(/now$/)
    await settle(p)
    await shot(p, 'notifications-list')
    await first.click()
    await p.getByRole('menu').waitFor({ state: 'detached' })
    expect(await p.locator('header').getByRole('tab', { selected: true }).textContent()).toBe('Code')
    await expect.poll(() => p.locator('[data-pane-row][data-highlighted]').getAttribute('data-pane-row')).toBe(pane.id)

    const posts: { url: string; body: string | null }[] = []
    p.on('request', (r) => {
      if (r.method() === 'POST') posts.push({ url: r.url(), body: r.postData() })
    })
    expect(await bell(p).textContent()).toBe('1')
    await bell(p).click()
    await p.getByRole('button', { name: 'Mark all read' }).click()
    await expect.poll(() => bell(p).textContent()).toBe('')
    expect(posts).toEqual([{ url: expect.stringMatching(/\/notifications\/read$/), body: '{}' }])
    await api.deleteWorkspace(ws.id)
  })
})

describe('through the shell bridge', () => {
  it('sends a system notification and asks for attention while away', async () => {
    const ws = await workspace('away')
    const pane = await agent(ws)
    const p = await page({ away: true, bridge: { answers: { notification_permitted: true } } })
    await agentStatus.waiting(pane.id)
    await expect.poll(async () => (await calls(p, 'request_attention')).length).toBe(1)
    const sent = await calls(p, 'notification_send')
    expect(sent).toEqual([{ command: 'notification_send', args: { title: `${pane.label} needs you`, body: expect.any(String) } }])
    expect(await calls(p, 'notification_request')).toEqual([])
    await api.deleteWorkspace(ws.id)
  })

  it('requests a refused permission once per page', async () => {
    const ws = await workspace('refused')
    const [a, b] = [await agent(ws), await agent(ws)]
    const p = await page({ away: true, bridge: { answers: { notification_permitted: false, notification_request: false } } })
    await agentStatus.waiting(a.id)
    await expect.poll(async () => (await calls(p, 'request_attention')).length).toBe(1)
    await agentStatus.waiting(b.id)
    await expect.poll(async () => (await calls(p, 'request_attention')).length).toBe(2)
    expect(await calls(p, 'notification_permitted')).toHaveLength(2)
    expect(await calls(p, 'notification_request')).toHaveLength(1)
    expect(await calls(p, 'notification_send')).toEqual([])
    await api.deleteWorkspace(ws.id)
  })

  it('keeps the window badge at the number of waiting agents', async () => {
    const ws = await workspace('badge')
    const [a, b] = [await agent(ws), await agent(ws)]
    const p = await page({ bridge: true })
    const badges = async () => (await calls(p, 'set_badge')).map((c) => (c.args as { count: number | null }).count)
    await agentStatus.waiting(a.id)
    await agentStatus.waiting(b.id)
    await expect.poll(badges).toContain(2)
    await agentStatus.done(a.id)
    await agentStatus.done(b.id)
    await expect.poll(async () => (await api.listPanes()).filter((x) => x.workspaceId === ws.id).map((x) => x.status)).toEqual(['done', 'done'])
    await expect.poll(async () => (await badges()).at(-1)).toBeNull()
    // Up by one as each agent waits, down to none as they finish; status events that arrive
    // together are drawn as one change, so a count between two of them may not be set at all.
    const counts = (await badges()).map((c) => c ?? 0)
    const peak = counts.indexOf(2)
    expect(peak).toBeGreaterThan(0)
    expect([counts[0], counts.at(-1)]).toEqual([0, 0])
    for (let i = 1; i < counts.length; i++) expect(i <= peak ? counts[i]! > counts[i - 1]! : counts[i]! < counts[i - 1]!).toBe(true)
    await api.deleteWorkspace(ws.id)
  })
})

describe('a permission the shell grants on request', () => {
  // The shell answers "notification_permitted" with a boolean and "notification_request" with
  // "granted" or "denied".
  it('sends the system notification once the request answers "granted"', async () => {
    const ws = await workspace('granted')
    const pane = await agent(ws)
    const p = await page({ away: true, bridge: { answers: { notification_permitted: false, notification_request: 'granted' } } })
    await agentStatus.waiting(pane.id)
    // The attention request follows the notification of the same batch.
    await expect.poll(async () => (await calls(p, 'request_attention')).length).toBe(1)
    expect(await calls(p, 'notification_request')).toHaveLength(1)
    expect(await calls(p, 'notification_send')).toEqual([{ command: 'notification_send', args: { title: `${pane.label} needs you`, body: expect.any(String) } }])
    await api.deleteWorkspace(ws.id)
  })
})
