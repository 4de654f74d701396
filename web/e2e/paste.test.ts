import { createHash } from 'node:crypto'
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { api, makeRepo, open, recordFrames, shot, suite, terminalRows, STUBS, type Frame } from './harness'
import type { Pane, Workspace } from '../src/types'
import { INPUT_PIECE, SEND_BUFFER } from '../src/api'

// Text pasted into terminals through the real clipboard and the paste key, as a user pastes: a long
// paste leaves the page responsive, reaches the program whole and only once, and keys typed
// meanwhile go to the pane that has the focus. A restarted process starts on a line of its own.

const s = suite({ server: { env: { CORVELANE_CLAUDE_BIN: join(STUBS, 'paste-recorder') } } })

// The paste key of Linux, the command key's chord with V.
const PASTE_KEY = 'Control+Shift+V'
// The most frames of a paste the page sends in one go: what fills its send buffer, and one more.
const SLICE_FRAMES = Math.ceil(SEND_BUFFER / INPUT_PIECE) + 1

let made = 0
async function workspace(): Promise<Workspace> {
  for (const old of await api.listPanes()) await api.deletePane(old.id)
  const path = makeRepo(join(s.server.home, `paste${++made}`), `paste${made}`)
  return api.createWorkspace({ name: `paste${made}`, path })
}

// Two shell panes side by side in one tab, shown on a page.
async function twoShells(): Promise<{ ws: Workspace; a: Pane; b: Pane; page: Page }> {
  const ws = await workspace()
  const a = (await api.createPane({ workspaceId: ws.id, kind: 'shell' })).pane
  const b = (await api.createPane({ workspaceId: ws.id, kind: 'shell', tabId: a.tabId, besidePaneId: a.id, direction: 'row' })).pane
  const { page } = await s.context()
  await open(page)
  for (const p of [a, b]) await expect.poll(() => promptOf(page, p.id)).not.toBe('')
  return { ws, a, b, page }
}

const input = (page: Page, paneId: string) => page.locator(`[data-pane-id="${paneId}"] .xterm-helper-textarea`)

// The first row of the pane's terminal, without its trailing blanks: the shell's prompt once drawn.
async function promptOf(page: Page, paneId: string): Promise<string> {
  return ((await terminalRows(page, paneId))[0] ?? '').trimEnd()
}

async function waitForText(page: Page, paneId: string, text: RegExp, timeout = 15_000): Promise<void> {
  await expect.poll(async () => (await terminalRows(page, paneId)).join('\n'), { timeout }).toMatch(text)
}

// Focuses the pane's terminal and runs a command in it.
async function run(page: Page, paneId: string, command: string): Promise<void> {
  await input(page, paneId).focus()
  await page.keyboard.type(command)
  await page.keyboard.press('Enter')
}

// Puts `text` on the system clipboard through the page.
async function setClipboard(page: Page, text: string): Promise<void> {
  await page.evaluate((t) => navigator.clipboard.writeText(t), text)
}

// From now on the page notes, in the order they happen, every input frame it sends on a terminal
// socket (the pane, and whether more of the same text follows) and every turn of a 5 ms timer.
async function watchOrder(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { order: Noted[] }
    w.order = []
    const send = WebSocket.prototype.send
    WebSocket.prototype.send = function (this: WebSocket, data: string | ArrayBufferLike | Blob | ArrayBufferView) {
      if (typeof data === 'string' && data.startsWith('{"t":"i"')) {
        w.order.push({ pane: this.url.split('/panes/')[1]?.split('/')[0] ?? '', more: data.endsWith('"more":true}') })
      }
      send.call(this, data)
    }
    const beat = () => {
      w.order.push({ beat: true })
      setTimeout(beat, 5)
    }
    setTimeout(beat, 5)
  })
}

type Noted = { beat: true } | { pane: string; more: boolean }

const noted = (page: Page) => page.evaluate(() => (window as unknown as { order: Noted[] }).order)

