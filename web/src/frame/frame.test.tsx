import { StrictMode } from 'react'
import { act, render } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { useStore } from '../store'
import { fakeApi, settle, type FakeApi } from '../test/fakeApi'
import { leaf, pane, pasteEntry, row, tab, workspace } from '../test/records'
import { terminalRegistry } from '../terminal/registry'
import { AppShell } from './AppShell'
import { countsAsFile, dropPaths, dropTargetAt, shellQuote } from './drops'
import { handleShortcut } from './shortcuts'

let f: FakeApi
const st = () => useStore.getState()

beforeEach(() => {
  f = fakeApi()
})

describe('shell quoting', () => {
  it.each([
    ['/home/u/src/app.ts', '/home/u/src/app.ts'],
    ['a_b@c%d+e=f:g,h.i/j-k', 'a_b@c%d+e=f:g,h.i/j-k'],
    ['/home/u/My Files/a.txt', "'/home/u/My Files/a.txt'"],
    ["/tmp/it's.txt", "'/tmp/it'\\''s.txt'"],
    ['/tmp/$HOME', "'/tmp/$HOME'"],
    ['/tmp/ü.txt', "'/tmp/ü.txt'"],
    ['', "''"],
  ])('%s', (path, quoted) => {
    expect(shellQuote(path)).toBe(quoted)
  })
})

describe('file or folder', () => {
  it.each([
    ['/tmp/report.pdf', true],
    ['/tmp/notes.txt', true],
    ['/tmp/archive.tar.gz', true],
    ['/tmp/x.abcdefgh', true],
    ['/tmp/x.abcdefghi', false],
    ['/home/u/project', false],
    ['/home/u/my.project/', true],
    ['/home/u/.config', true],
    ['/home/u/v1.', false],
    ['/home/u/a.b-c', false],
  ])('%s counts as a file: %s', (path, file) => {
    expect(countsAsFile(path)).toBe(file)
  })
})

describe('drops', () => {
  it.each([
    ['a live shell pane', { alive: true }, 'pane'],
    ['a pane that is not alive', { alive: false }, 'workspace'],
    ['a browser pane', { kind: 'browser' as const }, 'workspace'],
  ])('a drop on %s goes to the %s', (_name, extra, kind) => {
    useStore.setState({ panes: [pane('p1', 'w1', 't1', { label: 'zsh', ...extra })] })
    document.body.innerHTML = '<div data-pane-id="p1"><span id="inner"></span></div><div data-drop-composer><i id="composer"></i></div>'
    document.elementFromPoint = (x: number) => document.getElementById(x === 1 ? 'inner' : 'composer')
    expect(dropTargetAt(1, 1).kind).toBe(kind)
    expect(dropTargetAt(2, 2).kind).toBe('composer')
    if (kind === 'pane') expect(dropTargetAt(1, 1)).toMatchObject({ paneId: 'p1', label: 'zsh' })
    document.body.innerHTML = ''
  })

  it('pastes quoted paths with a trailing blank into the pane terminal and focuses it', () => {
    useStore.setState({ panes: [pane('p1', 'w1', 't1')] })
    const paste = vi.fn()
    terminalRegistry.set('p1', pasteEntry(paste))
    dropPaths({ kind: 'pane', paneId: 'p1', label: 'p1', rect: new DOMRect() }, ['/a b', "/it's"])
    terminalRegistry.delete('p1')
    expect(paste).toHaveBeenCalledWith("'/a b' '/it'\\''s' ")
    expect([st().focusedPaneId, st().focusTick]).toEqual(['p1', 1])
  })

  it('hands paths to the composer as files', () => {
    dropPaths({ kind: 'composer', rect: new DOMRect() }, ['/a.png'])
    expect(st().composerInsert).toEqual({ text: '', replace: false, files: ['/a.png'], n: 1 })
  })

  it('shows the error of a failing second folder after adding the first', async () => {
    f.createWorkspace.mockResolvedValueOnce(workspace('w1')).mockRejectedValueOnce(new Error('Not a folder'))
    useStore.setState({ mode: 'thread' })
    dropPaths({ kind: 'workspace' }, ['/home/u/one', '/home/u/two'])
    await settle()
    expect(f.createWorkspace.mock.calls).toEqual([[{ name: 'one', path: '/home/u/one' }], [{ name: 'two', path: '/home/u/two' }]])
    expect([st().toastMsg?.text, st().toastMsg?.tone, st().mode]).toEqual(['Not a folder', 'error', 'code'])
  })
})

