import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { useStore } from '../../store'
import { fakeApi, settle, type FakeApi } from '../../test/fakeApi'
import type { GitFile, GitStatus } from '../../types'
import { workspace } from '../../test/records'
import { SidePanel } from '../SidePanel'
import { BranchSwitcher } from './BranchSwitcher'
import { ChangesTab } from './ChangesTab'
import { DiffView } from './DiffView'
import { loadSideViews } from '../../test/views'

beforeAll(loadSideViews)

let f: FakeApi
const st = () => useStore.getState()

beforeEach(() => {
  f = fakeApi()
})

const DIFF = '@@ -1 +1 @@\n-a\n+b\n'

// A promise with its resolve and reject at hand.
function pending<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: Error) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const bumpGitTick = async () => {
  await act(async () => {
    useStore.setState((s) => ({ gitTick: s.gitTick + 1 }))
    await settle()
  })
}

describe('diff view', () => {
  it('keeps the drawn table for an answer of the same text, and the last diff while reloading', async () => {
    f.gitDiff.mockResolvedValue(DIFF)
    render(<DiffView workspaceId="w1" path="a.ts" staged={false} />)
    await act(settle)
    const table = screen.getByTestId('diff-table')
    const cell = table.querySelector('tr[data-kind="add"]')
    await bumpGitTick()
    expect(f.gitDiff).toHaveBeenCalledTimes(2)
    expect(screen.getByTestId('diff-table').querySelector('tr[data-kind="add"]')).toBe(cell)

    const next = pending<string>()
    f.gitDiff.mockReturnValueOnce(next.promise)
    await bumpGitTick()
    expect(screen.getByTestId('diff-table')).toBe(table)
    await act(async () => {
      next.resolve('@@ -1 +1 @@\n-a\n+c\n')
      await settle()
    })
    expect(screen.getByTestId('diff-table').textContent).toContain('+c')
    expect(screen.getByTestId('diff-counts').textContent).toBe('+1 −1')
  })

  it('keeps a failure until shown anew, and drops an answer of an older request', async () => {
    const older = pending<string>()
    f.gitDiff.mockReturnValueOnce(older.promise).mockRejectedValueOnce(new Error('Cannot produce diff')).mockResolvedValue(DIFF)
    const view = render(<DiffView workspaceId="w1" path="a.ts" staged={false} />)
    view.rerender(<DiffView workspaceId="w1" path="b.ts" staged={false} />)
    await act(settle)
    await act(async () => {
      older.resolve('@@ -1 +1 @@\n+old\n')
      await settle()
    })
    expect(screen.getByText('Cannot produce diff')).toBeTruthy()
    await bumpGitTick()
    expect(screen.getByText('Cannot produce diff')).toBeTruthy()
    expect(screen.queryByTestId('diff-table')).toBeNull()
    cleanup()
    render(<DiffView workspaceId="w1" path="b.ts" staged={false} />)
    await act(settle)
    expect(screen.getByTestId('diff-table').textContent).toContain('+b')
  })

  it('shows "No textual changes." for an empty answer and counts 0', async () => {
    f.gitDiff.mockResolvedValue('')
    render(<DiffView workspaceId="w1" path="a.ts" staged />)
    await act(settle)
    expect(screen.getByText('No textual changes.')).toBeTruthy()
    expect(screen.getByTestId('diff-counts').textContent).toBe('+0 −0')
    expect(screen.getByText('Staged')).toBeTruthy()
  })
})

