import { existsSync, readdirSync, readFileSync, readlinkSync, realpathSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  API, api, bridge, makeRepo, open, press, recordFrames, requestBarrier, shot, suite, terminalRows, timersOf,
  type ContextOptions, type Frame,
} from './harness'
import { RELEASE_MS } from '../src/terminal/cache'
import type { Pane, Workspace } from '../src/types'

// Shell and agent panes against the server: the terminal socket, the cache across tabs and modes,
// dead panes, the find bar, file links, keys, theme and dropped paths.

const s = suite()

let made = 0
// A new workspace on a fresh repository under the server's home. The panes of earlier tests are
// closed, so the page starts on the panes of this one.
async function workspace(): Promise<Workspace> {
  for (const old of await api.listPanes()) await api.deletePane(old.id)
  const path = makeRepo(join(s.server.home, `proj${++made}`), `proj${made}`)
  return api.createWorkspace({ name: `proj${made}`, path })
}

async function newPane(ws: Workspace, extra: Partial<Parameters<typeof api.createPane>[0]> = {}): Promise<Pane> {
  return (await api.createPane({ workspaceId: ws.id, kind: 'shell', ...extra })).pane
}

interface Shown {
  page: Page
  frames: Frame[]
  // Addresses of every WebSocket the page opened, in order.
  sockets: string[]
}

// A page showing the newest pane, recording its sockets and their frames.
async function show(options: ContextOptions = {}): Promise<Shown> {
  const { page } = await s.context(options)
  const frames = recordFrames(page)
  const sockets: string[] = []
  page.on('websocket', (ws) => sockets.push(ws.url()))
  await open(page)
  await page.locator('header').waitFor()
  return { page, frames, sockets }
}

// A new workspace with one shell pane, shown on a page whose terminal holds the focus.
async function shellShown(): Promise<{ ws: Workspace; p: Pane; shown: Shown; page: Page }> {
  const ws = await workspace()
  const p = await newPane(ws)
  const shown = await show()
  await typingReaches(shown.page, p.id)
  return { ws, p, shown, page: shown.page }
}

const socketsOf = (shown: Shown, paneId: string) => shown.sockets.filter((u) => u.includes(`/panes/${paneId}/terminal`))
// The frames the page sent on the pane's terminal sockets, but its acknowledgements of output.
const sent = (shown: Shown, paneId: string) =>
  shown.frames
    .filter((f) => f.direction === 'sent' && f.url.includes(`/panes/${paneId}/terminal`) && !f.payload.startsWith('{"t":"a"'))
    .map((f) => f.payload)

const screen = async (page: Page, paneId: string) => (await terminalRows(page, paneId)).join('\n')

async function waitForText(page: Page, paneId: string, text: string | RegExp): Promise<void> {
  await expect.poll(() => screen(page, paneId)).toMatch(text)
}