describe('shortcuts', () => {
  const key = (code: string, extra: KeyboardEventInit = {}) =>
    new KeyboardEvent('keydown', { code, ctrlKey: true, shiftKey: true, cancelable: true, ...extra })

  function scene() {
    useStore.setState({
      workspaces: [workspace('w1')],
      tabs: [tab('t1', 'w1', 0, row([0.5, 0.5], leaf('a'), leaf('b')))],
      panes: [pane('a', 'w1', 't1'), pane('b', 'w1', 't1', { kind: 'browser' })],
      activeWorkspaceId: 'w1',
      activeTabByWorkspace: { w1: 't1' },
      focusedPaneId: 'a',
    })
  }

  it.each<[string, string, KeyboardEventInit, Record<string, unknown>, boolean]>([
    ['⌘D under a dialog', 'KeyD', {}, { dialog: { kind: 'settings' } }, false],
    ['⌘D in Thread mode', 'KeyD', {}, { mode: 'thread' }, false],
    ['⌘F on a browser pane', 'KeyF', {}, { focusedPaneId: 'b' }, false],
    ['⇧⌘O', 'KeyO', { altKey: true }, {}, false],
    ['Ctrl+D alone', 'KeyD', { shiftKey: false }, {}, false],
    ['⌘F on a shell pane', 'KeyF', {}, {}, true],
    ['⌘B under a dialog', 'KeyB', {}, { dialog: { kind: 'settings' } }, true],
    ['⌘W with a focus left in another tab', 'KeyW', {}, { activeTabByWorkspace: { w1: 't9' } }, false],
    ['⇧⌘↵ with no focused pane', 'Enter', { altKey: true }, { focusedPaneId: undefined }, false],
  ])('%s', (_name, code, extra, patch, handled) => {
    scene()
    useStore.setState(patch)
    f.createPane.mockReturnValue(new Promise(() => {}))
    const event = key(code, extra)
    expect(handleShortcut(event)).toBe(handled)
    expect(event.defaultPrevented).toBe(handled)
  })

  it('⌘O without the shell bridge opens Add workspace', async () => {
    handleShortcut(key('KeyO'))
    await settle()
    expect(st().dialog).toEqual({ kind: 'newWorkspace' })
    expect(f.createWorkspace).not.toHaveBeenCalled()
  })

  it('⌘K opens the Command menu over Settings and closes it again', () => {
    useStore.setState({ dialog: { kind: 'settings' } })
    handleShortcut(key('KeyK'))
    expect(st().dialog).toEqual({ kind: 'palette' })
    handleShortcut(key('KeyK'))
    expect(st().dialog).toBeNull()
  })

  it('⌘D splits beside the focused pane of the active tab, and without a shown focus leaves it out', () => {
    scene()
    f.createPane.mockReturnValue(new Promise(() => {}))
    handleShortcut(key('KeyD'))
    expect(f.createPane).toHaveBeenLastCalledWith({ kind: 'shell', direction: 'row', workspaceId: 'w1', tabId: 't1', besidePaneId: 'a' })
    useStore.setState({ activeTabByWorkspace: { w1: 't2' } })
    handleShortcut(key('KeyD', { altKey: true }))
    expect(f.createPane).toHaveBeenLastCalledWith({ kind: 'shell', direction: 'column', workspaceId: 'w1', tabId: 't2' })
  })

  it('⌘W closes an idle agent at once and asks for a working one', () => {
    scene()
    f.deletePane.mockResolvedValue(undefined)
    useStore.setState({ panes: [pane('a', 'w1', 't1', { kind: 'agent', status: 'working', label: 'Claude' }), pane('b', 'w1', 't1')] })
    handleShortcut(key('KeyW'))
    expect(st().dialog).toMatchObject({ kind: 'confirm', title: 'Close “Claude”?', action: 'Stop and close', danger: true })
    expect(f.deletePane).not.toHaveBeenCalled()
    useStore.setState({ dialog: null, panes: [pane('a', 'w1', 't1', { kind: 'agent', status: 'idle' }), pane('b', 'w1', 't1')] })
    handleShortcut(key('KeyW'))
    expect(f.deletePane).toHaveBeenCalledWith('a', undefined)
  })

  it('cycles tabs with both forms of the bracket chord', () => {
    useStore.setState({ tabs: [tab('t1', 'w1', 0), tab('t2', 'w1', 1), tab('t3', 'w1', 2)], activeWorkspaceId: 'w1', activeTabByWorkspace: { w1: 't1' } })
    handleShortcut(key('BracketLeft', { altKey: true }))
    expect(st().activeTabByWorkspace.w1).toBe('t3')
    handleShortcut(new KeyboardEvent('keydown', { code: 'BracketRight', metaKey: true, shiftKey: true, cancelable: true }))
    expect(st().activeTabByWorkspace.w1).toBe('t1')
  })
})

describe('AppShell', () => {
  function answerStartUp() {
    for (const m of ['listEngines', 'listWorkspaces', 'listTabs', 'listPanes', 'listPresets', 'listThreads', 'listNotifications'] as const) {
      f[m].mockResolvedValue([] as never)
    }
    f.getMe.mockResolvedValue({ id: 'local', name: 'u', email: '' })
    f.getUsage.mockResolvedValue({ percent: 0, byEngine: [], daily: [], resetsAt: '', window: '' })
  }

  it('leaves one activity stream after StrictMode mounts it twice, and none after unmount', async () => {
    answerStartUp()
    let open = 0
    f.subscribeActivity.mockImplementation(() => {
      open++
      return () => open--
    })
    const view = render(
      <StrictMode>
        <AppShell />
      </StrictMode>,
    )
    await act(settle)
    expect(open).toBe(1)
    expect(view.container.querySelector('header')).not.toBeNull()
    view.unmount()
    expect(open).toBe(0)
  })

  it('stops the stream as soon as start-up completes when the frame went away first', async () => {
    answerStartUp()
    let open = 0
    f.subscribeActivity.mockImplementation(() => {
      open++
      return () => open--
    })
    const view = render(<AppShell />)
    view.unmount()
    await act(settle)
    expect(open).toBe(0)
  })

  it('sets the theme attribute from the preference', async () => {
    answerStartUp()
    f.subscribeActivity.mockReturnValue(() => {})
    const view = render(<AppShell />)
    await act(settle)
    act(() => st().setPrefs({ theme: 'light' }))
    expect(document.documentElement.getAttribute('data-theme')).toBe('light')
    view.unmount()
  })
})
