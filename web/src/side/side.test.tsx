import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { useStore } from '../store'
import { fakeApi, settle, type FakeApi } from '../test/fakeApi'
import { pane, pasteEntry, thread, workspace } from '../test/records'
import { terminalRegistry } from '../terminal/registry'
import type { GitFile, GitStatus } from '../types'
import { keepStatus, useGitStatus } from './gitStatus'
import { NotesView, NOTE_SAVE_MS } from './notes/NotesView'
import { loadNote, noteKey, targetAgent, textToSend } from './notes/notes'
import { dragWidth, isImagePath, shownWidth, sideContent, sidePanelWorkspace, tabLabelsShown } from './panel'
import { SidePanel } from './SidePanel'
import { loadSideViews } from '../test/views'

beforeAll(loadSideViews)

let f: FakeApi
const st = () => useStore.getState()

beforeEach(() => {
  f = fakeApi()
})
afterEach(() => {
  terminalRegistry.clear()
})

const file = (path: string, staged: boolean): GitFile => ({ path, status: 'M', staged, added: 1, removed: 0 })
const status = (...files: GitFile[]): GitStatus => ({ isRepo: true, branch: 'main', ahead: 0, behind: 0, files })

describe('side panel workspace', () => {
  const threads = [thread('h1', 'wB')]
  it.each([
    ['code mode: the active workspace', { mode: 'code', activeWorkspaceId: 'wA', activeThreadId: 'h1', draftWorkspaceId: 'wC' }, 'wA'],
    ['thread mode: the active thread’s workspace', { mode: 'thread', activeWorkspaceId: 'wA', activeThreadId: 'h1', draftWorkspaceId: 'wC' }, 'wB'],
    ['thread mode without a thread: the draft workspace', { mode: 'thread', activeWorkspaceId: 'wA', draftWorkspaceId: 'wC' }, 'wC'],
    ['thread mode with an unknown thread: the draft workspace', { mode: 'thread', activeThreadId: 'gone', draftWorkspaceId: 'wC' }, 'wC'],
    ['code mode without a workspace: none', { mode: 'code', draftWorkspaceId: 'wC' }, undefined],
  ] as const)('%s', (_name, s, expected) => {
    expect(sidePanelWorkspace({ threads, ...s })).toBe(expected)
  })
})

describe('width', () => {
  it.each([
    [380, 1600, 380],
    [380, 900, 297],
    [760, 1600, 528],
  ])('stored %i in a window of %i is drawn %f', (stored, win, drawn) => {
    expect(shownWidth(stored, win)).toBeCloseTo(drawn)
  })
  it.each([
    [380, 1000, 900, 480],
    [380, 1000, 1200, 300],
    [380, 1000, 500, 760],
    [380, 1000, 1000, 380],
  ])('a drag from %i at x %i to x %i stores %i', (start, x0, x, width) => {
    expect(dragWidth(start, x0, x)).toBe(width)
  })
})

describe('tab labels', () => {
  // Four tabs whose labels add 70, 33, 58 and 41 px; with only the selected label the strip takes 150 px.
  const labels = [70, 33, 58, 41]
  it.each([
    ['all fit', 0, true, 282, [true, true, true, true]],
    ['the last drops first', 0, true, 281, [true, true, true, false]],
    ['then the one before', 0, true, 240, [true, true, false, false]],
    ['the selected one stays', 3, true, 200, [false, false, false, true]],
    ['a narrow window shows the selected one only', 2, false, 1000, [false, false, true, false]],
    ['a tab before the dropped ones keeps its label', 1, true, 230, [true, true, false, false]],
  ] as const)('%s', (_name, selected, wide, room, expected) => {
    expect(tabLabelsShown(selected, wide, 150, labels, room)).toEqual(expected)
  })
})

