import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { deflateSync } from 'node:zlib'
import { describe, expect, it } from 'vitest'
import type { Page, Route } from 'playwright-core'
import { API, api, cspViolations, git, press, recordRequests, requestBarrier, shot, sidePanelPage, suite, writeFiles } from './harness'
import type { Workspace } from '../src/types'

// The Files tab against the server: the tree, search, the image viewer, the editor's save flow,
// the stale banner, files without text, and the question before unsaved edits are dropped.

const s = suite()

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(bytes: Buffer): number {
  let c = 0xffffffff
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff]! ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type: string, data: Buffer): Buffer {
  const head = Buffer.alloc(8)
  head.writeUInt32BE(data.length, 0)
  head.write(type, 4, 'ascii')
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0)
  return Buffer.concat([head, data, crc])
}

// A grey PNG of width × height pixels padded with a text chunk to exactly `size` bytes.
function png(width: number, height: number, size: number): Buffer {
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr.set([8, 0, 0, 0, 0], 8)
  const rows = Buffer.alloc((width + 1) * height, 0x80)
  for (let y = 0; y < height; y++) rows[y * (width + 1)] = 0
  const parts = [Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]
  const used = parts.reduce((n, p) => n + p.length, 0) + 12
  const text = chunk('tEXt', Buffer.from(`Comment\0${'x'.repeat(size - used - 8)}`))
  return Buffer.concat([...parts.slice(0, 3), text, parts[3]!])
}

const MAIN_TS = 'export const main = 1\n'

// A repository of src/main.ts, README.md, logo.png, .gitignore with dist/ and the ignored
// dist/out.js, committed; then the untracked new.txt. Each test gets its own.
async function fixture(name: string): Promise<{ workspace: Workspace; repo: string }> {
  const repo = join(s.server.home, 'projects', name)
  writeFiles(repo, { 'src/main.ts': MAIN_TS, 'README.md': `# ${name}\n\nThe fixture.\n`, '.gitignore': 'dist/\n', 'dist/out.js': 'x\n' })
  writeFileSync(join(repo, 'logo.png'), png(64, 32, 2048))
  git(repo, 'init', '-q', '-b', 'main')
  git(repo, 'add', '-A')
  git(repo, 'commit', '-q', '-m', 'Fixture')
  writeFiles(repo, { 'new.txt': 'new\n' })
  return { workspace: await api.createWorkspace({ name, path: repo }), repo }
}

// A page on the Files tab of `workspaces[0]`, the only workspaces the start-up lists.
const filesTab = (workspaces: Workspace[], prefs: Record<string, unknown> = {}) => sidePanelPage(s, workspaces, 'files', prefs)

const side = (page: Page) => page.getByRole('complementary', { name: 'Side panel' })
const row = (page: Page, path: string) => side(page).locator(`button[data-path="${path}"]`)
const rowPaths = (page: Page) => side(page).locator('button[data-path]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-path')))
// The text of the drawn lines of the editor.
const editorText = async (page: Page) => (await side(page).locator('.cm-line').allTextContents()).join('\n')
const dot = (page: Page) => side(page).getByTestId('unsaved-dot')
const saveButton = (page: Page) => side(page).getByRole('button', { name: 'Save', exact: true })
const toast = (page: Page) => page.getByRole('status')
const dialog = (page: Page) => page.getByRole('alertdialog')

async function openMain(page: Page): Promise<void> {
  await row(page, 'src').click()
  await row(page, 'src/main.ts').click()
  await side(page).locator('.cm-content').waitFor()
}

async function typeAtStart(page: Page, text: string): Promise<void> {
  await side(page).locator('.cm-content').click()
  await page.keyboard.press('Control+Home')
  await page.keyboard.type(text)
}

// Counts the PUTs of files the page sends.
function countPuts(page: Page): () => number {
  let n = 0
  page.on('request', (r) => {
    if (r.method() === 'PUT' && new URL(r.url()).pathname.endsWith('/file')) n++
  })
  return () => n
}

