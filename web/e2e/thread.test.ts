import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page, Request } from 'playwright-core'
import { answerList, api, bridge, makeRepo, nextFrame, open, requestBarrier, shot, suite, themeOf, type ContextOptions } from './harness'
import type { Thread, Workspace } from '../src/types'

// Thread mode against the server's scripted engine: the thread view, its live stream, the
// composer and the rendered messages.

const s = suite()

let repos = 0
async function workspace(name = 'proj'): Promise<Workspace> {
  const path = makeRepo(join(s.server.home, 'repos', `${++repos}`, name), name)
  return api.createWorkspace({ name, path })
}

// Records every EventSource the page opens and whether it was closed.
function trackStreams() {
  const w = window as unknown as { __streams: { url: string; closed: boolean }[] }
  w.__streams = []
  const Original = window.EventSource
  window.EventSource = class extends Original {
    constructor(url: string | URL, init?: EventSourceInit) {
      super(url, init)
      const record = { url: String(url), closed: false }
      w.__streams.push(record)
      const close = this.close.bind(this)
      this.close = () => {
        record.closed = true
        close()
      }
    }
  }
}

// Thread mode on a page whose start-up lists exactly `workspaces` and no panes.
async function threadPage(workspaces: Workspace[], options: ContextOptions = {}): Promise<Page> {
  const { context, page } = await s.context({ ...options, prefs: { mode: 'thread', ...options.prefs } })
  await context.addInitScript(trackStreams)
  await answerList(context, '/workspaces', workspaces)
  await answerList(context, '/panes', [])
  await open(page)
  await page.locator('[data-thread-view]').waitFor()
  return page
}

const box = (page: Page) => page.getByRole('textbox', { name: 'Message' })
const radio = (page: Page, name: string) => page.getByRole('radio', { name, exact: true })
const summary = (page: Page) => page.locator('[data-run-summary]')
const toast = (page: Page) => page.getByRole('status')

async function threadsOf(workspaceId: string): Promise<Thread[]> {
  return (await api.listThreads()).filter((t) => t.workspaceId === workspaceId)
}

// Sends `text` from the composer and waits until the turn it starts has ended.
async function sendAndFinish(page: Page, text: string): Promise<void> {
  await box(page).fill(text)
  await box(page).press('Enter')
  await page.locator('[data-role="user"]').last().waitFor()
  await expect.poll(() => summary(page).textContent()).toMatch(/Done|Failed/)
}

// The PATCH and POST requests the page sends to the thread routes.
function threadWrites(page: Page): Request[] {
  const out: Request[] = []
  page.on('request', (r) => {
    if (r.method() !== 'GET' && /\/threads/.test(r.url())) out.push(r)
  })
  return out
}

describe('start screens', () => {
  it('without workspaces asks for a project and sends nothing', async () => {
    const page = await threadPage([])
    const writes = threadWrites(page)
    expect(await page.locator('[data-thread-view] > div').first().textContent()).toContain('New thread')
    await page.getByText('Add a project to start a thread').waitFor()
    await page.getByText('Threads talk to Claude Code or Codex about one project folder.').waitFor()
    expect(await page.locator('[data-thread-view]').getByRole('button', { name: 'Add workspace' }).count()).toBe(1)
    await box(page).fill('hello')
    expect(await page.getByRole('button', { name: 'Send', exact: true }).isDisabled()).toBe(true)
    await box(page).press('Enter')
    await requestBarrier(page)
    expect(writes.map((r) => r.url())).toEqual([])
    expect(await box(page).inputValue()).toBe('hello')
  })

  it('with a workspace names the agent, the mode and the recent threads', async () => {
    const ws = await workspace('recent')
    const page = await threadPage([ws])
    await page.getByRole('heading', { name: 'What do you want to work on?' }).waitFor()
    expect(await page.locator('p', { hasText: 'works inside' }).textContent()).toBe(
      'Claude Code works inside recent. Build mode can edit files and run commands.',
    )
    await radio(page, 'Plan').click()
    expect(await page.locator('p', { hasText: 'works inside' }).textContent()).toContain('Plan mode only reads and proposes.')
    expect(await page.locator('[data-recent-threads]').count()).toBe(0)
  })
})