// Types a command into the pane's terminal and waits for `answer` on screen.
// Waits for the pane's terminal to show and to hold the focus, which it takes after its first
// paint: keys typed before then go elsewhere.
async function typingReaches(page: Page, paneId: string): Promise<void> {
  await terminalOf(page, paneId).locator('.xterm').waitFor()
  await expect
    .poll(() => page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')))
    .toBe(true)
}

async function run(page: Page, paneId: string, command: string, answer?: string | RegExp): Promise<void> {
  await page.keyboard.type(command)
  await page.keyboard.press('Enter')
  if (answer !== undefined) await waitForText(page, paneId, answer)
}

// The page point of character `index` of the first row of the pane's terminal whose text starts
// with `start`.
async function charPoint(page: Page, paneId: string, start: string, index: number): Promise<{ x: number; y: number }> {
  return page.evaluate(
    ([id, prefix, i]) => {
      const rows = [...document.querySelectorAll(`[data-pane-id="${id}"] .xterm-rows > div`)]
      const row = rows.find((r) => (r.textContent ?? '').startsWith(prefix as string))
      if (!row) throw new Error(`no row starting with ${prefix}`)
      const box = row.getBoundingClientRect()
      const cols = Number((row.textContent ?? '').length)
      const width = box.width / Math.max(cols, 1)
      const measure = document.querySelector(`[data-pane-id="${id}"] .xterm-char-measure-element`) as HTMLElement | null
      const cell = measure ? measure.getBoundingClientRect().width / (measure.textContent?.length || 1) : width
      return { x: box.left + cell * ((i as number) + 0.5), y: box.top + box.height / 2 }
    },
    [paneId, start, index] as const,
  )
}

// The input of the pane's terminal. After a restart the ended session's terminal stays in the
// pane until it is let go, within a second of the new one's showing.
async function inputOf(page: Page, paneId: string) {
  const input = page.locator(`[data-pane-id="${paneId}"] .xterm-helper-textarea`)
  await expect.poll(() => input.count()).toBe(1)
  return input
}

// The shell's prompt: the pane's first row once it shows, without its trailing blanks.
async function promptOf(page: Page, paneId: string): Promise<string> {
  await expect.poll(async () => (await terminalRows(page, paneId))[0]?.trim() ?? '').not.toBe('')
  return (await terminalRows(page, paneId))[0]!.trimEnd()
}

const terminalOf = (page: Page, paneId: string) => page.locator(`[data-pane-id="${paneId}"] .terminal-host`)

// Ends the processes named `name` that work in `folder`.
function killIn(folder: string, name: string): void {
  const real = realpathSync(folder)
  for (const pid of readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
    try {
      if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === name && readlinkSync(`/proc/${pid}/cwd`) === real) {
        process.kill(Number(pid), 'SIGKILL')
      }
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
}

describe('shell pane', () => {
  it('sends the size first, answers typed input, and keeps one connection across tabs and modes', async () => {
    const ws = await workspace()
    await api.createTab({ workspaceId: ws.id, title: 'Other' })
    const p = await newPane(ws)
    const shown = await show()
    const { page } = shown
    await typingReaches(page, p.id)
    await run(page, p.id, 'echo $((6*7))', /^42\s*$/m)
    expect(sent(shown, p.id)[0]).toMatch(/^\{"t":"r","cols":\d+,"rows":\d+\}$/)
    expect(socketsOf(shown, p.id)).toHaveLength(1)

    await press(page, '⌘}')
    await expect.poll(() => terminalOf(page, p.id).isVisible()).toBe(false)
    await press(page, '⌘{')
    await expect.poll(() => terminalOf(page, p.id).isVisible()).toBe(true)
    await press(page, '⌘2')
    // Past the moment a terminal that left the screen is let go.
    await timersOf(page, RELEASE_MS)
    await press(page, '⌘1')
    await terminalOf(page, p.id).locator('.xterm').waitFor()
    expect(await screen(page, p.id)).toMatch(/^42\s*$/m)
    expect(socketsOf(shown, p.id)).toHaveLength(1)
    await shot(page, 'terminal-shell-dark')
  })

  it('shows the exit status, restarts on a new connection, and a dead resumable agent opens no socket', async () => {
    const { p, shown, page } = await shellShown()
    await run(page, p.id, 'exit 2')
    const frame = page.locator(`[data-pane-id="${p.id}"]`)
    await frame.getByText('Exited with code 2').waitFor()
    const restart = frame.getByRole('button', { name: /^Restart/ })
    await restart.waitFor()
    await shot(page, 'terminal-dead-dark')
    const before = socketsOf(shown, p.id).length
    await restart.click()
    await expect.poll(() => socketsOf(shown, p.id).length).toBeGreaterThan(before)
    await frame.getByText('Exited with code 2').waitFor({ state: 'detached' })
    await (await inputOf(page, p.id)).focus()
    await run(page, p.id, 'echo again$((1+1))', /^again2\s*$/m)
  })

  it('answers queries in live output, and none from the replay after a restart or a reload', async () => {
    const { p, shown, page } = await shellShown()
    await run(page, p.id, `printf '\\e[c'; read -rs -t 5 -d c a; echo "da:\${a#?}"`, /^da:\[\?1;2\s*$/m)
    // Queries of device attributes, colours, a mode and the cursor position go into the scrollback;
    // the live answers are read away before the shell ends.
    const queries = String.raw`\e[c\e[>c\e]10;?\a\e]11;?\a\e[?2004$p\e[6n`
    await run(page, p.id, `printf '${queries}'; read -rs -t 1 -d '' a; exit 3`)
    const frame = page.locator(`[data-pane-id="${p.id}"]`)
    await frame.getByText('Exited with code 3').waitFor()
    const ofPane = (from: number, direction: string, kind: string) =>
      shown.frames.slice(from).filter((f) => f.direction === direction && f.url.includes(`/panes/${p.id}/terminal`) && f.payload.includes(kind))
    const typedInput = (from: number) => ofPane(from, 'sent', '"t":"i"').map((f) => f.payload)
    // The replay has come and is drawn up to the new shell's prompt, which follows every query in
    // it: an answer to a query is sent as the query is read, before what follows it is drawn.
    const settled = async (from: number) => {
      await expect.poll(() => ofPane(from, 'received', '"t":"o"').length).toBeGreaterThanOrEqual(1)
      const lastRow = async () => (await terminalRows(page, p.id)).filter((r) => r.trim() !== '').at(-1) ?? ''
      await expect.poll(lastRow).toMatch(/[$#]\s*$/)
    }

    const restarted = shown.frames.length
    await frame.getByRole('button', { name: /^Restart/ }).click()
    await frame.getByText('Exited with code 3').waitFor({ state: 'detached' })
    await settled(restarted)
    expect(typedInput(restarted)).toEqual([])

    const reloaded = shown.frames.length
    await page.reload()
    await terminalOf(page, p.id).locator('.xterm').waitFor()
    await settled(reloaded)
    expect(typedInput(reloaded)).toEqual([])

    // The first line the new shell reads is the typed one: 20 bytes with fc's tab and newline.
    await page.locator(`[data-pane-id="${p.id}"] .xterm-helper-textarea`).focus()
    await run(page, p.id, 'fc -ln -0 | od -c', /^0000024\s*$/m)
    expect(await screen(page, p.id)).not.toMatch(/command not found/)
  })

  it('starts a restarted shell on the main screen without the modes the old one left on', async () => {
    const { p, shown, page } = await shellShown()
    // Focus reports and the alternate screen, left on as by an editor that was killed.
    await run(page, p.id, String.raw`printf '\e[?1004h\e[?1049h'; exit 4`)
    const frame = page.locator(`[data-pane-id="${p.id}"]`)
    await frame.getByText('Exited with code 4').waitFor()
    const restarted = shown.frames.length
    await frame.getByRole('button', { name: /^Restart/ }).click()
    await frame.getByText('Exited with code 4').waitFor({ state: 'detached' })
    const textarea = await inputOf(page, p.id)
    await textarea.focus()
    // `od` counts every byte the terminal gives the new shell's command until ^D: the focus
    // leaving and coming back, then the typed line.
    await run(page, p.id, 'od -c | tail -n 1', /od -c \| tail -n 1\s*$/m)
    await textarea.evaluate((el) => (el as HTMLElement).blur())
    await textarea.focus()
    await page.keyboard.type('x')
    await page.keyboard.press('Enter')
    await page.keyboard.press('Control+D')
    await waitForText(page, p.id, /^\d{7}\s*$/m)
    const rows = await screen(page, p.id)
    expect(rows).toMatch(/^0000002\s*$/m)
    const typed = shown.frames.slice(restarted).filter((f) => f.direction === 'sent' && f.url.includes(`/panes/${p.id}/terminal`))
    expect(typed.map((f) => f.payload).filter((f) => f.includes('\\u001b'))).toEqual([])
    // The old run's lines are on screen above the new prompt: the main screen is back.
    expect(rows).toMatch(/printf/)
  })

  it('attaches again when its connection fell behind a flood, and shows the live screen', async () => {
    const { ws, p, shown, page } = await shellShown()
    const prompt = await promptOf(page, p.id)
    await run(page, p.id, 'echo ready$((1+1))', /^ready2\s*$/m)
    const before = socketsOf(shown, p.id).length
    await run(page, p.id, 'yes | head -c 50000000; touch flood.done')
    // The page takes nothing in until the flood is over: its one thread waits in synchronous
    // requests for the file the command writes at the end.
    const done = `${API}/workspaces/${ws.id}/file?path=flood.done`
    const over = await page.evaluate((url) => {
      const end = Date.now() + 45_000
      while (Date.now() < end) {
        const request = new XMLHttpRequest()
        request.open('GET', url, false)
        request.withCredentials = true
        request.send()
        if (request.status === 200) return true
        for (const pause = Date.now() + 50; Date.now() < pause; );
      }
      return false
    }, done)
    expect(over).toBe(true)
    // Typed at once, while the page catches up: keys it sends before it reads the notice go on the
    // connection that fell behind, which the server reads until the page closes it; later keys go
    // on the one that replaces it. The live screen ends with the shell's prompt. On a loaded
    // machine the page may take long to catch up: only a page that never shows the live screen
    // reaches the deadline.
    await run(page, p.id, "echo al''ive")
    await expect.poll(() => screen(page, p.id), { timeout: 90_000 }).toMatch(/^alive\s*$/m)
    await expect.poll(() => socketsOf(shown, p.id).length).toBeGreaterThan(before)
    await expect
      .poll(async () => (await terminalRows(page, p.id)).map((row) => row.trimEnd()).filter(Boolean).at(-1), { timeout: 30_000 })
      .toBe(prompt)
    await shot(page, 'terminal-after-flood-dark')
  }, 240_000)

  it('runs and draws a command typed beside a pane that floods, before the flood ends', async () => {
    const ws = await workspace()
    const left = await newPane(ws)
    const right = await newPane(ws, { tabId: left.tabId, besidePaneId: left.id })
    const { page } = await show()
    await terminalOf(page, right.id).locator('.xterm').waitFor()
    await page.locator(`[data-pane-id="${left.id}"] .xterm-screen`).click()
    await run(page, left.id, 'echo rea""dy', /^ready\s*$/m)
    // Far more than the page draws while the command beside it runs and is drawn.
    await run(page, left.id, 'yes | head -c 4000000000; touch flooded')
    await waitForText(page, left.id, /^y\s*$/m)
    await page.locator(`[data-pane-id="${right.id}"] .xterm-screen`).click()
    await run(page, right.id, 'echo besi""de-$((6*7)); touch typed')
    const flooded = join(ws.path, 'flooded')
    // The right pane's screen once it shows the command's output, or once the flood is over.
    let shown = ''
    await expect
      .poll(async () => {
        shown = await screen(page, right.id)
        return /^beside-42\s*$/m.test(shown) || existsSync(flooded)
      }, { timeout: 300_000 })
      .toBe(true)
    const over = existsSync(flooded)
    killIn(ws.path, 'yes')
    expect(over, 'the flood ended before the command beside it was drawn').toBe(false)
    expect(shown).toMatch(/^beside-42\s*$/m)
    expect(existsSync(join(ws.path, 'typed'))).toBe(true)
    await expect.poll(() => existsSync(flooded), { timeout: 60_000 }).toBe(true)
  }, 420_000)

  it('finds text with the find bar, case-insensitive, wrapping, and gives the shell the focus back', async () => {
    const { p, shown, page } = await shellShown()
    await run(page, p.id, 'X=z; echo ${X}q ${X}Q ${X}q', /^zq zQ zq\s*$/m)
    await press(page, '⌘F')
    const field = page.getByRole('textbox', { name: 'Find' })
    await field.waitFor()
    const counter = page.locator('[data-find-counter]')
    expect(await counter.textContent()).toBe('')
    await page.keyboard.type('zq')
    await expect.poll(() => counter.textContent()).toBe('1 of 3')
    await page.keyboard.press('Enter')
    await expect.poll(() => counter.textContent()).toBe('2 of 3')
    await page.keyboard.press('Enter')
    await expect.poll(() => counter.textContent()).toBe('3 of 3')
    await shot(page, 'terminal-find-dark')
    await page.keyboard.press('Enter')
    await expect.poll(() => counter.textContent()).toBe('1 of 3')
    await page.keyboard.press('Shift+Enter')
    await expect.poll(() => counter.textContent()).toBe('3 of 3')
    await field.fill('zzzz')
    await expect.poll(() => counter.textContent()).toBe('No results')
    await page.keyboard.press('Escape')
    await field.waitFor({ state: 'detached' })
    await run(page, p.id, 'echo back$((2+3))', /^back5\s*$/m)
    // ⌘F never reached the shell.
    expect(sent(shown, p.id).some((f) => f.includes('\\u0006'))).toBe(false)
  })

  it('opens file links in the side panel and refuses paths outside the workspace', async () => {
    const ws = await workspace()
    const p = await newPane(ws)
    const { page } = await show()
    await typingReaches(page, p.id)
    await run(page, p.id, "echo 'see src/app/page.tsx:42:7 here'", /^see src\/app\/page\.tsx:42:7 here\s*$/m)
    const at = await charPoint(page, p.id, 'see src', 8)
    await page.mouse.move(at.x, at.y)
    const read = page.waitForRequest((r) => r.method() === 'GET' && r.url().endsWith(`/workspaces/${ws.id}/file?path=src%2Fapp%2Fpage.tsx`))
    await expect.poll(() => page.evaluate(() => !!document.querySelector('.xterm-cursor-pointer'))).toBe(true)
    await page.mouse.click(at.x, at.y)
    await read
    const side = page.locator('[aria-label="Side panel"]')
    await side.locator('.cm-content').waitFor()
    expect(await side.getByRole('tab', { name: 'Files' }).or(side.getByRole('button', { name: 'Files' })).first().isVisible()).toBe(true)

    await page.locator(`[data-pane-id="${p.id}"] .xterm-screen`).click()
    await run(page, p.id, "echo '~/notes/todo.md'", /^~\/notes\/todo\.md\s*$/m)
    const home = await charPoint(page, p.id, '~/notes', 3)
    await page.mouse.move(home.x, home.y)
    await expect.poll(() => page.evaluate(() => !!document.querySelector('.xterm-cursor-pointer'))).toBe(true)
    await page.mouse.click(home.x, home.y)
    await expect.poll(() => page.getByRole('status').textContent()).toBe('That file is outside this workspace.')
  })

  it('sends ESC CR for Shift+Enter in agent panes only, and Ctrl+C reaches the shell', async () => {
    const ws = await workspace()
    const agent = await newPane(ws, { kind: 'agent', engine: 'claude' })
    const shell = await newPane(ws, { tabId: agent.tabId, besidePaneId: agent.id })
    const shown = await show()
    const { page } = shown
    await waitForText(page, agent.id, /stub claude/)
    await terminalOf(page, shell.id).locator('.xterm').waitFor()
    await page.locator(`[data-pane-id="${agent.id}"] .xterm-screen`).click()
    await page.keyboard.press('Shift+Enter')
    await expect.poll(() => sent(shown, agent.id)).toContain('{"t":"i","d":"\\u001b\\r"}')
    // Keys typed while the shell is between two prompts can be dropped by it (it resets the
    // terminal's modes there): each command is typed at a prompt, counted by its text.
    const prompt = await promptOf(page, shell.id)
    const prompts = async () => (await terminalRows(page, shell.id)).filter((row) => row.startsWith(prompt)).length
    await page.locator(`[data-pane-id="${shell.id}"] .xterm-screen`).click()
    await page.keyboard.press('Shift+Enter')
    await expect.poll(() => sent(shown, shell.id)).toContain('{"t":"i","d":"\\r"}')
    expect(sent(shown, shell.id)).not.toContain('{"t":"i","d":"\\u001b\\r"}')
    await expect.poll(prompts).toBe(2)
    await run(page, shell.id, 'echo started; sleep 300', /^started\s*$/m)
    await page.keyboard.press('Control+C')
    await expect.poll(() => sent(shown, shell.id)).toContain('{"t":"i","d":"\\u0003"}')
    await expect.poll(prompts).toBe(3)
    await run(page, shell.id, 'echo after$((3+4))', /^after7\s*$/m)
    await shot(page, 'terminal-agent-dark')
  })

  it('writes dropped paths shell-quoted, unbracketed, with their control characters shown', async () => {
    const ws = await workspace()
    const p = await newPane(ws)
    const { page } = await show({ bridge: true })
    await typingReaches(page, p.id)
    await run(page, p.id, 'cat > f')
    // The shell opens the file for cat, which then reads the terminal.
    await expect.poll(() => existsSync(join(ws.path, 'f'))).toBe(true)
    const box = (await page.locator(`[data-pane-id="${p.id}"] .terminal-host`).boundingBox())!
    const drop = { x: box.x + box.width / 2, y: box.y + box.height / 2 }
    await bridge.emit(page, 'file-drop', { type: 'drop', paths: ["/tmp/it's here"], ...drop })
    await bridge.emit(page, 'file-drop', { type: 'drop', paths: ['/tmp/a\x1b[201~b'], ...drop })
    await page.locator(`[data-pane-id="${p.id}"] .xterm-helper-textarea`).focus()
    await page.keyboard.press('Enter')
    await page.keyboard.press('Control+D')
    await expect.poll(() => readFileSync(join(ws.path, 'f'), 'utf8')).toContain('\n')
    const written = readFileSync(join(ws.path, 'f'), 'utf8')
    expect(written).toBe("'/tmp/it'\\''s here' '/tmp/a\u241b[201~b' \n")
  })

  it('pastes a text longer than one input frame takes, whole and in order', async () => {
    const { ws, p, shown, page } = await shellShown()
    // In raw mode cat writes what it reads byte for byte, the paste's line ends among them.
    await run(page, p.id, 'stty raw -echo; cat > f')
    await expect.poll(() => existsSync(join(ws.path, 'f'))).toBe(true)
    // About 480 KB with characters of two, three and four bytes: more than three input frames.
    const text = Array.from({ length: 6000 }, (_, n) => `${n} é漢😀 ${'x'.repeat(60)}\n`).join('')
    await page.evaluate((pasted) => {
      const data = new DataTransfer()
      data.setData('text/plain', pasted)
      const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true })
      document.activeElement!.dispatchEvent(event)
    }, text)
    // The terminal sends a pasted line end as a carriage return.
    const expected = text.replace(/\n/g, '\r')
    await expect.poll(() => statSync(join(ws.path, 'f')).size).toBe(Buffer.byteLength(expected))
    expect(readFileSync(join(ws.path, 'f'), 'utf8')).toBe(expected)
    expect(sent(shown, p.id).filter((f) => f.startsWith('{"t":"i"')).length).toBeGreaterThan(3)
    const refused = shown.frames.filter((f) => f.direction !== 'sent' && f.url.includes(`/panes/${p.id}/terminal`))
    expect(refused.map((f) => f.payload).filter((f) => f.startsWith('{"t":"e"'))).toEqual([])
  })
})

describe('terminal theme', () => {
  // The colour of the pixel 10 pixels in from the bottom right corner of the pane's terminal.
  async function emptyPixel(page: Page, paneId: string): Promise<string> {
    const host = page.locator(`[data-pane-id="${paneId}"] .terminal-host`)
    const box = (await host.boundingBox())!
    const png = await page.screenshot({ clip: { x: box.x + box.width - 12, y: box.y + box.height - 12, width: 2, height: 2 } })
    const blank = await page.context().newPage()
    const rgb = await blank.evaluate(async (data) => {
      const img = new Image()
      img.src = `data:image/png;base64,${data}`
      await img.decode()
      const c = document.createElement('canvas')
      c.width = img.width
      c.height = img.height
      const ctx = c.getContext('2d')!
      ctx.drawImage(img, 0, 0)
      const [r, g, b] = ctx.getImageData(0, 0, 1, 1).data
      return `#${[r, g, b].map((v) => v!.toString(16).padStart(2, '0')).join('')}`
    }, png.toString('base64'))
    await blank.close()
    return rgb
  }

  it('paints an empty terminal in the panel colour of each theme', async () => {
    const ws = await workspace()
    const p = await newPane(ws)
    const dark = await show({ prefs: { theme: 'dark' } })
    await terminalOf(dark.page, p.id).locator('.xterm').waitFor()
    await expect.poll(() => emptyPixel(dark.page, p.id)).toBe('#141415')
    const light = await show({ prefs: { theme: 'light' } })
    await terminalOf(light.page, p.id).locator('.xterm').waitFor()
    // Keys reach the pane once its terminal holds the focus, which it takes after its first paint.
    await expect
      .poll(() => light.page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')))
      .toBe(true)
    await run(light.page, p.id, 'echo $((6*7))', /^42\s*$/m)
    expect(await emptyPixel(light.page, p.id)).toBe('#ffffff')
    await shot(light.page, 'terminal-shell-light')
  })
})

describe('dead resumable agent', () => {
  it('shows the centred form and opens no socket', async () => {
    const ws = await workspace()
    const agent = await newPane(ws, { kind: 'agent', engine: 'claude', resumeId: 'resume-1' })
    // Every pane is not alive after a server start.
    await s.server.restart()
    const shown = await show()
    const { page } = shown
    await page.locator(`[data-pane-id="${agent.id}"] [data-dead-pane="centred"]`).waitFor()
    await requestBarrier(page)
    expect(socketsOf(shown, agent.id)).toEqual([])
    expect(await page.locator(`[data-pane-id="${agent.id}"] .terminal-host`).count()).toBe(0)
  })
})