describe('tree', () => {
  it('lists folders first, dims ignored entries, marks untracked files, opens folders and files, and follows the disk', async () => {
    const { workspace, repo } = await fixture('tree')
    const page = await filesTab([workspace])
    await row(page, 'src').waitFor()
    expect(await rowPaths(page)).toEqual(['dist', 'src', '.gitignore', 'logo.png', 'new.txt', 'README.md'].sort(byServer))
    expect(await row(page, 'dist').evaluate((e) => getComputedStyle(e).opacity)).toBe('0.5')
    const letter = row(page, 'new.txt').locator('[data-git]')
    expect(await letter.textContent()).toBe('U')
    expect(await letter.evaluate((e) => getComputedStyle(e).color)).toBe(await cssColour(page, '--ok'))
    expect(await side(page).getByPlaceholder('Find in tree').count()).toBe(1)
    await row(page, 'src').click()
    await row(page, 'src/main.ts').waitFor()
    writeFiles(repo, { 'src/extra.ts': 'export {}\n' })
    await row(page, 'src/extra.ts').waitFor()
    await row(page, 'src/main.ts').click()
    expect(await side(page).getByTitle('src/main.ts', { exact: true }).textContent()).toBe('src/main.ts')
    await side(page).locator('.cm-content').waitFor()
    expect(await editorText(page)).toBe(MAIN_TS)
  })

  it('finds by name, returns to the tree as it was, and strips a workspace name holding "/"', async () => {
    const { workspace } = await fixture('search')
    const page = await filesTab([workspace])
    await row(page, 'src').click()
    await row(page, 'src/main.ts').waitFor()
    const find = side(page).getByRole('textbox')
    expect(await find.getAttribute('placeholder')).toBe('Find in search')
    await find.fill('main')
    const results = side(page).getByTestId('file-list').getByRole('button')
    await expect.poll(() => results.allTextContents()).toEqual(['src/main.ts'])
    await find.fill('')
    expect(await row(page, 'src/main.ts').count()).toBe(1)
    const renamed = await fetch(`${API}/workspaces/${workspace.id}`, {
      method: 'PATCH',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'a/b' }),
    })
    expect(renamed.status).toBe(200)
    await side(page).getByPlaceholder('Find in a/b').waitFor()
    await find.fill('main')
    await expect.poll(() => results.allTextContents()).toEqual(['src/main.ts'])
    await results.first().click()
    // The file view's code loads with its first use.
    await expect.poll(() => side(page).getByTitle('src/main.ts', { exact: true }).count()).toBe(1)
    await side(page).locator('.cm-content').waitFor()
  })
})

// The server's order: folders first, then files, each by name.
function byServer(a: string, b: string): number {
  const dirs = new Set(['dist', 'src'])
  if (dirs.has(a) !== dirs.has(b)) return dirs.has(a) ? -1 : 1
  return a < b ? -1 : a > b ? 1 : 0
}

async function cssColour(page: Page, token: string): Promise<string> {
  return page.evaluate((t) => {
    const probe = document.createElement('span')
    probe.style.color = `var(${t})`
    document.body.append(probe)
    const colour = getComputedStyle(probe).color
    probe.remove()
    return colour
  }, token)
}

describe('image viewer', () => {
  it('shows size and dimensions of a blob: picture without a policy violation, and goes back', async () => {
    const { workspace } = await fixture('image')
    const page = await filesTab([workspace])
    await row(page, 'logo.png').click()
    await expect.poll(() => side(page).getByTestId('image-info').textContent()).toBe('64×32 · 2.0 KB')
    expect(await side(page).getByRole('img', { name: 'logo.png' }).getAttribute('src')).toMatch(/^blob:/)
    expect(await cspViolations(page)).toEqual([])
    await side(page).getByRole('button', { name: 'Back to files' }).click()
    await row(page, 'logo.png').waitFor()
  })
})