describe('tab content', () => {
  const openFile = { workspaceId: 'wA', path: 'src/a.ts', line: 4 }
  const openDiff = { workspaceId: 'wA', path: 'b.ts', staged: true }
  it.each([
    ['dashboard needs no workspace', 'dashboard', undefined, {}, { view: 'dashboard' }],
    ['files without a workspace', 'files', undefined, { openFile }, { view: 'text', text: 'Pick a workspace to browse its files.' }],
    ['changes without a workspace', 'changes', undefined, {}, { view: 'text', text: 'Pick a workspace to see its changes.' }],
    ['notes without a workspace', 'notes', undefined, {}, { view: 'text', text: 'Pick a workspace to keep notes for it.' }],
    ['notes of a workspace', 'notes', 'wA', {}, { view: 'notes', workspaceId: 'wA', key: 'wA' }],
    ['the file of this workspace', 'files', 'wA', { openFile }, { view: 'editor', workspaceId: 'wA', path: 'src/a.ts', line: 4, key: 'wA:src/a.ts' }],
    ['an image of this workspace', 'files', 'wA', { openFile: { workspaceId: 'wA', path: 'logo.PNG' } }, { view: 'image', workspaceId: 'wA', path: 'logo.PNG', key: 'wA:logo.PNG' }],
    ['a file of another workspace', 'files', 'wB', { openFile }, { view: 'fileBrowser', workspaceId: 'wB' }],
    ['the diff of this workspace', 'changes', 'wA', { openDiff }, { view: 'diff', workspaceId: 'wA', path: 'b.ts', staged: true, key: 'wA:true:b.ts' }],
    ['a diff of another workspace', 'changes', 'wB', { openDiff }, { view: 'changes', workspaceId: 'wB' }],
    ['files with a diff open', 'files', 'wA', { openDiff }, { view: 'fileBrowser', workspaceId: 'wA' }],
  ] as const)('%s', (_name, sideTab, ws, docs, expected) => {
    expect(sideContent({ sideTab, ...docs }, ws)).toEqual(expected)
  })

  it.each([
    ['a.png', true], ['a.JPG', true], ['a.jpeg', true], ['a.gif', true], ['a.webp', true], ['a.avif', true], ['a.bmp', true],
    ['a.ico', true], ['a.svg', false], ['png', false], ['a.png.txt', false], ['dir.png/a.ts', false],
  ])('%s is an image: %s', (path, image) => {
    expect(isImagePath(path)).toBe(image)
  })
})

function Loader({ id, onLoad }: { id?: string; onLoad: (l: ReturnType<typeof useGitStatus>) => void }) {
  onLoad(useGitStatus(id))
  return null
}

describe('git status loader', () => {
  it('keeps the same status object for an answer of the same text and clears the error', () => {
    const a = status(file('a', true))
    const kept = keepStatus({}, a)
    expect(keepStatus(kept, status(file('a', true)))).toBe(kept)
    const failed = { ...kept, error: 'x' }
    expect(keepStatus(failed, status(file('a', true)))).toEqual({ status: a, text: kept.text })
    expect(keepStatus(kept, status()).status?.files).toEqual([])
  })

  it('requests on id, gitTick and refresh; keeps the status on failure; drops stale answers; never asks without id', async () => {
    const answers: ((s: GitStatus) => void)[] = []
    const fails: ((e: Error) => void)[] = []
    f.gitStatus.mockImplementation(() => new Promise<GitStatus>((ok, no) => {
      answers.push(ok)
      fails.push(no)
    }))
    let last!: ReturnType<typeof useGitStatus>
    const onLoad = (l: typeof last) => (last = l)
    const view = render(<Loader id="w1" onLoad={onLoad} />)
    expect(f.gitStatus.mock.calls).toEqual([['w1']])
    await act(async () => answers[0](status(file('a', true), file('a', false))))
    expect(last.status?.files.length).toBe(2)
    const first = last.status

    act(() => useStore.setState({ gitTick: 1 }))
    expect(f.gitStatus).toHaveBeenCalledTimes(2)
    await act(async () => fails[1](new Error('not a repository')))
    expect([last.status, last.error]).toEqual([first, 'not a repository'])

    act(() => last.refresh())
    await act(async () => answers[2](status(file('a', true), file('a', false))))
    expect(last.status).toBe(first)
    expect(last.error).toBeUndefined()

    // A change of workspace keeps the old status; the answer for the old id is dropped.
    act(() => useStore.setState({ gitTick: 2 }))
    view.rerender(<Loader id="w2" onLoad={onLoad} />)
    expect(f.gitStatus.mock.calls.slice(3)).toEqual([['w1'], ['w2']])
    await act(async () => answers[3](status()))
    expect(last.status).toBe(first)
    await act(async () => answers[4](status(file('b', false))))
    expect(last.status?.files.map((x) => x.path)).toEqual(['b'])

    // Without an id nothing is asked, the kept status stays, and a late answer is dropped.
    act(() => last.refresh())
    view.rerender(<Loader onLoad={onLoad} />)
    act(() => useStore.setState({ gitTick: 3 }))
    await act(async () => answers[5](status()))
    expect(f.gitStatus).toHaveBeenCalledTimes(6)
    expect(last.status?.files.map((x) => x.path)).toEqual(['b'])

    // An answer after the view went away changes nothing.
    view.rerender(<Loader id="w2" onLoad={onLoad} />)
    view.unmount()
    await act(async () => answers[6](status()))
    expect(last.status?.files.map((x) => x.path)).toEqual(['b'])
  })
})

