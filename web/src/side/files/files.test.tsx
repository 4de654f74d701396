import { act, render, screen } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '../../api'
import { useStore } from '../../store'
import { fakeApi, type FakeApi } from '../../test/fakeApi'
import { pane, tab, thread, workspace } from '../../test/records'
import type { DirEntry } from '../../types'
import { FileBrowser } from './FileBrowser'
import {
  fileKind, formatSize, gitLetter, isImagePath, isMarkdownPath, isStaleFailure, kindWord, searchRowPath, textCase,
} from './files'
import { RELIST_MS } from './tree'

let f: FakeApi
const st = () => useStore.getState()

beforeEach(() => {
  f = fakeApi()
})

describe('kind word of a file without text', () => {
  it.each([
    ['archive.tar.gz', 'Archive'],
    ['movie.MOV', 'Video'],
    ['data.bin', 'Binary file'],
    ['disk.iso', 'Disk image'],
    ['paper.pdf', 'PDF document'],
    ['song.flac', 'Audio'],
    ['font.woff2', 'Font'],
    ['store.sqlite3', 'Database'],
    ['photo.HEIC', 'Image'],
    ['sheet.xlsx', 'Document'],
    ['lib.so', 'Program file'],
    ['tool.a', 'Program file'],
    ['data', 'Binary file'],
    ['notes.gzip', 'Binary file'],
  ])('%s is %s', (path, word) => {
    expect(kindWord(path)).toBe(word)
  })
})

describe('size format', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [2048, '2.0 KB'],
    [1048575, '1024.0 KB'],
    [3145728, '3.0 MB'],
    [1073741824, '1.00 GB'],
    [1342177280, '1.25 GB'],
  ])('%i bytes is %s', (n, text) => {
    expect(formatSize(n)).toBe(text)
  })
})

describe('image and markdown tests', () => {
  it.each([
    ['logo.png', true], ['logo.PNG', true], ['a/b.JpEg', true], ['x.ico', true], ['x.avif', true],
    ['x.svg', false], ['png', false], ['x.png.txt', false],
  ])('%s is an image: %s', (path, image) => {
    expect(isImagePath(path)).toBe(image)
  })
  it.each([['README.md', true], ['a.MDX', true], ['b.Markdown', true], ['c.mdown', false], ['md', false]])(
    '%s is markdown: %s', (path, md) => {
      expect(isMarkdownPath(path)).toBe(md)
    },
  )
})

describe('file kind icon', () => {
  it.each([
    ['main.ts', 'code'], ['App.tsx', 'code'], ['App.TSX', 'plain'], ['lib.go', 'code'], ['style.css', 'code'],
    ['package.json', 'json'], ['README.md', 'text'], ['notes.txt', 'text'], ['README.MD', 'plain'],
    ['logo.PNG', 'image'], ['photo.jpeg', 'image'], ['Makefile', 'plain'], ['archive.tar.gz', 'plain'],
  ])('%s gets the %s icon', (name, kind) => {
    expect(fileKind(name)).toBe(kind)
  })
})

describe('git letters', () => {
  it.each([
    ['M', 'M', 'warn'], ['A', 'A', 'ok'], ['?', 'U', 'ok'], ['D', 'D', 'bad'], ['R', 'R', 'accent'], ['U', 'U', 'bad'],
    ['C', 'C', undefined],
  ])('%s shows %s in %s', (letter, shown, tone) => {
    expect(gitLetter(letter)).toEqual(tone ? { shown, tone } : { shown })
  })
})

describe('search rows', () => {
  it.each([
    ['myproject/src/main.ts', 'myproject', 'src/main.ts'],
    ['a/b/src/main.ts', 'a/b', 'src/main.ts'],
    ['demo/src/main.ts', 'a/b', 'src/main.ts'],
    ['demo/src/', 'demo', 'src/'],
    ['main.ts', 'demo', 'main.ts'],
    ['demo/main.ts', undefined, 'main.ts'],
  ])('%s of %s opens %s', (result, name, path) => {
    expect(searchRowPath(result, name)).toBe(path)
  })
})

describe('editor cases', () => {
  it.each([
    [{ binary: false, tooLarge: false, content: 'x' }, 'text'],
    [{ binary: false, tooLarge: false, content: '' }, 'text'],
    [{ binary: false, tooLarge: true, content: 'x\n' }, 'beginning'],
    [{ binary: false, tooLarge: true, content: '' }, 'none'],
    [{ binary: true, tooLarge: false, content: '' }, 'none'],
    [{ binary: true, tooLarge: true, content: '' }, 'none'],
  ])('%o shows %s', (file, shown) => {
    expect(textCase(file)).toBe(shown)
  })
  // The save's failure as the API client rejects it, from the answer of the server.
  it.each<[number, string, boolean]>([
    [409, 'This file changed on disk. Reload it first.', true],
    [409, 'Die Datei wurde auf der Festplatte geändert.', true],
    [400, 'Invalid content (maximum 2 MB)', false],
    [400, 'Not a regular file: it changed on disk', false],
    [500, 'Internal server error', false],
  ])('a save answered %i %j is stale: %s', async (status, error, stale) => {
    f.writeFile.mockRestore()
    vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ error }), { status, headers: { 'Content-Type': 'application/json' } }))
    try {
      const failure: unknown = await api.writeFile('w1', 'a.txt', 'x', 'v1').then(() => undefined, (e: unknown) => e)
      expect(isStaleFailure(failure)).toBe(stale)
    } finally {
      vi.unstubAllGlobals()
    }
  })
  it('a transport failure is not stale', () => {
    expect(isStaleFailure(new TypeError('Failed to fetch'))).toBe(false)
  })
})