// Where in `order` the first text that `paneId` sent as several frames begins and ends (its last
// frame, the first without `more` after it), or -1.
function pasteSpan(order: Noted[], paneId: string): { first: number; last: number } {
  const first = order.findIndex((n) => 'pane' in n && n.pane === paneId && n.more)
  const last = first < 0 ? -1 : order.findIndex((n, i) => i > first && 'pane' in n && n.pane === paneId && !n.more)
  return { first, last }
}

// About `bytes` bytes of UTF-8 in lines of ASCII with characters of two, three and four bytes, so
// that input frames are cut inside the long ones.
function pasteText(bytes: number): string {
  const lines: string[] = []
  let size = 0
  for (let n = 0; size < bytes; n++) {
    const line = `${n} é漢😀 ${'x'.repeat(n % 97)}\n`
    lines.push(line)
    size += Buffer.byteLength(line)
  }
  return lines.join('')
}

// `text` as a regular expression that matches it alone.
const escaped = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

const sha = (data: string | Buffer) => createHash('sha256').update(data).digest('hex')

// Waits until the file holds `bytes` bytes, for at most `timeout` ms; answers the time it took.
async function filled(path: string, bytes: number, timeout: number): Promise<number> {
  const start = performance.now()
  await expect.poll(() => (existsSync(path) ? statSync(path).size : -1), { timeout, interval: 20 }).toBe(bytes)
  return performance.now() - start
}