describe('side panel', () => {
  beforeEach(() => {
    useStore.setState({ workspaces: [workspace('w1')], activeWorkspaceId: 'w1' })
  })

  it('badges Changes with the number of status entries, on every tab', async () => {
    f.gitStatus.mockResolvedValue(status(file('a.ts', true), file('a.ts', false)))
    render(<SidePanel />)
    await act(settle)
    expect(screen.getByRole('button', { name: 'Changes' }).textContent).toBe('2')
    expect(screen.getByRole('button', { name: 'Dashboard' }).getAttribute('aria-pressed')).toBe('true')
    f.gitStatus.mockResolvedValue(status())
    act(() => useStore.setState({ gitTick: 1 }))
    await act(settle)
    expect(screen.getByRole('button', { name: 'Changes' }).textContent).toBe('')
  })

  it('switches tabs and hides through the preferences', async () => {
    f.gitStatus.mockResolvedValue(status())
    render(<SidePanel />)
    fireEvent.click(screen.getByRole('button', { name: 'Notes' }))
    expect(st().sideTab).toBe('notes')
    expect(JSON.parse(localStorage.getItem('corvelane.prefs.v2')!).sideTab).toBe('notes')
    expect(screen.getByRole('textbox', { name: 'Notes' })).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Hide panel (Ctrl+Shift+J)' }))
    expect(st().sideOpen).toBe(false)
    await act(settle)
  })

  it('drags from the stored width, saving on release only', async () => {
    f.gitStatus.mockResolvedValue(status())
    render(<SidePanel />)
    const handle = screen.getByTitle('Drag to resize')
    fireEvent.pointerDown(handle, { clientX: 1000 })
    expect(document.body.classList.contains('resizing')).toBe(true)
    fireEvent.pointerMove(window, { clientX: 900 })
    expect(st().sideWidth).toBe(480)
    expect(localStorage.getItem('corvelane.prefs.v2')).toBeNull()
    fireEvent.pointerMove(window, { clientX: 1400 })
    fireEvent.pointerUp(window, { clientX: 1400 })
    expect(st().sideWidth).toBe(300)
    expect(JSON.parse(localStorage.getItem('corvelane.prefs.v2')!).sideWidth).toBe(300)
    expect(document.body.classList.contains('resizing')).toBe(false)
    fireEvent.pointerMove(window, { clientX: 0 })
    expect(st().sideWidth).toBe(300)
    fireEvent.doubleClick(handle)
    expect(JSON.parse(localStorage.getItem('corvelane.prefs.v2')!).sideWidth).toBe(380)
    await act(settle)
  })
})

