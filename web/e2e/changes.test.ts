import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { api, git, shot, sidePanelPage, suite, themeOf, writeFiles } from './harness'
import type { Workspace } from '../src/types'

// The Changes tab against the server: the list and its actions, commit, the message button, the
// diff view, discard with its question, publish and pull, and the branch switcher.

const s = suite()

const A_TS = 'export const a = 1\n'

// A repository of a.ts, b.ts and c.ts in one commit, with a bare repository as origin that has
// nothing yet; then a.ts modified and new.txt untracked. Each test gets its own.
async function fixture(name: string, before?: (repo: string) => void): Promise<{ workspace: Workspace; repo: string; origin: string }> {
  const repo = join(s.server.home, 'projects', name)
  const origin = join(s.server.home, 'remotes', `${name}.git`)
  mkdirSync(origin, { recursive: true })
  git(origin, 'init', '-q', '--bare', '-b', 'main')
  writeFiles(repo, { 'a.ts': A_TS, 'b.ts': 'export const b = 2\n', 'c.ts': 'export const c = 3\n' })
  git(repo, 'init', '-q', '-b', 'main')
  git(repo, 'add', '-A')
  git(repo, 'commit', '-q', '-m', 'Fixture')
  git(repo, 'remote', 'add', 'origin', origin)
  before?.(repo)
  writeFiles(repo, { 'a.ts': 'export const a = 2\n', 'new.txt': 'new\n' })
  return { workspace: await api.createWorkspace({ name, path: repo }), repo, origin }
}

const changesTab = (workspaces: Workspace[], prefs: Record<string, unknown> = {}) => sidePanelPage(s, workspaces, 'changes', prefs)

const side = (page: Page) => page.getByRole('complementary', { name: 'Side panel' })
const entry = (page: Page, path: string, staged = false) => side(page).locator(`[data-path="${path}"][data-staged="${staged ? 1 : 0}"]`)
const group = (page: Page, text: string) => side(page).getByText(text, { exact: true })
const button = (page: Page, name: string | RegExp) => side(page).getByRole('button', { name, exact: typeof name === 'string' })
const commitBox = (page: Page) => side(page).getByRole('textbox', { name: 'Commit message' })
const toast = (page: Page) => page.getByRole('status')
const dialog = (page: Page) => page.getByRole('alertdialog')
const head = (repo: string, format = '%s') => git(repo, 'log', '-1', `--format=${format}`).trim()
const trashed = (name: string) => join(s.server.home, '.local/share/Trash/files', name)

async function rowAction(page: Page, path: string, staged: boolean, action: string): Promise<void> {
  const row = entry(page, path, staged)
  await row.hover()
  await row.getByRole('button', { name: action, exact: true }).click()
}

async function expectToast(page: Page, text: string): Promise<void> {
  await expect.poll(() => toast(page).textContent()).toBe(text)
}

describe('list and commit', () => {
  it('lists the changes, stages from a row, and commits with Ctrl+Enter', async () => {
    const { workspace, repo } = await fixture('commit')
    const page = await changesTab([workspace])
    await group(page, 'Changes 2').waitFor()
    expect(await entry(page, 'a.ts').locator('[data-git]').textContent()).toBe('M')
    expect(await entry(page, 'new.txt').locator('[data-git]').textContent()).toBe('U')
    expect(await button(page, 'Publish').count()).toBe(1)
    expect(await button(page, 'Commit').isDisabled()).toBe(true)
    expect(await commitBox(page).getAttribute('placeholder')).toBe('Stage changes, then write a message')

    await rowAction(page, 'a.ts', false, 'Stage')
    await group(page, 'Staged 1').waitFor()
    await group(page, 'Changes 1').waitFor()
    expect(await button(page, 'Commit 1 file').isDisabled()).toBe(true)
    expect(await commitBox(page).getAttribute('placeholder')).toBe('Commit message (Ctrl+Enter to commit)')

    await commitBox(page).fill('msg')
    await commitBox(page).press('Control+Enter')
    await expectToast(page, 'Committed')
    expect(head(repo)).toBe('msg')
    expect(await commitBox(page).inputValue()).toBe('')
    await expect.poll(() => side(page).getByTestId('last-commit').textContent()).toMatch(/^Last commit [0-9a-f]{7} msg · now$/)
    expect(await group(page, 'Staged 1').count()).toBe(0)
  })

  it('writes the drafted message over earlier text', async () => {
    const { workspace } = await fixture('message')
    // A GET of the route answers 405 once the route is served, 404 before.
    const page = await changesTab([workspace])
    const star = side(page).getByRole('button', { name: 'Write the message for me' })
    await entry(page, 'new.txt').waitFor()
    expect(await star.isDisabled()).toBe(true)
    await rowAction(page, 'new.txt', false, 'Stage')
    await entry(page, 'new.txt', true).waitFor()
    await commitBox(page).fill('earlier text')
    await star.click()
    await expect.poll(() => commitBox(page).inputValue()).toBe('Update staged files\n\nApply the staged changes.')
  })
})