describe('branch switcher', () => {
  const open = async () => {
    fireEvent.click(screen.getByTitle('Switch branch'))
    await act(settle)
  }
  const field = () => screen.getByLabelText('Find or create a branch') as HTMLInputElement

  it('drops a listing that arrives after closing, and asks afresh on each opening', async () => {
    const late = pending<never>()
    f.gitBranches.mockReturnValueOnce(late.promise).mockResolvedValue([{ name: 'main', current: true }])
    render(<BranchSwitcher workspaceId="w1" branch="main" onSwitched={() => {}} />)
    await open()
    expect(screen.getByText('Loading branches…')).toBeTruthy()
    await open()
    await act(async () => {
      late.resolve([{ name: 'stale', current: false }] as never)
      await settle()
    })
    await open()
    expect(f.gitBranches).toHaveBeenCalledTimes(2)
    expect(screen.queryByText('stale')).toBeNull()
    expect(screen.getByText('main', { selector: 'button[data-branch] span' })).toBeTruthy()
  })

  it('offers Create after a failed listing, creates only what can be created, and keeps the query after a refusal', async () => {
    f.gitBranches.mockRejectedValue(new Error('not a git repository'))
    f.gitCheckout.mockRejectedValue(new Error("fatal: a branch named 'x' already exists"))
    const onSwitched = vi.fn()
    render(<BranchSwitcher workspaceId="w1" branch={undefined} onSwitched={onSwitched} />)
    expect(screen.getByTitle('Switch branch').textContent).toBe('detached')
    await open()
    expect(screen.queryByText('Loading branches…')).toBeNull()
    expect(document.activeElement).toBe(field())
    fireEvent.change(field(), { target: { value: 'bad~name' } })
    fireEvent.keyDown(field(), { key: 'Enter' })
    expect(f.gitCheckout).not.toHaveBeenCalled()
    fireEvent.change(field(), { target: { value: ' x ' } })
    expect(screen.getByLabelText('Create x')).toBeTruthy()
    fireEvent.keyDown(field(), { key: 'Enter' })
    await act(settle)
    expect(f.gitCheckout).toHaveBeenCalledWith('w1', 'x', true)
    expect(st().toastMsg).toMatchObject({ text: "fatal: a branch named 'x' already exists", tone: 'error' })
    expect(field().value).toBe(' x ')
    expect(onSwitched).not.toHaveBeenCalled()
  })

  it('switches on a click, closes, toasts and runs the completion', async () => {
    f.gitBranches.mockResolvedValue([
      { name: 'main', current: true },
      { name: 'feat', current: false, updatedAt: new Date().toISOString() },
      { name: 'agent', current: false, worktree: '/tmp/wt' },
    ])
    f.gitCheckout.mockResolvedValue(undefined)
    const onSwitched = vi.fn()
    render(<BranchSwitcher workspaceId="w1" branch="main" onSwitched={onSwitched} />)
    await open()
    const row = (name: string) => document.querySelector(`button[data-branch="${name}"]`) as HTMLButtonElement
    expect(row('main').disabled).toBe(true)
    expect(row('agent').disabled).toBe(true)
    expect(row('agent').title).toBe('Checked out in /tmp/wt')
    expect(row('feat').textContent).toBe('featnow')
    fireEvent.change(field(), { target: { value: 'a b' } })
    fireEvent.keyDown(field(), { key: 'Enter' })
    expect(f.gitCheckout).not.toHaveBeenCalled()
    fireEvent.change(field(), { target: { value: 'feat' } })
    expect(document.querySelector('button[aria-label^="Create"]')).toBeNull()
    fireEvent.click(row('feat'))
    await act(settle)
    expect(f.gitCheckout).toHaveBeenCalledWith('w1', 'feat', false)
    expect(st().toastMsg).toMatchObject({ text: 'Switched to feat', tone: 'info' })
    expect(onSwitched).toHaveBeenCalledTimes(1)
    expect(screen.queryByLabelText('Find or create a branch')).toBeNull()
  })

  const keyList = [
    { name: 'main', current: true },
    { name: 'feat', current: false },
    { name: 'agent', current: false, worktree: '/tmp/wt' },
    { name: 'fix', current: false },
  ]
  it.each<[string, string, string[], [string, boolean] | null]>([
    ['an exact name', 'feat', [], ['feat', false]],
    ['nothing from an empty query', '', [], null],
    ['nothing from a query that names no branch and cannot be created', 'f~', [], null],
    ['nothing from the name of the current branch', 'main', [], null],
    ['the first choosable row on Down', '', ['ArrowDown'], ['feat', false]],
    ['Down past the current and worktree rows', '', ['ArrowDown', 'ArrowDown'], ['fix', false]],
    ['the last row on Up', '', ['ArrowUp'], ['fix', false]],
    ['Down round from the last row', '', ['ArrowDown', 'ArrowDown', 'ArrowDown'], ['feat', false]],
    ['the Create row of a creatable query', 'fe', [], ['fe', true]],
    ['a branch below the Create row', 'fe', ['ArrowDown'], ['feat', false]],
  ])('Enter takes %s', async (_name, text, keys, taken) => {
    f.gitBranches.mockResolvedValue(keyList)
    f.gitCheckout.mockResolvedValue(undefined)
    render(<BranchSwitcher workspaceId="w1" branch="main" onSwitched={() => {}} />)
    await open()
    if (text) fireEvent.change(field(), { target: { value: text } })
    const lit = () => [...document.querySelectorAll('[data-highlighted="true"]')].map((e) => e.textContent)
    if (taken === null) expect(lit()).toEqual([])
    for (const key of keys) fireEvent.keyDown(field(), { key })
    fireEvent.keyDown(field(), { key: 'Enter' })
    await act(settle)
    expect(f.gitCheckout.mock.calls).toEqual(taken === null ? [] : [['w1', ...taken]])
  })

  it('highlights the row under the pointer, and Enter takes it', async () => {
    f.gitBranches.mockResolvedValue(keyList)
    f.gitCheckout.mockResolvedValue(undefined)
    render(<BranchSwitcher workspaceId="w1" branch="main" onSwitched={() => {}} />)
    await open()
    const fix = document.querySelector('button[data-branch="fix"]') as HTMLButtonElement
    fireEvent.mouseMove(fix)
    expect(fix.dataset.highlighted).toBe('true')
    fireEvent.keyDown(field(), { key: 'Enter' })
    await act(settle)
    expect(f.gitCheckout.mock.calls).toEqual([['w1', 'fix', false]])
  })
})

