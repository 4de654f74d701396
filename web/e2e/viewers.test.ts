import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { api, bridge, makeRepo, open, recordFrames, suite, terminalRows, type ContextOptions, type Frame } from './harness'
import type { Pane, Workspace } from '../src/types'

// Two pages on one shell pane, as a window and a browser tab show one: the program sees one
// terminal. Each of its queries is answered once, and a page whose paste stalls does not hold
// the other page's keys.

const s = suite()

let made = 0
async function workspace(): Promise<Workspace> {
  for (const old of await api.listPanes()) await api.deletePane(old.id)
  const path = makeRepo(join(s.server.home, `viewers${++made}`), `viewers${made}`)
  return api.createWorkspace({ name: `viewers${made}`, path })
}

const input = (page: Page, paneId: string) => page.locator(`[data-pane-id="${paneId}"] .xterm-helper-textarea`)

// A page showing the pane once its shell drew the prompt, recording its frames.
async function show(pane: Pane, options: ContextOptions = {}): Promise<{ page: Page; frames: Frame[] }> {
  const { page } = await s.context(options)
  const frames = recordFrames(page)
  await open(page)
  await expect.poll(async () => ((await terminalRows(page, pane.id))[0] ?? '').trim()).not.toBe('')
  return { page, frames }
}

// The frames a page sent on the pane's terminal sockets.
const sent = (frames: Frame[], paneId: string) =>
  frames.filter((f) => f.direction === 'sent' && f.url.includes(`/panes/${paneId}/terminal`)).map((f) => f.payload)

const count = (text: string, pattern: RegExp) => text.match(pattern)?.length ?? 0

describe('two pages on one pane', () => {
  // The program asks for the cursor position and the device attributes, and records what it is
  // typed. Both pages answer both queries; the program gets one answer to each, those of the
  // page that typed its command.
  it('answer each query of the program once', async () => {
    const ws = await workspace()
    const pane = (await api.createPane({ workspaceId: ws.id, kind: 'shell' })).pane
    const a = await show(pane)
    const b = await show(pane)
    const got = join(ws.path, 'got')
    await input(a.page, pane.id).focus()
    await a.page.keyboard.type("stty raw -echo; printf '\\033[6n\\033[c'; cat > got")
    await a.page.keyboard.press('Enter')
    // The frames of a page that carry its widget's answers: the cursor position and the attributes.
    const answers = (frames: Frame[]) =>
      sent(frames, pane.id).filter((f) => /\\u001b\[(\d+;\d+R|\?1;2c)/.test(f)).length
    for (const page of [a, b]) await expect.poll(() => answers(page.frames)).toBe(2)
    await expect.poll(() => existsSync(got) && count(readFileSync(got, 'latin1'), /\x1b\[\?1;2c/g) > 0).toBe(true)
    // Typed after B's answers on B's connection: whatever of them reached the program is before it.
    await input(b.page, pane.id).focus()
    await b.page.keyboard.type('END')
    await expect.poll(() => readFileSync(got, 'latin1')).toMatch(/END$/)
    expect(readFileSync(got, 'latin1')).toMatch(/^\x1b\[\d+;\d+R\x1b\[\?1;2cEND$/)
  })

  // Page A pastes a text that its clipboard read never finishes: it sends the paste's first frame,
  // and nothing more, while it stays connected. Page B interrupts the shell and runs a command.
  it("let the other page's interrupt and command through while a page's paste stalls", async () => {
    const ws = await workspace()
    const pane = (await api.createPane({ workspaceId: ws.id, kind: 'shell' })).pane
    const a = await show(pane, { bridge: true })
    const b = await show(pane)
    // The shell's read of the clipboard gives a first piece and never ends.
    await a.page.evaluate(() => {
      const w = window as unknown as {
        __VANTREL_BRIDGE__: { invoke: (c: string, a?: unknown) => Promise<unknown> }
        __bridgeCalls: unknown[]
      }
      const shell = w.__VANTREL_BRIDGE__
      const invoke = shell.invoke.bind(shell)
      shell.invoke = (command, args) => {
        if (command !== 'paste_text') return invoke(command, args)
        w.__bridgeCalls.push({ command, args })
        return new Promise(() => {})
      }
    })
    await input(a.page, pane.id).focus()
    await a.page.keyboard.press('Control+Shift+V')
    await expect.poll(async () => (await bridge.calls(a.page)).some((c) => (c as { command: string }).command === 'paste_text')).toBe(true)
    await bridge.emit(a.page, 'paste-text', { id: 1, text: 'echo half a paste' })
    await expect.poll(() => sent(a.frames, pane.id)).toContain(JSON.stringify({ t: 'i', d: '\x1b[200~echo half a paste', more: true }))

    await input(b.page, pane.id).focus()
    await b.page.keyboard.press('Control+C')
    await b.page.keyboard.type('touch ran')
    await b.page.keyboard.press('Enter')
    await expect.poll(() => existsSync(join(ws.path, 'ran'))).toBe(true)
  })
})