describe('diff view', () => {
  it('shows an untracked file as new lines, goes back, and marks a missing final newline', async () => {
    const { workspace, repo } = await fixture('diff')
    writeFiles(repo, { 'tail.txt': 'one\ntwo' })
    const page = await changesTab([workspace])
    await entry(page, 'new.txt').click()
    await expect.poll(() => side(page).getByTestId('diff-counts').textContent()).toBe('+1 −0')
    expect(await side(page).getByText('Unstaged', { exact: true }).count()).toBe(1)
    const first = side(page).locator('tr[data-kind="add"]').first()
    expect(await first.locator('td').allTextContents()).toEqual(['', '1', '+new'])
    await button(page, 'Back to changes').click()
    await group(page, 'Changes 3').waitFor()

    await entry(page, 'tail.txt').click()
    await side(page).locator('tr[data-kind="meta"]', { hasText: 'No newline at end of file' }).waitFor()
    expect(await side(page).getByTestId('diff-counts').textContent()).toBe('+2 −0')
  })
})

describe('discard', () => {
  it('asks first, keeps the file on Cancel, restores it on Discard, and keeps a staged side', async () => {
    const { workspace, repo } = await fixture('discard')
    git(repo, 'add', '-A')
    git(repo, 'commit', '-q', '-m', 'Clean')
    const headB = git(repo, 'show', 'HEAD:b.ts')
    writeFiles(repo, { 'b.ts': 'changed\n' })
    const page = await changesTab([workspace])

    await rowAction(page, 'b.ts', false, 'Discard')
    await dialog(page).getByText('Discard changes to b.ts?').waitFor()
    const body = 'Tracked files go back to their staged content, or to the last commit when nothing is staged. New files are moved to the Trash.'
    expect(await dialog(page).getByText(body, { exact: true }).count()).toBe(1)
    await dialog(page).getByRole('button', { name: 'Cancel' }).focus()
    await page.keyboard.press('Enter')
    await dialog(page).waitFor({ state: 'detached' })
    expect(readFileSync(join(repo, 'b.ts'), 'utf8')).toBe('changed\n')

    await rowAction(page, 'b.ts', false, 'Discard')
    await dialog(page).getByRole('button', { name: /^Discard/ }).click()
    await expect.poll(() => readFileSync(join(repo, 'b.ts'), 'utf8')).toBe(headB)
    await entry(page, 'b.ts').waitFor({ state: 'detached' })

    writeFiles(repo, { 'c.ts': 'staged\n' })
    git(repo, 'add', 'c.ts')
    writeFiles(repo, { 'c.ts': 'staged, then changed\n' })
    await button(page, 'Refresh').click()
    await rowAction(page, 'c.ts', false, 'Discard')
    expect(await dialog(page).getByText(body, { exact: true }).count()).toBe(1)
    await dialog(page).getByRole('button', { name: /^Discard/ }).click()
    await entry(page, 'c.ts', false).waitFor({ state: 'detached' })
    expect(readFileSync(join(repo, 'c.ts'), 'utf8')).toBe('staged\n')
    expect(git(repo, 'diff', '--cached', '--name-only')).toBe('c.ts\n')
    expect(await entry(page, 'c.ts', true).count()).toBe(1)

    writeFiles(repo, { 'u1.txt': 'u1\n', 'u2.txt': 'u2\n' })
    await button(page, 'Refresh').click()
    await group(page, 'Changes 2').waitFor()
    await button(page, 'Discard all').click()
    await dialog(page).getByText('Discard 2 changes?').waitFor()
    await page.keyboard.press('Enter')
    await expect.poll(() => existsSync(join(repo, 'u1.txt')) || existsSync(join(repo, 'u2.txt'))).toBe(false)
    expect(readFileSync(trashed('u1.txt'), 'utf8')).toBe('u1\n')
    expect(readFileSync(trashed('u2.txt'), 'utf8')).toBe('u2\n')
  })
})

describe('push and pull', () => {
  it('publishes the branch, then pulls a commit pushed from elsewhere', async () => {
    const { workspace, repo, origin } = await fixture('network')
    const page = await changesTab([workspace])
    const publish = button(page, 'Publish')
    expect(await publish.getAttribute('title')).toBe('Publish this branch')
    await publish.click()
    await expectToast(page, 'Pushed')
    await publish.waitFor({ state: 'detached' })
    expect(git(origin, 'rev-parse', 'main')).toBe(git(repo, 'rev-parse', 'HEAD'))

    const other = join(s.server.home, 'projects', 'network-other')
    git(s.server.home, 'clone', '-q', origin, other)
    writeFiles(other, { 'remote.txt': 'from elsewhere\n' })
    git(other, 'add', '-A')
    git(other, 'commit', '-q', '-m', 'Remote commit')
    git(other, 'push', '-q')
    git(repo, 'fetch', '-q')
    await button(page, 'Refresh').click()
    const pull = button(page, 'Pull 1')
    await pull.waitFor()
    expect(await pull.getAttribute('title')).toBe('Pull (fast forward only)')
    await pull.click()
    await expectToast(page, 'Up to date')
    expect(git(repo, 'rev-parse', 'HEAD')).toBe(git(other, 'rev-parse', 'HEAD'))
    await pull.waitFor({ state: 'detached' })
  })
})