describe('changes tab', () => {
  const file = (path: string, staged: boolean, status: GitFile['status'] = 'M'): GitFile => ({ path, status, staged, added: 2, removed: 1 })
  const status = (...files: GitFile[]): GitStatus => ({ isRepo: true, branch: 'main', ahead: 0, behind: 0, files })
  const box = () => screen.getByLabelText('Commit message') as HTMLTextAreaElement

  it('commits only with a message on Ctrl or Command + Enter, clears the box and refreshes', async () => {
    f.gitStatus.mockResolvedValue(status(file('src/a.ts', true), file('b.ts', false, 'D')))
    f.gitCommit.mockResolvedValue(undefined)
    render(<ChangesTab workspaceId="w1" />)
    await act(settle)
    expect(screen.getByText('a.ts')).toBeTruthy()
    expect(screen.getByText('src')).toBeTruthy()
    expect(screen.getByText('b.ts').className).toContain('line-through')
    fireEvent.change(box(), { target: { value: '   ' } })
    fireEvent.keyDown(box(), { key: 'Enter', ctrlKey: true })
    fireEvent.change(box(), { target: { value: ' Fix it ' } })
    expect(fireEvent.keyDown(box(), { key: 'Enter' })).toBe(true)
    expect(f.gitCommit).not.toHaveBeenCalled()
    expect(fireEvent.keyDown(box(), { key: 'Enter', metaKey: true })).toBe(false)
    await act(settle)
    expect(f.gitCommit).toHaveBeenCalledWith('w1', 'Fix it')
    expect(box().value).toBe('')
    expect(st().toastMsg?.text).toBe('Committed')
    expect(f.gitStatus).toHaveBeenCalledTimes(2)
  })

  it('puts the drafted message over the whole text, and toasts a refusal', async () => {
    f.gitStatus.mockResolvedValue(status(file('a.ts', true)))
    f.gitSuggestMessage.mockResolvedValueOnce('Drafted\n\nBody.').mockRejectedValueOnce(new Error('Stage some changes first.'))
    render(<ChangesTab workspaceId="w1" />)
    await act(settle)
    const star = screen.getByLabelText('Write the message for me') as HTMLButtonElement
    expect(star.title).toBe('Write the message for me')
    fireEvent.change(box(), { target: { value: 'earlier text' } })
    fireEvent.click(star)
    expect(star.disabled).toBe(true)
    await act(settle)
    expect(box().value).toBe('Drafted\n\nBody.')
    expect(star.disabled).toBe(false)
    fireEvent.click(star)
    await act(settle)
    expect(box().value).toBe('Drafted\n\nBody.')
    expect(st().toastMsg).toMatchObject({ text: 'Stage some changes first.', tone: 'error' })
  })

  it('toasts a failed action and refreshes anyway; row actions do not open the diff', async () => {
    f.gitStatus.mockResolvedValue(status(file('a.ts', false)))
    f.gitStage.mockRejectedValue(new Error('Git: fatal: nope'))
    render(<ChangesTab workspaceId="w1" />)
    await act(settle)
    expect(screen.getByText('+2').className).toContain('text-ok')
    expect(screen.getByText('−1').className).toContain('text-bad')
    fireEvent.click(screen.getByTitle('Stage'))
    await act(settle)
    expect(f.gitStage).toHaveBeenCalledWith('w1', ['a.ts'])
    expect(st().toastMsg).toMatchObject({ text: 'Git: fatal: nope', tone: 'error' })
    expect(f.gitStatus).toHaveBeenCalledTimes(2)
    expect(st().openDiff).toBeUndefined()
    fireEvent.click(screen.getByTitle('Discard'))
    expect(st().dialog).toMatchObject({ kind: 'confirm', title: 'Discard changes to a.ts?', action: 'Discard', danger: true })
    expect(st().openDiff).toBeUndefined()
    fireEvent.click(screen.getByText('a.ts'))
    expect(st().openDiff).toEqual({ workspaceId: 'w1', path: 'a.ts', staged: false })
  })

  it('replaces everything by a status failure, and says when the folder is no repository', async () => {
    f.gitStatus.mockRejectedValueOnce(new Error('File not found')).mockResolvedValue({ isRepo: false, ahead: 0, behind: 0, files: [] })
    render(<ChangesTab workspaceId="w1" />)
    expect(screen.getByText('Reading git status…')).toBeTruthy()
    await act(settle)
    expect(screen.getByText('File not found')).toBeTruthy()
    await bumpGitTick()
    expect(screen.getByText('This folder is not a git repository.')).toBeTruthy()
  })

  it('keeps the commit text while a diff is shown, and drops it when the tab is left; the diff stays open', async () => {
    useStore.setState({ workspaces: [workspace('w1')], activeWorkspaceId: 'w1', sideOpen: true, sideTab: 'changes' })
    f.gitStatus.mockResolvedValue(status(file('a.ts', false)))
    f.gitDiff.mockResolvedValue(DIFF)
    render(<SidePanel />)
    await act(settle)
    fireEvent.change(box(), { target: { value: 'kept' } })
    fireEvent.click(screen.getByText('a.ts'))
    await act(settle)
    expect(screen.getByTestId('diff-table')).toBeTruthy()
    fireEvent.click(screen.getByLabelText('Back to changes'))
    expect(box().value).toBe('kept')
    fireEvent.click(screen.getByText('a.ts'))
    act(() => st().setPrefs({ sideTab: 'notes' }))
    act(() => st().setPrefs({ sideTab: 'changes' }))
    await act(settle)
    expect(st().openDiff).toEqual({ workspaceId: 'w1', path: 'a.ts', staged: false })
    fireEvent.click(screen.getByLabelText('Back to changes'))
    await act(settle)
    expect(box().value).toBe('')
  })
})