describe('editor', () => {
  it('saves with Ctrl+S, then sends nothing for a clean text, and keeps text typed while a save runs', async () => {
    const { workspace, repo } = await fixture('save')
    const page = await filesTab([workspace])
    const puts = countPuts(page)
    await openMain(page)
    expect(await saveButton(page).isDisabled()).toBe(true)
    expect(await saveButton(page).getAttribute('title')).toBe('Save (Ctrl+S)')
    await typeAtStart(page, '// x')
    expect(await dot(page).getAttribute('title')).toBe('Unsaved')
    expect(await saveButton(page).isDisabled()).toBe(false)
    await page.keyboard.press('Control+KeyS')
    await expect.poll(() => toast(page).textContent()).toBe('Saved main.ts')
    expect(readFileSync(join(repo, 'src/main.ts'), 'utf8').startsWith('// x')).toBe(true)
    await dot(page).waitFor({ state: 'detached' })
    await page.keyboard.press('Control+KeyS')
    await requestBarrier(page)
    expect(puts()).toBe(1)

    let release!: () => void
    const held = new Promise<void>((r) => (release = r))
    await page.route(`${API}/workspaces/*/file`, async (route: Route) => {
      if (route.request().method() !== 'PUT') return route.fallback()
      await held
      await route.continue()
    })
    await page.keyboard.type(' y')
    await page.keyboard.press('Control+KeyS')
    await expect.poll(puts).toBe(2)
    await page.keyboard.type('z')
    // The answer of the save shows a toast of its own, in the same change as the file it took.
    await page.locator('[role="status"]').evaluateAll((els) => els.forEach((e) => e.setAttribute('data-old', '')))
    release()
    await expect.poll(() => readFileSync(join(repo, 'src/main.ts'), 'utf8').startsWith('// x y')).toBe(true)
    await page.locator('[role="status"]:not([data-old])', { hasText: 'Saved main.ts' }).waitFor()
    expect(await editorText(page)).toMatch(/^\/\/ x yz/)
    expect(await dot(page).count()).toBe(1)
    expect(await saveButton(page).isDisabled()).toBe(false)
  })

  it('shows the stale banner when the disk changed, keeps the disk, and Reload shows it', async () => {
    const { workspace, repo } = await fixture('stale')
    const page = await filesTab([workspace])
    await openMain(page)
    await typeAtStart(page, 'mine ')
    writeFileSync(join(repo, 'src/main.ts'), 'external')
    await saveButton(page).click()
    await side(page).getByText('This file changed on disk, probably by an agent.').waitFor()
    expect(readFileSync(join(repo, 'src/main.ts'), 'utf8')).toBe('external')
    expect(await editorText(page)).toMatch(/^mine /)
    await shot(side(page), 'files-stale-dark')
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    await shot(side(page), 'files-stale-light')
    await side(page).getByRole('button', { name: 'Reload' }).click()
    await expect.poll(() => editorText(page)).toBe('external')
    expect(await side(page).getByText('This file changed on disk, probably by an agent.').count()).toBe(0)
    expect(await dot(page).count()).toBe(0)
  })

  it('opens markdown in the preview, remembers choosing the editor', async () => {
    const { workspace } = await fixture('markdown')
    const page = await filesTab([workspace])
    await row(page, 'README.md').click()
    await side(page).getByTestId('markdown-preview').waitFor()
    await side(page).getByRole('button', { name: 'Edit the text' }).click()
    expect(await page.evaluate(() => localStorage.getItem('vantrel.files.markdownPreview'))).toBe('0')
    await side(page).getByRole('button', { name: 'Back to files' }).click()
    await row(page, 'README.md').click()
    await side(page).locator('.cm-content').waitFor()
    expect(await side(page).getByRole('button', { name: 'Show the preview' }).count()).toBe(1)
  })

  it('shows the read-only beginning of a large text and cards for files without text', async () => {
    const { workspace, repo } = await fixture('notext')
    const line = 'const a = 1 // a line of text to fill the file\n'
    writeFileSync(join(repo, 'big.ts'), line.repeat(Math.ceil((3 * 1024 * 1024) / line.length)).slice(0, 3 * 1024 * 1024))
    writeFileSync(join(repo, 'archive.tar.gz'), Buffer.from([0x1f, 0x8b, 0, 0, 1, 2, 3]))
    writeFileSync(join(repo, 'oneline.txt'), 'x'.repeat(3 * 1024 * 1024))
    const page = await filesTab([workspace])
    const puts = countPuts(page)
    await row(page, 'big.ts').click()
    await side(page).getByText('Showing the beginning of this file, to read only. At 3.0 MB it is too large to edit here.').waitFor()
    expect(await saveButton(page).count()).toBe(0)
    expect(await side(page).locator('.cm-content').getAttribute('contenteditable')).toBe('false')
    await side(page).locator('.cm-content').click()
    await page.keyboard.press('Control+KeyS')
    await page.keyboard.press('Control+Shift+KeyS')
    await requestBarrier(page)
    expect(puts()).toBe(0)
    await side(page).getByRole('button', { name: 'Back to files' }).click()

    await row(page, 'archive.tar.gz').click()
    await side(page).getByText('Archive · 7 B').waitFor()
    await side(page).getByText('Vantrel shows text and images. Open this file from the file manager with the app it belongs to.').waitFor()
    expect(await side(page).locator('.cm-editor').count()).toBe(0)
    await shot(side(page), 'files-notext-dark')
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    await shot(side(page), 'files-notext-light')
    await side(page).getByRole('button', { name: 'Back to files' }).click()

    await row(page, 'oneline.txt').click()
    await side(page).getByText('Binary file · 3.0 MB').waitFor()
  })
})

