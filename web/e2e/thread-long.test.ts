import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { answerList, api, makeRepo, open, shot, suite } from './harness'

// A thread of ten thousand stored messages in the thread view against the real server: the list
// draws only what is near the viewport, follows the newest message at the end and otherwise keeps
// the reader's place.

const s = suite()

const COUNT = 10_000
// Far fewer than the thread holds: what a tall window shows, with room to spare around it.
const DRAWN_AT_MOST = 120

// Message i of the seeded thread: short questions, and answers with tools and prose of varied
// length.
function message(threadId: string, i: number) {
  const base = { id: `${threadId}-m${i}`, threadId, createdAt: '2026-01-01T00:00:00.000Z' }
  if (i % 2 === 0) return { ...base, role: 'user', parts: [{ type: 'text', text: `Question ${i}` }], attachments: [] }
  const lines = Array.from({ length: 1 + (i % 7) }, (_, k) => `Answer ${i}, line ${k}: \`npm test -- case${i}\` keeps the old behaviour.`)
  return {
    ...base,
    role: 'assistant',
    parts: [
      { type: 'tool', id: `t${i}`, name: 'Read', input: 'README.md', state: 'done', output: 'text' },
      { type: 'text', text: lines.join('\n\n') },
    ],
  }
}

// Stores the messages in the server's database as a run of turns would have.
function seed(threadId: string, count: number): string[] {
  const quote = (text: string) => `'${text.replaceAll("'", "''")}'`
  const ids: string[] = []
  const rows: string[] = []
  for (let i = 0; i < count; i++) {
    const m = message(threadId, i)
    ids.push(m.id)
    rows.push(`(${quote(m.id)}, ${quote(threadId)}, ${quote(JSON.stringify(m))})`)
  }
  const sql = `.timeout 10000\nBEGIN;\nINSERT INTO messages (id, parent, data) VALUES\n${rows.join(',\n')};\nCOMMIT;\n`
  execFileSync('sqlite3', [s.server.db], { input: sql, stdio: ['pipe', 'pipe', 'pipe'] })
  return ids
}

const list = (page: Page) => page.locator('[data-message-list]')
const drawn = (page: Page) => page.locator('[data-message-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-message-id')!))
const fromEnd = (page: Page) => list(page).evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)
const frames = (page: Page, n = 3) =>
  page.evaluate(
    (count) =>
      new Promise<void>((done) => {
        const step = (left: number) => (left === 0 ? done() : requestAnimationFrame(() => step(left - 1)))
        step(count)
      }),
    n,
  )

// The first message whose box reaches into the list's viewport, and its top edge relative to it.
const firstVisible = (page: Page) =>
  list(page).evaluate((el) => {
    const top = el.getBoundingClientRect().top
    for (const m of el.querySelectorAll('[data-message-id]')) {
      const box = m.getBoundingClientRect()
      if (box.bottom > top) return { id: m.getAttribute('data-message-id')!, top: box.top - top }
    }
    return null
  })

// Scrolls the list to `to` (a fraction of its height) and waits until the drawn rows settled.
async function scrollTo(page: Page, to: number): Promise<void> {
  await list(page).evaluate((el, at) => {
    el.scrollTop = (el.scrollHeight - el.clientHeight) * at
  }, to)
  await frames(page)
}