describe('branch switcher', () => {
  it('creates and switches, refuses bad names, marks worktrees, and keeps the query after a refused switch', async () => {
    const { workspace, repo } = await fixture('branches', (r) => {
      git(r, 'switch', '-q', '-c', 'conflict')
      writeFiles(r, { 'a.ts': 'export const a = 3\n' })
      git(r, 'commit', '-q', '-am', 'Conflicting a.ts')
      git(r, 'switch', '-q', 'main')
    })
    const page = await changesTab([workspace])
    const trigger = side(page).getByRole('button', { name: 'main', exact: true })
    const field = page.getByRole('textbox', { name: 'Find or create a branch' })
    const branchRow = (name: string) => page.locator(`button[data-branch="${name}"]`)
    const checkouts: string[] = []
    page.on('request', (r) => {
      if (r.url().endsWith('/git/checkout')) checkouts.push(r.postData() ?? '')
    })

    await trigger.click()
    await branchRow('main').waitFor()
    expect(await branchRow('main').isDisabled()).toBe(true)
    expect(await branchRow('main').getByLabel('Current branch').count()).toBe(1)
    expect(await branchRow('conflict').isDisabled()).toBe(false)
    expect(await field.evaluate((e) => e === document.activeElement)).toBe(true)

    await field.fill('bad name')
    expect(await page.getByRole('button', { name: /Create/ }).count()).toBe(0)
    await field.press('Enter')
    await field.fill('feat-x')
    await page.getByRole('button', { name: 'Create feat-x' }).waitFor()
    await field.press('Enter')
    await expectToast(page, 'Switched to feat-x')
    await field.waitFor({ state: 'detached' })
    await side(page).getByRole('button', { name: 'feat-x', exact: true }).waitFor()
    expect(git(repo, 'branch', '--show-current').trim()).toBe('feat-x')
    expect(checkouts).toEqual([JSON.stringify({ branch: 'feat-x', create: true })])

    const elsewhere = join(s.server.home, 'projects', 'branches-wt')
    git(repo, 'worktree', 'add', '-q', '-b', 'agent-1', elsewhere)
    await side(page).getByRole('button', { name: 'feat-x', exact: true }).click()
    await branchRow('agent-1').waitFor()
    expect(await branchRow('agent-1').isDisabled()).toBe(true)
    expect(await branchRow('agent-1').textContent()).toContain('worktree')
    expect(await branchRow('agent-1').getAttribute('title')).toBe(`Checked out in ${elsewhere}`)

    await field.fill('conf')
    await branchRow('conflict').click()
    await expect.poll(() => toast(page).textContent()).toMatch(/would be overwritten by checkout/)
    expect(await field.inputValue()).toBe('conf')
    expect(git(repo, 'branch', '--show-current').trim()).toBe('feat-x')
  })
})

describe('screenshots', () => {
  it.each(['dark', 'light'])('list, diff and branch switcher, %s', async (theme) => {
    const { workspace, repo } = await fixture(`shots-${theme}`)
    writeFiles(repo, { 'src/deep/folder/util.ts': 'export const util = () => 1\n' })
    git(repo, 'add', 'src')
    writeFiles(repo, { 'b.ts': 'export const b = 22\nexport const more = true\n' })
    git(repo, 'rm', '-q', 'c.ts')
    const page = await changesTab([workspace], { theme })
    await group(page, 'Staged 2').waitFor()
    expect(await themeOf(page)).toBe(theme)
    const listed = await side(page).locator('[data-path]').evaluateAll((els) => els.map((e) => `${e.getAttribute('data-staged')} ${e.getAttribute('data-path')}`))
    expect(listed.sort()).toEqual(['0 a.ts', '0 b.ts', '0 new.txt', '1 c.ts', '1 src/deep/folder/util.ts'])
    await entry(page, 'b.ts').hover()
    await shot(side(page), `changes-list-${theme}`)
    await entry(page, 'b.ts').click()
    const diff = side(page).getByTestId('diff-table')
    await diff.waitFor()
    expect(await diff.innerText()).toContain('export const b = 22')
    await shot(side(page), `changes-diff-${theme}`)
    await button(page, 'Back to changes').click()
    await side(page).getByRole('button', { name: 'main', exact: true }).click()
    await page.locator('button[data-branch="main"]').waitFor()
    expect(await page.locator('button[data-branch]').evaluateAll((els) => els.map((e) => e.getAttribute('data-branch')))).toContain('main')
    await shot(page, `changes-branches-${theme}`)
  })
})