describe('unsaved edits', () => {
  it('asks once before a Command menu workspace row leaves them, then shows that workspace in Code mode', async () => {
    const a = await fixture('palette-a')
    const b = await fixture('palette-b')
    // Code mode would show palette-a; Thread mode drafts a thread in palette-b, whose file is edited.
    const page = await filesTab([a.workspace, b.workspace], { mode: 'thread' })
    await page.locator(`[data-workspace-row="${b.workspace.id}"] > div`).first().click()
    await page.locator(`[data-workspace-row="${b.workspace.id}"] [data-new-thread-row]`).waitFor()
    await openMain(page)
    await typeAtStart(page, 'edit ')
    await press(page, '⌘K')
    const menu = page.getByRole('dialog', { name: 'Command menu' })
    await menu.getByPlaceholder('Open a pane, jump to an agent, run an action').fill('palette-a')
    await page.keyboard.press('Enter')
    await dialog(page).getByText('Discard unsaved changes?').waitFor()
    // Every question the page puts, counted as it appears.
    await page.evaluate(() => {
      const w = window as unknown as { questions: number }
      w.questions = 1
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n instanceof Element && (n.matches('[role="alertdialog"]') || n.querySelector('[role="alertdialog"]'))) w.questions++
      }).observe(document.body, { childList: true, subtree: true })
    })
    await dialog(page).getByRole('button', { name: /^Discard/ }).click()
    await dialog(page).waitFor({ state: 'detached' })
    await page.locator('[data-slot="code"]').waitFor()
    await page.locator(`[data-workspace-row="${a.workspace.id}"] [data-current]`).waitFor()
    expect(await page.evaluate(() => (window as unknown as { questions: number }).questions)).toBe(1)
    expect(await dialog(page).count()).toBe(0)
  })

  it('asks before Back, the Changes tab, Hide panel and Meta+J drop them; Cancel keeps them; a clean editor asks nothing', async () => {
    const { workspace, repo } = await fixture('guard')
    const page = await filesTab([workspace])
    await openMain(page)
    await typeAtStart(page, 'edit ')
    const leaveBy = [
      () => side(page).getByRole('button', { name: 'Back to files' }).click(),
      () => side(page).getByRole('button', { name: 'Changes', exact: true }).click(),
      () => side(page).getByRole('button', { name: /^Hide panel/ }).click(),
      () => page.keyboard.press('Meta+KeyJ'),
      () => press(page, '⌘J'),
    ]
    for (const leave of leaveBy) {
      await leave()
      await dialog(page).getByText('Discard unsaved changes?').waitFor()
      expect(await dialog(page).getByText('Your edits to src/main.ts have not been saved.').count()).toBe(1)
      await dialog(page).getByRole('button', { name: 'Cancel' }).click()
      await dialog(page).waitFor({ state: 'detached' })
      expect(await editorText(page)).toMatch(/^edit export/)
    }
    await side(page).getByRole('button', { name: 'Back to files' }).click()
    await dialog(page).getByRole('button', { name: /^Discard/ }).click()
    await row(page, 'src/main.ts').waitFor()
    expect(readFileSync(join(repo, 'src/main.ts'), 'utf8')).toBe(MAIN_TS)

    await row(page, 'src/main.ts').click()
    await side(page).locator('.cm-content').waitFor()
    await side(page).getByRole('button', { name: 'Changes', exact: true }).click()
    expect(await dialog(page).count()).toBe(0)
  })
})