const entry = (path: string, dir = false): DirEntry => ({ name: path.split('/').pop()!, path, dir, ignored: false })

describe('tree listing', () => {
  it('lists at once at refresh 0, then once 150 ms after the last of a burst of git changes', async () => {
    vi.useFakeTimers()
    useStore.setState({ workspaces: [workspace('wT')] })
    f.listDir.mockResolvedValue([entry('a.ts')])
    render(<FileBrowser workspaceId="wT" />)
    expect(f.listDir).toHaveBeenCalledTimes(1)
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0)
    })
    expect(screen.getByText('a.ts')).toBeTruthy()
    for (let i = 0; i < 5; i++) {
      act(() => useStore.setState((s) => ({ gitTick: s.gitTick + 1 })))
      await act(async () => {
        await vi.advanceTimersByTimeAsync(20)
      })
    }
    expect(f.listDir).toHaveBeenCalledTimes(1)
    await act(async () => {
      await vi.advanceTimersByTimeAsync(RELIST_MS - 21)
    })
    expect(f.listDir).toHaveBeenCalledTimes(1)
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1)
    })
    expect(f.listDir).toHaveBeenCalledTimes(2)
  })

  it('draws a folder again from the cache at once, and a failing listing shows its message until one succeeds', async () => {
    useStore.setState({ workspaces: [workspace('wC')] })
    f.listDir.mockResolvedValueOnce([entry('b.ts')])
    const first = render(<FileBrowser workspaceId="wC" />)
    await screen.findByText('b.ts')
    first.unmount()
    f.listDir.mockRejectedValueOnce(new Error('Path escapes the workspace'))
    render(<FileBrowser workspaceId="wC" />)
    expect(screen.getByText('b.ts')).toBeTruthy()
    await screen.findByText('Path escapes the workspace')
    f.listDir.mockResolvedValueOnce([entry('b.ts')])
    act(() => screen.getByRole('button', { name: 'Refresh' }).click())
    await screen.findByText('b.ts')
  })
})

describe('unsaved edits guard', () => {
  const doc = { workspaceId: 'wA', path: 'src/a.ts' }
  beforeEach(() => {
    useStore.setState({
      workspaces: [workspace('wA'), workspace('wB')],
      tabs: [tab('tA', 'wA', 0), tab('tB', 'wB', 0)],
      panes: [pane('pA', 'wA', 'tA'), pane('pB', 'wB', 'tB')],
      threads: [thread('hA', 'wA'), thread('hB', 'wB')],
      mode: 'code',
      activeWorkspaceId: 'wA',
      sideOpen: true,
      sideTab: 'files',
      openFile: { workspaceId: 'wA', path: 'src/a.ts' },
      dirtyDoc: doc,
    })
  })

  const asks = (run: () => void) => {
    const before = useStore.getState()
    run()
    const s = useStore.getState()
    const asked = s.dialog?.kind === 'confirm'
    if (asked) {
      expect(s.dialog).toMatchObject({ title: 'Discard unsaved changes?', body: 'Your edits to src/a.ts have not been saved.', action: 'Discard' })
      for (const key of ['mode', 'sideOpen', 'sideTab', 'openFile', 'openDiff', 'activeWorkspaceId', 'activeThreadId', 'draftWorkspaceId'] as const) {
        expect(s[key]).toEqual(before[key])
      }
    }
    return asked
  }

  it.each([
    ['another tab button', () => st().setPrefs({ sideTab: 'changes' }), true],
    ['hiding the panel', () => st().setPrefs({ sideOpen: false }), true],
    ['toggling the panel', () => st().toggleSide(), true],
    ['thread mode', () => st().setPrefs({ mode: 'thread' }), true],
    ['another file', () => st().openFileInSide('wA', 'src/b.ts'), true],
    ['the same file at a line', () => st().openFileInSide('wA', 'src/a.ts', 3), false],
    ['a diff', () => st().openDiffInSide('wA', 'src/a.ts', false), true],
    ['another workspace', () => st().selectWorkspace('wB'), true],
    ['the same workspace', () => st().selectWorkspace('wA'), false],
    ['a pane of another workspace', () => st().focusPane('pB'), true],
    ['a pane of the same workspace', () => st().focusPane('pA'), false],
    ['a thread of the same workspace', () => st().openThread('hA'), false],
    ['a thread of another workspace', () => st().openThread('hB'), true],
    ['a new thread elsewhere', () => st().newThread('wB'), true],
    ['an agent row of another workspace', () => st().openTarget({ type: 'pane', id: 'pB' }), true],
    ['the theme', () => st().setPrefs({ theme: 'light' }), false],
    ['the panel width', () => st().setPrefs({ sideWidth: 500 }), false],
  ])('%s asks first: %s', (_name, run, asked) => {
    expect(asks(run)).toBe(asked)
  })

  it('runs the navigation on Discard, and asks nothing without unsaved edits', () => {
    st().selectWorkspace('wB')
    const dialog = st().dialog
    if (dialog?.kind !== 'confirm') throw new Error('no confirmation')
    act(() => void dialog.onConfirm())
    expect(st().activeWorkspaceId).toBe('wB')
    expect(st().dirtyDoc).toBeUndefined()
    st().openDialog(null)
    st().setPrefs({ sideOpen: false })
    expect(st().dialog).toBeNull()
    expect(st().sideOpen).toBe(false)
  })

})