describe('notes', () => {
  const agentPane = (id: string, extra = {}) => pane(id, 'w1', 't1', { kind: 'agent', engine: 'claude', label: `Claude ${id}`, ...extra })

  it.each([
    ['the focused alive agent pane of the workspace', agentPane('p'), 'p', 'p'],
    ['a shell pane', pane('p', 'w1', 't1'), 'p', undefined],
    ['a browser pane', pane('p', 'w1', 't1', { kind: 'browser' }), 'p', undefined],
    ['an exited agent pane', agentPane('p', { alive: false }), 'p', undefined],
    ['an agent pane of another workspace', agentPane('p', { workspaceId: 'w2' }), 'p', undefined],
    ['no focused pane', agentPane('p'), undefined, undefined],
  ])('target: %s', (_name, p, focused, expected) => {
    expect(targetAgent([p], focused, 'w1')?.id).toBe(expected)
  })

  it.each([
    ['  whole note \n', 0, 0, 'whole note'],
    ['one two three', 4, 7, 'two'],
    ['one  two ', 3, 9, 'two'],
    ['   ', 0, 0, ''],
    ['abc', 1, 1, 'abc'],
  ])('%j with %i…%i sends %j', (note, a, b, out) => {
    expect(textToSend(note, a, b)).toBe(out)
  })

  it('loads, writes 300 ms after the last change, and writes a pending change when it goes away', () => {
    vi.useFakeTimers()
    localStorage.setItem(noteKey('w1'), 'kept')
    const setItem = vi.spyOn(Storage.prototype, 'setItem')
    const view = render(<NotesView workspaceId="w1" />)
    const area = screen.getByRole<HTMLTextAreaElement>('textbox', { name: 'Notes' })
    expect(area.value).toBe('kept')
    act(() => vi.advanceTimersByTime(NOTE_SAVE_MS))
    expect(setItem.mock.calls).toEqual([[noteKey('w1'), 'kept']])
    fireEvent.change(area, { target: { value: 'kept1' } })
    act(() => vi.advanceTimersByTime(NOTE_SAVE_MS - 1))
    fireEvent.change(area, { target: { value: 'kept12' } })
    act(() => vi.advanceTimersByTime(NOTE_SAVE_MS - 1))
    expect(setItem).toHaveBeenCalledTimes(1)
    act(() => vi.advanceTimersByTime(1))
    expect(setItem.mock.calls.at(-1)).toEqual([noteKey('w1'), 'kept12'])
    fireEvent.change(area, { target: { value: 'kept123' } })
    view.unmount()
    expect(loadNote('w1')).toBe('kept123')
    expect(setItem).toHaveBeenCalledTimes(3)
  })

  it('counts UTF-16 units with the locale’s separators and says where it is saved', () => {
    localStorage.setItem(noteKey('w1'), 'x'.repeat(1233) + '😀'.slice(0, 1))
    render(<NotesView workspaceId="w1" />)
    expect(screen.getByText(/^Saved on/).textContent).toBe('Saved on this computer · 1,234 characters')
  })

  it('sends the selection, trimmed, through the registry, focuses the pane and toasts', () => {
    const paste = vi.fn()
    terminalRegistry.set('p', pasteEntry(paste))
    useStore.setState({ panes: [agentPane('p')], focusedPaneId: 'p', focusTick: 0 })
    localStorage.setItem(noteKey('w1'), 'hello world')
    render(<NotesView workspaceId="w1" />)
    const button = screen.getByRole('button', { name: /Send to Claude p/ })
    expect(button.getAttribute('title')).toBe('Send to Claude p (Ctrl+Shift+Enter)')
    const area = screen.getByRole<HTMLTextAreaElement>('textbox', { name: 'Notes' })
    area.setSelectionRange(1, 5)
    fireEvent.keyDown(area, { code: 'Enter', key: 'Enter', metaKey: true })
    expect(paste.mock.calls).toEqual([['ello']])
    expect([st().focusTick, st().toastMsg?.text, st().toastMsg?.tone]).toEqual([1, 'Sent to Claude p. Press Enter in the pane to submit.', 'info'])
    area.setSelectionRange(0, 0)
    fireEvent.keyDown(area, { code: 'Enter', key: 'Enter', ctrlKey: true, shiftKey: true })
    expect(paste.mock.calls.at(-1)).toEqual(['hello world'])
  })

  it('sends nothing without a target or with a blank note; Control+Enter is a line break', () => {
    const paste = vi.fn()
    terminalRegistry.set('s', pasteEntry(paste))
    useStore.setState({ panes: [pane('s', 'w1', 't1')], focusedPaneId: 's' })
    localStorage.setItem(noteKey('w1'), 'ab')
    render(<NotesView workspaceId="w1" />)
    const button = screen.getByRole<HTMLButtonElement>('button', { name: /Send to agent/ })
    expect([button.disabled, button.title]).toEqual([true, 'Focus an agent pane to send'])
    const area = screen.getByRole<HTMLTextAreaElement>('textbox', { name: 'Notes' })
    fireEvent.keyDown(area, { code: 'Enter', key: 'Enter', metaKey: true })
    area.setSelectionRange(1, 1)
    fireEvent.keyDown(area, { code: 'Enter', key: 'Enter', ctrlKey: true })
    expect(area.value).toBe('a\nb')
    expect(paste).not.toHaveBeenCalled()
    act(() => useStore.setState({ panes: [agentPane('s')] }))
    expect(screen.getByRole<HTMLButtonElement>('button', { name: /Send to Claude s/ }).disabled).toBe(false)
    fireEvent.change(area, { target: { value: ' \n ' } })
    expect(screen.getByRole<HTMLButtonElement>('button', { name: /Send to Claude s/ }).disabled).toBe(true)
    fireEvent.keyDown(area, { code: 'Enter', key: 'Enter', metaKey: true })
    expect(paste).not.toHaveBeenCalled()
  })
})