// Filler paragraphs, so that the preview scrolls.
const filler = (n: number) => Array.from({ length: n }, (_, i) => `Paragraph ${i} with *emphasis*, **strength** and \`code\`.`).join('\n\n')

const TSX_CODE = 'export const App = () => <div className="x">{1}</div>'

const GUIDE = `# Guide

[jump](#setup) · [g](docs/guide.md#install) · [esc](../../x.md) · [js](javascript:alert(1)) · [w](https://example.com/)

<p><img src="logo.png" alt="Logo"> Caption</p><script>window.__x=1</script>

${filler(30)}

## Setup

| Centre | Right | Left |
|:-:|--:|---|
| a | b | c |

- [x] done
- [ ] to do

\`\`\`tsx
${TSX_CODE}
\`\`\`

![remote](https://example.com/a.png)

<img src="nope.png" onerror="window.__y=1">

## Setup

${filler(40)}
`

// The fixture with guide.md at its root and docs/guide.md, on the Files tab.
async function guidePage(name: string, prefs: Record<string, unknown> = {}): Promise<{ page: Page; requests: string[] }> {
  const { workspace, repo } = await fixture(name)
  writeFiles(repo, { 'guide.md': GUIDE, 'docs/guide.md': '# Docs guide\n\n## Install\n' })
  const page = await filesTab([workspace], prefs)
  const requests = recordRequests(page)
  await row(page, 'guide.md').click()
  await md(page).locator('h1').waitFor()
  return { page, requests }
}

const md = (page: Page) => side(page).locator('article.md-view')