describe('a long paste', () => {
  it('leaves the page live, reaches the program whole before the keys typed after it, and keys typed meanwhile go to the focused pane', async () => {
    const { ws, a, b, page } = await twoShells()
    const text = pasteText(20_000_000)
    // In raw mode the program reads every byte as it was sent, the pasted line ends as CR.
    const expected = Buffer.from(text.replace(/\n/g, '\r') + 'ab')
    const file = join(ws.path, 'pasted')
    await setClipboard(page, text)
    // The program starts reading once the test lets it: until then the rest of the paste waits in
    // the page, and the other pane is typed into while the paste goes on.
    writeFileSync(join(ws.path, 'read.sh'),
      `stty raw -echo; touch started; until [ -e go ]; do sleep 0.05; done; head -c ${expected.length} > pasted; stty sane\n`)
    await run(page, a.id, 'sh read.sh')
    await expect.poll(() => existsSync(join(ws.path, 'started'))).toBe(true)
    await watchOrder(page)

    await input(page, a.id).focus()
    await page.keyboard.press(PASTE_KEY)
    // Typed into the pasting pane: after the pasted text.
    await page.keyboard.type('ab')
    // Typed into the other pane while the paste goes on: drawn there at once.
    await run(page, b.id, 'echo o""k')
    await waitForText(page, b.id, /^ok\s*$/m)
    // The other pane's keys were sent and its echo drawn while the paste was being sent: the
    // paste's last frame has not gone yet.
    const meanwhile = await noted(page)
    const during = pasteSpan(meanwhile, a.id)
    expect(during.first).toBeGreaterThanOrEqual(0)
    expect(during.last).toBe(-1)
    expect(meanwhile.findIndex((n) => 'pane' in n && n.pane === b.id)).toBeGreaterThan(during.first)
    writeFileSync(join(ws.path, 'go'), '')
    await filled(file, expected.length, 60_000)

    // The page's timer turned between the paste's frames all along: the page never sent more of
    // it at a time than its send buffer holds (two slices' worth between two turns at most), so
    // it answered between the pieces of the paste instead of holding its thread for the whole.
    const order = await noted(page)
    const { first, last } = pasteSpan(order, a.id)
    expect(last).toBeGreaterThan(first)
    let unbroken = 0
    let most = 0
    for (const n of order.slice(first, last + 1)) {
      unbroken = 'beat' in n ? 0 : n.pane === a.id ? unbroken + 1 : unbroken
      most = Math.max(most, unbroken)
    }
    const frames = order.slice(first, last + 1).filter((n) => 'pane' in n && n.pane === a.id).length
    expect(frames).toBeGreaterThan(4 * SLICE_FRAMES)
    expect(most).toBeLessThanOrEqual(2 * SLICE_FRAMES)
    // The keys typed after the paste key came after the whole text.
    expect(sha(readFileSync(file))).toBe(sha(expected))
    for (const p of [a, b]) expect(await input(page, p.id).inputValue()).toBe('')
    await waitForText(page, a.id, /read\.sh\s*\n.*[$#]\s*$/s)
    await shot(page, 'paste-long-dark')
  })

  // Texts that would act as keys if their control characters were sent as such: the terminal's
  // interrupt, suspend and quit characters, flow control, NUL, DEL, a C1 control and a paste's end
  // marker. Each is pasted without a line end at a bash prompt (bracketed paste on), sits there
  // whole with each control shown, and runs as the one command it reads as once Enter is pressed.
  it.each<[string, string, string]>([
    ['Ctrl+C', '\x03', '\u2403'],
    ['Ctrl+Z', '\x1a', '\u241a'],
    ['Ctrl+\\', '\x1c', '\u241c'],
    ['Ctrl+S', '\x13', '\u2413'],
    ['NUL', '\x00', '\u2400'],
    ['the end marker', '\x1b[201~', '\u241b[201~'],
    ['DEL', '\x7f', '\u2421'],
    ['a C1 control', '\x9b', '\ufffd'],
  ])('runs nothing before Enter, and nothing but the command it reads as, for a text with %s', async (what, control, shown) => {
    const ws = await workspace()
    const pane = (await api.createPane({ workspaceId: ws.id, kind: 'shell' })).pane
    const { page } = await s.context()
    await open(page)
    await expect.poll(() => promptOf(page, pane.id)).not.toBe('')
    await run(page, pane.id, "bind 'set enable-bracketed-paste on'; clear")
    await expect.poll(async () => (await terminalRows(page, pane.id)).join('\n')).not.toContain('bind')
    await setClipboard(page, `echo SAFE${control}touch MARK`)
    await input(page, pane.id).focus()
    await page.keyboard.press(PASTE_KEY)
    const line = `echo SAFE${shown}touch MARK`
    // The whole text at the prompt, nothing run: the prompt's row ends with it.
    await waitForText(page, pane.id, new RegExp(`^.*[$#] ${escaped(line)}\\s*$`, 'm'), 60_000)
    await page.keyboard.press('Enter')
    await waitForText(page, pane.id, new RegExp(`^SAFE${escaped(shown)}touch MARK\\s*$`, 'm'), 60_000)
    await run(page, pane.id, 'touch DONE')
    await expect.poll(() => existsSync(join(ws.path, 'DONE')), { timeout: 60_000 }).toBe(true)
    expect(existsSync(join(ws.path, 'MARK'))).toBe(false)
    // The command, its output, and the next command: no other output, no error.
    const rows = async () => (await terminalRows(page, pane.id)).map((r) => r.trimEnd().replace(/^.*?[$#] /, '$ ')).filter((r) => r !== '')
    await expect.poll(async () => (await rows()).slice(0, 3), { timeout: 60_000 }).toEqual([`$ ${line}`, `SAFE${shown}touch MARK`, '$ touch DONE'])
    await shot(page, `paste-control-${what.replace(/\W+/g, '-')}-dark`)
  })

  it('brackets the paste for a program that asked for it, once, with the markers inside the text shown', async () => {
    const ws = await workspace()
    const agent = (await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude' })).pane
    const { page } = await s.context()
    await open(page)
    await input(page, agent.id).waitFor({ state: 'attached' })
    const log = join(s.server.home, 'agent-input.log')
    await expect.poll(() => existsSync(log)).toBe(true)
    const before = readFileSync(log).length
    await setClipboard(page, 'one\x1b[201~\ntwo\r\nthree\x1b[20\x1b[200~0~')
    await input(page, agent.id).focus()
    await page.keyboard.press(PASTE_KEY)
    const sent = '\x1b[200~one\u241b[201~\rtwo\rthree\u241b[20\u241b[200~0~\x1b[201~'
    await expect.poll(() => readFileSync(log).length - before).toBeGreaterThanOrEqual(sent.length)
    // Nothing more follows: the widget's own paste does not send the text again.
    await page.waitForTimeout(300)
    expect(readFileSync(log, 'utf8').slice(before)).toBe(sent)
    expect(await input(page, agent.id).inputValue()).toBe('')
  })
})

describe('two pages on one pane', () => {
  // Page A pastes 2 MB into a program that reads every byte with bracketed paste on; once A's paste
  // is under way (the program took its first 100,000 bytes and stopped reading), page B pastes a
  // command. The program gets A's paste whole, then B's: B's paste never lands inside A's, nor does
  // B's end marker end A's paste early.
  it("writes the second page's paste after the first page's, each whole", async () => {
    const ws = await workspace()
    const pane = (await api.createPane({ workspaceId: ws.id, kind: 'shell' })).pane
    const pages: Page[] = []
    const frames: Frame[][] = []
    for (let i = 0; i < 2; i++) {
      const { page } = await s.context()
      frames.push(recordFrames(page))
      await open(page)
      await expect.poll(() => promptOf(page, pane.id)).not.toBe('')
      pages.push(page)
    }
    const [a, b] = pages as [Page, Page]
    const text = Array.from({ length: 50_000 }, (_, n) => `line-A-${String(n).padStart(7, '0')} abcdefghijklmnopqrstuvwxyz\n`).join('')
    const aSent = `\x1b[200~${text.replace(/\n/g, '\r')}\x1b[201~`
    const bSent = '\x1b[200~echo B-PASTED\r\x1b[201~'
    const first = 100_000
    const got = join(ws.path, 'got')
    await run(a, pane.id,
      `printf '\\033[?2004h'; stty raw -echo; head -c ${first} > got; until [ -e go ]; do sleep 0.05; done; ` +
      `head -c ${aSent.length + bSent.length - first} >> got; stty sane`)

    await setClipboard(a, text)
    await input(a, pane.id).focus()
    await a.keyboard.press(PASTE_KEY)
    await filled(got, first, 60_000)

    await setClipboard(b, 'echo B-PASTED\n')
    await input(b, pane.id).focus()
    await b.keyboard.press(PASTE_KEY)
    await expect.poll(() => frames[1]!.some((f) => f.direction === 'sent' && f.payload.includes('B-PASTED'))).toBe(true)
    writeFileSync(join(ws.path, 'go'), '')

    await filled(got, aSent.length + bSent.length, 120_000)
    const recorded = readFileSync(got, 'latin1')
    // Where B's paste stands, and how many markers there are: one pair for each paste.
    expect(recorded.indexOf(bSent)).toBe(aSent.length)
    expect([recorded.split('\x1b[200~').length - 1, recorded.split('\x1b[201~').length - 1]).toEqual([2, 2])
    expect(recorded === aSent + bSent).toBe(true)
  })
})

describe('a restarted process', () => {
  // Rows of the pane that show the prompt, and whether any shows it twice.
  async function prompts(page: Page, paneId: string, prompt: string) {
    const rows = (await terminalRows(page, paneId)).map((r) => r.trimEnd())
    return { alone: rows.filter((r) => r === prompt).length, glued: rows.filter((r) => r.split(prompt).length > 2).length }
  }

  it('starts on a line of its own after a restart and after "Restart all"', async () => {
    const { a, b, page } = await twoShells()
    const prompt = await promptOf(page, a.id)
    // The shell ends in the middle of a line.
    await run(page, a.id, "printf 'half a line'; kill -9 $$")
    const frame = page.locator(`[data-pane-id="${a.id}"]`)
    await frame.getByRole('button', { name: /^Restart/ }).last().click()
    await expect.poll(async () => (await terminalRows(page, a.id)).map((r) => r.trimEnd())).toContain(prompt)
    expect((await terminalRows(page, a.id)).map((r) => r.trimEnd())).toContain('half a line')

    // Both shells are stopped at their prompts by a server restart, and started again together.
    await s.server.restart()
    const banner = page.locator(`[data-pane-id="${a.id}"] [data-dead-pane="banner"]`)
    await banner.getByRole('button', { name: 'Restart all 2' }).click()
    await expect.poll(() => prompts(page, a.id, prompt)).toEqual({ alone: 2, glued: 0 })
    await expect.poll(() => prompts(page, b.id, prompt)).toEqual({ alone: 2, glued: 0 })
    await shot(page, 'paste-restarted-dark')
  })
})