describe('a thread of ten thousand messages', () => {
  it('draws only the rows near the viewport, keeps the place above the end and follows at the end', async () => {
    const path = makeRepo(join(s.server.home, 'repos', 'long'), 'long')
    const ws = await api.createWorkspace({ name: 'long', path })
    const thread = await api.createThread({ workspaceId: ws.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
    const ids = seed(thread.id, COUNT)
    expect((await api.getThreadMessages(thread.id)).length).toBe(COUNT)

    const { context, page } = await s.context({ prefs: { mode: 'thread', sideOpen: false } })
    await answerList(context, '/workspaces', [ws])
    await answerList(context, '/panes', [])
    await page.setViewportSize({ width: 1400, height: 1000 })
    // The whole list is held back until released: the view opens with the newest messages alone.
    let release!: () => void
    const released = new Promise<void>((done) => (release = done))
    let wholeAsked = false
    await page.route(
      (url) => url.pathname === `/threads/${thread.id}/messages` && !url.searchParams.has('last'),
      async (route) => {
        wholeAsked = true
        await released
        await route.continue()
      },
    )
    await open(page)
    await page.locator(`[data-thread-row="${thread.id}"]`).click()

    // Opened at the end, with the newest message in view.
    const newest = page.locator(`[data-message-id="${ids.at(-1)}"]`)
    await newest.waitFor()
    await frames(page)
    expect(await fromEnd(page)).toBeLessThan(1)
    expect(await newest.isVisible()).toBe(true)
    expect((await drawn(page)).length).toBeLessThan(DRAWN_AT_MOST)
    await shot(page, 'thread-long-bottom')

    // Read a little above the end while the older messages come: the first visible message stays
    // where it was.
    await expect.poll(() => wholeAsked).toBe(true)
    const tailHeight = await list(page).evaluate((el) => el.scrollHeight)
    await list(page).evaluate((el) => (el.scrollTop -= 700))
    await frames(page)
    const reading = await firstVisible(page)
    release()
    await expect.poll(() => list(page).evaluate((el) => el.scrollHeight)).toBeGreaterThan(tailHeight * 10)
    await frames(page)
    const kept = await firstVisible(page)
    expect(kept?.id).toBe(reading?.id)
    expect(Math.abs(kept!.top - reading!.top)).toBeLessThan(1)
    expect((await drawn(page)).length).toBeLessThan(DRAWN_AT_MOST)

    // The start of the thread can be reached, with the first message drawn.
    await scrollTo(page, 0)
    await page.locator(`[data-message-id="${ids[0]}"]`).waitFor()
    expect((await drawn(page)).length).toBeLessThan(DRAWN_AT_MOST)
    await shot(page, 'thread-long-top')

    // In the middle, a new turn (the user's message and the agent's growing answer) leaves the
    // first visible message where it was.
    await scrollTo(page, 0.5)
    const shown = await drawn(page)
    expect(shown.length).toBeLessThan(DRAWN_AT_MOST)
    expect(ids.indexOf(shown[0]!)).toBeGreaterThan(COUNT / 4)
    expect(ids.indexOf(shown.at(-1)!)).toBeLessThan((COUNT * 3) / 4)
    const before = await firstVisible(page)
    await shot(page, 'thread-long-middle')
    // A selection inside a drawn message, which the turn's changes must leave alone.
    const selected = await page.evaluate((id) => {
      const text = document.querySelector(`[data-message-id="${id}"]`)!
      // Code in the message's prose, which can be selected.
      const node = [...text.querySelectorAll('code')].at(-1)?.firstChild
      const range = document.createRange()
      range.setStart(node!, 0)
      range.setEnd(node!, 8)
      getSelection()!.removeAllRanges()
      getSelection()!.addRange(range)
      return getSelection()!.toString()
    }, shown.filter((id) => ids.indexOf(id) % 2 === 1)[3]!)
    expect(selected.length).toBe(8)
    const summary = page.locator('[data-run-summary]')
    await api.sendThreadMessage(thread.id, { text: 'read while scrolled up' })
    await expect.poll(() => summary.textContent()).toContain('Done')
    await expect.poll(async () => (await api.getThreadMessages(thread.id)).length).toBe(COUNT + 2)
    await frames(page)
    const after = await firstVisible(page)
    expect(after?.id).toBe(before?.id)
    expect(Math.abs(after!.top - before!.top)).toBeLessThan(1)
    expect(await page.evaluate(() => getSelection()!.toString())).toBe(selected)
    expect(await page.locator('[data-role="user"]', { hasText: 'read while scrolled up' }).count()).toBe(0)

    // Back at the end, the next turn is followed to its last message.
    await scrollTo(page, 1)
    await expect.poll(() => fromEnd(page)).toBeLessThan(1)
    await api.sendThreadMessage(thread.id, { text: 'followed at the end' })
    await page.locator('[data-role="user"]', { hasText: 'followed at the end' }).waitFor()
    await expect.poll(() => summary.textContent()).toContain('Done')
    await expect.poll(async () => (await api.getThreadMessages(thread.id)).length).toBe(COUNT + 4)
    const last = (await api.getThreadMessages(thread.id)).at(-1)!
    await page.locator(`[data-message-id="${last.id}"]`).waitFor()
    await expect.poll(() => fromEnd(page)).toBeLessThan(1)
    expect((await drawn(page)).length).toBeLessThan(DRAWN_AT_MOST)
  })
})