describe('markdown preview', () => {
  it('renders the guide without running or fetching anything it holds', async () => {
    const { page, requests } = await guidePage('md-render')
    expect(await md(page).locator('h2[data-anchor="setup"]').count()).toBe(1)
    expect(await md(page).locator('h2[data-anchor="setup-1"]').count()).toBe(1)
    const picture = md(page).locator('p', { has: page.locator('img') }).first()
    await expect.poll(() => picture.locator('img').getAttribute('src')).toMatch(/^blob:/)
    expect(await picture.evaluate((p) => [p.firstElementChild?.tagName, p.textContent])).toEqual(['IMG', ' Caption'])
    expect(await md(page).locator('script, [onerror]').count()).toBe(0)
    expect(await page.evaluate(() => [typeof (window as unknown as Record<string, unknown>).__x, typeof (window as unknown as Record<string, unknown>).__y])).toEqual(['undefined', 'undefined'])
    const align = await md(page).locator('th').evaluateAll((cells) => cells.map((c) => getComputedStyle(c).textAlign))
    expect(align).toEqual(['center', 'right', 'left'])
    expect(await md(page).locator('li.md-task span.md-check[aria-label="Done"]').count()).toBe(1)
    for (const name of ['esc', 'js']) expect(await md(page).getByRole('link', { name, exact: true }).count()).toBe(0)
    expect(await md(page).locator('p').first().textContent()).toBe('jump · g · esc · js · w')
    const remote = md(page).locator('span.md-image', { hasText: 'remote' })
    expect(await remote.getByRole('link', { name: 'remote', exact: true }).count()).toBe(1)
    expect(await md(page).locator('span.md-image', { hasText: 'nope.png' }).count()).toBe(1)
    const hosts = new Set(requests.map((u) => new URL(u).host))
    expect([...hosts].filter((h) => h !== 'vantrel.localhost' && !h.startsWith('127.0.0.1'))).toEqual([])
    expect(await cspViolations(page)).toEqual([])
  })

  it('opens web links through the server, workspace links through the guard, and jumps to headings', async () => {
    const { page } = await guidePage('md-links')
    const opened: unknown[] = []
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/browser/open')) opened.push(r.postDataJSON())
    })
    await md(page).getByRole('link', { name: 'w', exact: true }).click()
    await expect.poll(() => opened).toEqual([{ url: 'https://example.com/' }])
    expect(page.url()).toMatch(/^http:\/\/vantrel\.localhost/)

    const box = side(page).getByTestId('markdown-preview')
    await md(page).getByRole('link', { name: 'jump', exact: true }).click()
    const offset = await box.evaluate((b) => b.querySelector('h2[data-anchor="setup"]')!.getBoundingClientRect().top - b.getBoundingClientRect().top)
    expect(Math.abs(offset)).toBeLessThanOrEqual(20)
    expect(await box.evaluate((b) => b.scrollTop)).toBeGreaterThan(0)

    await side(page).getByRole('button', { name: 'Edit the text' }).click()
    await typeAtStart(page, 'edit ')
    await side(page).getByRole('button', { name: 'Show the preview' }).click()
    await md(page).getByRole('link', { name: 'g', exact: true }).click()
    await dialog(page).getByText('Discard unsaved changes?').waitFor()
    await dialog(page).getByRole('button', { name: 'Cancel' }).click()
    expect(await side(page).getByTitle('guide.md', { exact: true }).count()).toBe(1)
    await md(page).getByRole('link', { name: 'g', exact: true }).click()
    await dialog(page).getByRole('button', { name: /^Discard/ }).click()
    await side(page).getByTitle('docs/guide.md', { exact: true }).waitFor()
    await md(page).locator('h2[data-anchor="install"]').waitFor()
  })

  it('highlights the tsx block and copies its text', async () => {
    const { page } = await guidePage('md-code')
    const block = md(page).locator('.md-code', { has: page.locator('span.tok-keyword') })
    expect(await block.count()).toBe(1)
    const copy = block.getByRole('button', { name: 'Copy' })
    expect(await copy.evaluate((b) => getComputedStyle(b).opacity)).toBe('0')
    await block.hover()
    await expect.poll(() => copy.evaluate((b) => getComputedStyle(b).opacity)).toBe('1')
    await copy.click()
    expect(await block.getByRole('button').textContent()).toBe('Copied')
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(TSX_CODE)
    await expect.poll(() => block.getByRole('button').textContent()).toBe('Copy')
  })

  it.each(['dark', 'light'])('screenshot, %s', async (theme) => {
    const { page } = await guidePage(`md-shot-${theme}`, { theme })
    await expect.poll(() => md(page).locator('img').first().getAttribute('src')).toMatch(/^blob:/)
    await shot(side(page), `markdown-guide-${theme}`)
    await md(page).getByRole('link', { name: 'jump', exact: true }).click()
    await shot(side(page), `markdown-setup-${theme}`)
  })
})

describe('screenshots', () => {
  it.each(['dark', 'light'])('tree and image viewer, %s', async (theme) => {
    const { workspace } = await fixture(`shots-${theme}`)
    const page = await filesTab([workspace], { theme })
    await row(page, 'src').click()
    await row(page, 'src/main.ts').waitFor()
    await shot(side(page), `files-tree-${theme}`)
    await row(page, 'logo.png').click()
    await expect.poll(() => side(page).getByTestId('image-info').textContent()).toBe('64×32 · 2.0 KB')
    await shot(side(page), `files-image-${theme}`)
  })
})