describe('a turn', () => {
  it('runs live from the first message and renders what the agent did', async () => {
    const ws = await workspace('hello')
    const page = await threadPage([ws])
    const sawWorking = page.waitForFunction(() => document.querySelector('[data-run-summary]')?.textContent?.includes('Working'), null, { polling: 'raf' })
    await box(page).fill('hello')
    await box(page).press('Enter')
    await sawWorking
    await expect.poll(() => summary(page).textContent()).toContain('Done')
    expect(await page.locator('[data-thread-title]').textContent()).toBe('hello')
    const [made] = await threadsOf(ws.id)
    await expect.poll(() => page.locator(`[data-thread-row="${made!.id}"]`).textContent()).toContain('hello')
    expect(await summary(page).getAttribute('title')).toBe('Claude Code · Sonnet')

    expect(await page.locator('[data-role="user"]').innerText()).toBe('hello')
    const assistant = page.locator('[data-role="assistant"]')
    await expect.poll(() => assistant.locator('[data-tool-summary]').textContent()).toBe('Ran 1 command, edited 1 file')
    const files = assistant.locator('[data-changed-files]')
    expect(await files.innerText()).toMatch(/^1 file changed\s+\+2\s+\u22121\s+README\.md\s+\+2\s+\u22121$/)
    const text = await assistant.innerText()
    const order = ['Ran 1 command', '1 file changed', 'Looking through the workspace.', 'Finished the scripted turn. No files changed.']
    const at = order.map((t) => text.indexOf(t))
    expect(at.every((i) => i >= 0)).toBe(true)
    expect([...at].sort((a, b) => a - b)).toEqual(at)

    const [thread] = await threadsOf(ws.id)
    expect(thread).toMatchObject({ engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build', status: 'done' })

    await assistant.locator('button[aria-expanded]').first().click()
    await assistant.getByRole('button', { name: /Ran rg --files/ }).click()
    expect(await assistant.locator('[data-tool-output]').innerText()).toBe('README.md\npackage.json')
    await shot(page, 'thread-turn-dark')

    // The agent's session continues in a pane of Code mode.
    await page.getByRole('button', { name: 'Continue in a terminal pane' }).click()
    await expect.poll(() => page.getByRole('tab', { name: 'Code' }).getAttribute('aria-selected')).toBe('true')
    const panes = (await api.listPanes()).filter((p) => p.workspaceId === ws.id)
    expect(panes).toEqual([expect.objectContaining({ kind: 'agent', engine: 'claude', resumeId: 'fake-claude-resume' })])
    await api.deletePane(panes[0]!.id)
  })

  it('offers to build a finished plan, switching the thread first', async () => {
    const ws = await workspace('plan')
    const page = await threadPage([ws])
    const writes = threadWrites(page)
    await radio(page, 'Plan').click()
    expect(await box(page).getAttribute('placeholder')).toBe('What should we plan? Nothing is edited in Plan mode.')
    await sendAndFinish(page, 'plan it')
    const build = page.getByRole('button', { name: 'Build this' })
    await build.waitFor()
    await page.getByText('Switches the thread to Build mode, so the agent can edit files.').waitFor()
    await build.click()
    await page.locator('[data-role="user"]', { hasText: 'Go ahead and implement this plan.' }).waitFor()
    expect(await radio(page, 'Build').getAttribute('aria-checked')).toBe('true')
    const patches = writes.filter((r) => r.method() === 'PATCH')
    expect(patches.map((r) => r.postDataJSON())).toEqual([{ mode: 'build' }])
  })

  it('re-subscribes on every switch and holds each message once', async () => {
    const ws = await workspace('switch')
    const ids: string[] = []
    for (const text of ['alpha', 'beta']) {
      const t = await api.createThread({ workspaceId: ws.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
      await api.sendThreadMessage(t.id, { text })
      ids.push(t.id)
    }
    await expect.poll(async () => (await threadsOf(ws.id)).map((t) => t.status).join()).toBe('done,done')
    const page = await threadPage([ws])
    // From the sidebar's thread rows.
    const open = async (id: string, title: string) => {
      await page.locator(`[data-thread-row="${id}"]`).click()
      await page.locator('[data-role="user"]', { hasText: title }).waitFor()
      await page.locator('[data-role="assistant"] [data-tool-summary]').waitFor()
    }
    await open(ids[0]!, 'alpha')
    await open(ids[1]!, 'beta')
    await open(ids[0]!, 'alpha')
    const shown = await page.locator('[data-message-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-message-id')))
    expect(shown.length).toBe(2)
    expect(new Set(shown).size).toBe(shown.length)
    const streams = await page.evaluate(() =>
      (window as unknown as { __streams: { url: string; closed: boolean }[] }).__streams.filter((s) => s.url.includes('/threads/')),
    )
    expect(streams.map((s) => [s.url.split('/threads/')[1], s.closed])).toEqual([
      [`${ids[0]}/stream`, true],
      [`${ids[1]}/stream`, true],
      [`${ids[0]}/stream`, false],
    ])
  })

  it('stops a slow turn, keeps text typed meanwhile and follows only from near the end', async () => {
    const ws = await workspace('slow')
    const page = await threadPage([ws])
    await page.setViewportSize({ width: 1400, height: 700 })
    // A tall first message makes the list scroll.
    await sendAndFinish(page, Array.from({ length: 40 }, (_, i) => `line ${i}`).join('\n'))
    const writes = threadWrites(page)
    await box(page).fill('fake:slow')
    await box(page).press('Enter')
    const stop = page.getByRole('button', { name: 'Stop' })
    await stop.waitFor()
    expect(await page.getByRole('button', { name: 'Send', exact: true }).count()).toBe(0)

    const list = page.locator('[data-message-list]')
    const parts = () => page.locator('[data-role="assistant"]').last().evaluate((e) => e.textContent?.length ?? 0)
    const up = await list.evaluate((el) => {
      el.scrollTop = el.scrollHeight - el.clientHeight - 200
      return el.scrollTop
    })
    await nextFrame(page)
    const before = await parts()
    await expect.poll(parts).toBeGreaterThan(before)
    expect(await list.evaluate((el) => el.scrollTop)).toBe(up)
    await list.evaluate((el) => {
      el.scrollTop = el.scrollHeight
    })
    await nextFrame(page)
    const grown = await parts()
    await expect.poll(parts).toBeGreaterThan(grown)
    expect(await list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(60)

    await box(page).fill('more')
    await box(page).press('Enter')
    expect(await box(page).inputValue()).toBe('more')
    await stop.click()
    await page.getByRole('button', { name: 'Send', exact: true }).waitFor()
    const posts = writes.filter((r) => r.method() === 'POST').map((r) => new URL(r.url()).pathname.split('/').pop())
    expect(posts).toEqual(['messages', 'stop'])
  })

  it('puts back a message the server refused', async () => {
    const ws = await workspace('big')
    const page = await threadPage([ws])
    await sendAndFinish(page, 'hello')
    // Words, as pasted text has them: one unbroken run of this length takes the browser seconds to lay out.
    const big = 'word '.repeat(26_215)
    expect(Buffer.byteLength(big.trim())).toBeGreaterThan(131_072)
    await box(page).fill(big)
    await box(page).press('Enter')
    await expect.poll(() => toast(page).textContent()).toBe('Invalid text')
    expect(await box(page).inputValue()).toBe(big)
  })

  it('shows a user message literally and deletes the thread without asking', async () => {
    const ws = await workspace('literal')
    const page = await threadPage([ws])
    const dialogs: string[] = []
    page.on('dialog', (d) => {
      dialogs.push(d.message())
      void d.dismiss()
    })
    const text = '<img src=x onerror=alert(1)> **b** `c`'
    await sendAndFinish(page, text)
    const bubble = page.locator('[data-role="user"]')
    expect(await bubble.innerText()).toBe(text)
    expect(await bubble.locator('img, b, strong, code').count()).toBe(0)
    expect(await page.locator('[data-message-list] img').count()).toBe(0)
    expect(dialogs).toEqual([])
    await page.getByRole('button', { name: 'Thread menu' }).click()
    await page.getByRole('menuitem', { name: 'Delete thread' }).click()
    await page.getByRole('heading', { name: 'What do you want to work on?' }).waitFor()
    await expect.poll(() => threadsOf(ws.id)).toEqual([])
  })
})

const RICH_TEXT = [
  '# Plan',
  '## Steps',
  '#### not a heading',
  '1. read **the** file\n3. run `npm test`',
  '* one\n• two',
  '- dash\n- stays',
  'Some `code` and **bold**.',
  '```ts\nconst a = 1\nconst b = 2\n```',
  '```sh\necho open',
].join('\n\n')

// A thread whose stored messages the browser answers with one user message and a rich assistant
// message.
async function richThread(theme: string): Promise<{ page: Page; root: string }> {
  const ws = await workspace('rich')
  const t = await api.createThread({ workspaceId: ws.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
  const at = '2026-01-01T00:00:00Z'
  const messages = [
    { id: 'u1', threadId: t.id, role: 'user', parts: [{ type: 'text', text: 'Explain' }], attachments: [`${ws.path}/src/app/page.tsx`], createdAt: at },
    {
      id: 'a1',
      threadId: t.id,
      role: 'assistant',
      createdAt: at,
      parts: [
        { type: 'tool', id: 't1', name: 'Read', input: `${ws.path}/README.md`, state: 'done', output: '# rich\n' },
        { type: 'tool', id: 't2', name: 'Read', input: `${ws.path}/README.md`, state: 'done', output: '   ' },
        { type: 'tool', id: 't3', name: 'Bash', input: 'npm test', state: 'error', output: 'boom\n' },
        { type: 'tool', id: 't4', name: 'mcp__github__search', input: 'issues', state: 'done' },
        { type: 'file_change', path: `${ws.path}/src/a.ts`, added: 3, removed: 1 },
        { type: 'file_change', path: '/elsewhere/b.ts', added: 1, removed: 0 },
        { type: 'file_change', path: `${ws.path}/src/a.ts`, added: 2, removed: 0 },
        { type: 'text', text: RICH_TEXT },
      ],
    },
  ]
  const page = await threadPage([ws], { prefs: { theme } })
  // Every load of the list, whole or its newest messages (a query).
  await page.route((url) => url.pathname === `/threads/${t.id}/messages`, (route) =>
    route.fulfill({ status: 200, headers: { 'access-control-allow-origin': 'http://vantrel.localhost', 'access-control-allow-credentials': 'true' }, json: messages }),
  )
  await page.locator('[data-recent-threads] button').first().click()
  await page.locator('[data-role="assistant"]').waitFor()
  return { page, root: ws.path }
}

describe('message rendering', () => {
  it('renders tools, changed files and the markdown subset as text', async () => {
    const { page } = await richThread('dark')
    const assistant = page.locator('[data-role="assistant"]')
    expect(await page.locator('[data-role="user"] span[title]').textContent()).toBe('app/page.tsx')
    expect(await assistant.locator('button[aria-expanded]').first().innerText()).toMatch(/^Read 1 file, ran 1 command, used 1 tool\s*1 failed$/)
    await assistant.locator('button[aria-expanded]').first().click()
    const rows = assistant.locator('[data-tool-row]')
    expect(await rows.allInnerTexts()).toEqual(['Read\nREADME.md', 'Read\nREADME.md', 'Ran\nnpm test', 'github__search\nissues'])
    expect(await rows.nth(1).isDisabled()).toBe(true)
    expect(await rows.nth(3).isDisabled()).toBe(true)
    await rows.nth(2).click()
    const output = assistant.locator('[data-tool-output]')
    expect(await output.innerText()).toBe('boom')
    expect(await output.evaluate((e) => e.className)).toContain('text-bad')

    const files = assistant.locator('[data-changed-files]')
    expect((await files.innerText()).split('\n').map((l) => l.trim()).filter(Boolean)).toEqual([
      '2 files changed', '+6', '\u22121', 'src/a.ts', '+5', '\u22121', '/elsewhere/b.ts', '+1', '\u22120',
    ])
    expect(await files.locator('.text-faint', { hasText: 'src/' }).count()).toBe(1)

    expect(await assistant.getByRole('heading').evaluateAll((els) => els.map((e) => [e.getAttribute('aria-level'), e.textContent]))).toEqual([
      ['1', 'Plan'],
      ['2', 'Steps'],
    ])
    expect(await assistant.locator('ol > li').allTextContents()).toEqual(['read the file', 'run npm test'])
    expect(await assistant.locator('ul > li').allTextContents()).toEqual(['one', 'two'])
    expect(await assistant.locator('p', { hasText: '- dash' }).innerText()).toBe('- dash\n- stays')
    expect(await assistant.locator('p', { hasText: '####' }).textContent()).toBe('#### not a heading')
    expect(await assistant.locator('pre > code').allTextContents()).toEqual(['const a = 1\nconst b = 2', 'echo open'])
    expect(await assistant.locator('a, img, h1, h2, h3').count()).toBe(0)

    const block = assistant.locator('.group').first()
    await block.hover()
    await block.getByRole('button', { name: 'Copy' }).click()
    await block.getByRole('button', { name: 'Copied' }).waitFor()
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('const a = 1\nconst b = 2')
    await block.getByRole('button', { name: 'Copy' }).waitFor()
    await shot(page, 'thread-rich-dark')
  })

  it('draws the rich message in the light theme', async () => {
    const { page } = await richThread('light')
    expect(await themeOf(page)).toBe('light')
    const summary = page.locator('[data-role="assistant"] button[aria-expanded]').first()
    await summary.click()
    expect(await summary.getAttribute('aria-expanded')).toBe('true')
    expect(await page.locator('[data-role="assistant"] [data-tool-row]').count()).toBe(4)
    expect(await page.locator('[data-role="assistant"]').getByRole('heading').allTextContents()).toEqual(['Plan', 'Steps'])
    await shot(page, 'thread-rich-light')
  })
})

describe('composer', () => {
  it('suggests workspace files after @ and attaches each path once', async () => {
    const ws = await workspace('proj')
    const page = await threadPage([ws], { bridge: true })
    await box(page).fill('look at @REA')
    const suggestions = page.getByRole('listbox', { name: 'Files in this workspace' })
    await suggestions.getByRole('option', { name: 'proj/README.md' }).waitFor()
    await shot(page, 'thread-suggestions-dark')
    await box(page).press('Enter')
    expect(await box(page).inputValue()).toBe('look at ')
    expect(await page.locator('[data-attachment]').evaluateAll((els) => els.map((e) => e.getAttribute('data-attachment')))).toEqual([
      'proj/README.md',
    ])
    await box(page).pressSequentially('@REA')
    await suggestions.getByRole('option', { name: 'proj/README.md' }).waitFor()
    await box(page).press('Tab')
    expect(await box(page).inputValue()).toBe('look at ')
    expect(await page.locator('[data-attachment]').count()).toBe(1)

    const area = await page.locator('[data-drop-composer]').boundingBox()
    const at = { x: area!.x + area!.width / 2, y: area!.y + area!.height / 2 }
    await bridge.emit(page, 'file-drop', { type: 'drop', paths: ['/home/me/shot.PNG'], ...at })
    const chip = page.locator('[data-attachment="/home/me/shot.PNG"]')
    await chip.waitFor()
    expect(await chip.textContent()).toBe('me/shot.PNG')
    expect(await chip.getByRole('img', { name: 'Image' }).count()).toBe(1)
    await chip.getByRole('button', { name: 'Remove /home/me/shot.PNG' }).click()
    expect(await page.locator('[data-attachment]').count()).toBe(1)
  })

  it('breaks lines with Shift+Enter and fills prompts from the starter cards', async () => {
    const ws = await workspace('cards')
    const page = await threadPage([ws])
    await box(page).fill('a')
    await box(page).press('Shift+Enter')
    await box(page).pressSequentially('b')
    expect(await box(page).inputValue()).toBe('a\nb')
    await page.getByRole('button', { name: /Explain this codebase/ }).click()
    await expect.poll(() => radio(page, 'Plan').getAttribute('aria-checked')).toBe('true')
    expect(await box(page).getAttribute('placeholder')).toBe('What should we plan? Nothing is edited in Plan mode.')
    await expect.poll(() => box(page).inputValue()).toMatch(/^Give me a tour of this codebase/)
    await page.getByRole('button', { name: /Fix a bug/ }).click()
    await expect.poll(() => box(page).inputValue()).toBe('Fix this bug: ')
    expect(await radio(page, 'Build').getAttribute('aria-checked')).toBe('true')
    await expect.poll(() => box(page).evaluate((e: HTMLTextAreaElement) => [e.selectionStart, document.activeElement === e])).toEqual([14, true])
  })

  it('moves the effort to what codex offers and sends the whole composer once', async () => {
    const ws = await workspace('effort')
    const page = await threadPage([ws])
    await sendAndFinish(page, 'hello')
    const effort = page.getByRole('button', { name: 'Reasoning effort' })
    await effort.click()
    const slider = page.getByRole('slider', { name: 'Reasoning effort' })
    expect(await slider.getAttribute('aria-valuemax')).toBe('4')
    await slider.focus()
    await slider.press('ArrowRight')
    await slider.press('ArrowRight')
    await slider.press('ArrowRight')
    expect(await slider.getAttribute('aria-valuetext')).toBe('Max')
    await shot(page, 'thread-effort-dark')
    await effort.click()
    await expect.poll(async () => (await threadsOf(ws.id))[0]?.effort).toBe('max')

    const writes = threadWrites(page)
    await page.getByRole('button', { name: 'Agent', exact: true }).click()
    await shot(page, 'thread-agent-dark')
    await page.getByRole('menuitemradio', { name: /Codex/ }).click()
    expect(await page.getByRole('button', { name: 'Model', exact: true }).textContent()).toContain('gpt-5.4')
    expect(await effort.textContent()).toContain('Extra high')
    await expect.poll(() => writes.length).toBe(1)
    expect(writes[0]!.method()).toBe('PATCH')
    expect(writes[0]!.postDataJSON()).toEqual({ engine: 'codex', model: 'gpt-5.4', effort: 'xhigh', mode: 'build' })

    await effort.click()
    expect(await slider.getAttribute('aria-valuemax')).toBe('3')
    await slider.focus()
    await slider.press('ArrowLeft')
    expect(await slider.getAttribute('aria-valuetext')).toBe('High')
    expect(await effort.textContent()).toContain('High')
    await effort.click()
    await page.getByRole('button', { name: 'Model', exact: true }).click()
    await page.getByRole('menuitemradio', { name: /gpt-5\.4/ }).waitFor()
    await shot(page, 'thread-model-dark')
  })
})

describe('screenshots', () => {
  it.each(['dark', 'light'])('draws both start screens and the pickers in the %s theme', async (theme) => {
    const empty = await threadPage([], { prefs: { theme }, reducedMotion: true })
    await empty.getByText('Add a project to start a thread').waitFor()
    expect(await themeOf(empty)).toBe(theme)
    await shot(empty, `thread-start-empty-${theme}`)
    const ws = await workspace('shots')
    const page = await threadPage([ws], { prefs: { theme }, reducedMotion: true })
    await page.getByRole('heading', { name: 'What do you want to work on?' }).waitFor()
    await shot(page, `thread-start-${theme}`)
    for (const picker of ['Agent', 'Model', 'Reasoning effort']) {
      await page.getByRole('button', { name: picker, exact: true }).click()
      await page.getByRole('menu').waitFor()
      expect(await page.getByRole('menu').locator('[role^="menuitem"], [role="slider"]').count()).toBeGreaterThan(0)
      await shot(page, `thread-picker-${picker.split(' ')[0]!.toLowerCase()}-${theme}`)
      await page.keyboard.press('Escape')
    }
    await box(page).fill('see @')
    const files = page.getByRole('listbox', { name: 'Files in this workspace' })
    await files.waitFor()
    expect(await files.getByRole('option').count()).toBeGreaterThan(0)
    await shot(page, `thread-suggestions-${theme}`)
    await box(page).press('Escape')
    await sendAndFinish(page, 'hello **bold** and `code`\n\n```ts\nconst a = 1\n```')
    const user = page.locator('[data-role="user"]').last()
    expect(await user.innerText()).toContain('hello **bold** and `code`')
    await page.locator('[data-role="assistant"] [data-tool-summary]').click()
    await shot(page, `thread-turn-${theme}`)
  })
})
