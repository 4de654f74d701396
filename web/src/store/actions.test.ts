import { beforeEach, describe, expect, it, vi } from 'vitest'
import { SPLIT_SAVE_MS, layoutOrder, useStore } from '.'
import { fakeApi, settle, type FakeApi } from '../test/fakeApi'
import { col, leaf, pane, row, tab, thread, workspace } from '../test/records'
import type { EngineDescriptor, Layout, Message, Tab } from '../types'

let f: FakeApi
const st = () => useStore.getState()
const tabOf = (id: string) => st().tabs.find((t) => t.id === id)!

beforeEach(() => {
  f = fakeApi()
})

// One workspace w1 with tab t1 holding a row of a, b, c and an empty tab t2.
function threePanes(layout: Layout = row([1 / 3, 1 / 3, 1 / 3], leaf('a'), leaf('b'), leaf('c'))) {
  useStore.setState({
    workspaces: [workspace('w1'), workspace('w2')],
    tabs: [tab('t1', 'w1', 0, layout), tab('t2', 'w1', 1)],
    panes: ['a', 'b', 'c'].map((id) => pane(id, 'w1', 't1')),
    activeWorkspaceId: 'w1',
    activeTabByWorkspace: { w1: 't1' },
  })
}

describe('rejecting actions change nothing before the answer', () => {
  it.each([
    ['createWorkspace', () => st().createWorkspace('x', '/x'), 'createWorkspace'],
    ['togglePin', () => st().togglePin('w1'), 'updateWorkspace'],
    ['removeWorkspace', () => st().removeWorkspace('w1'), 'deleteWorkspace'],
    ['newTab', () => st().newTab(), 'createTab'],
    ['renameTab', () => st().renameTab('t1', 'x'), 'updateTab'],
    ['closeTab', () => st().closeTab('t1'), 'deleteTab'],
    ['renamePane', () => st().renamePane('a', 'x'), 'updatePane'],
    ['refreshEngines', () => st().refreshEngines(), 'listEngines'],
    ['savePreset', () => st().savePreset({ name: 'x', seats: [], worktreePerAgent: false }), 'savePreset'],
    ['deletePreset', () => st().deletePreset('x'), 'deletePreset'],
    ['stopThread', () => st().stopThread('h'), 'stopThread'],
    ['deleteThread', () => st().deleteThread('h'), 'deleteThread'],
    ['markAllRead', () => st().markAllRead(), 'markNotificationsRead'],
    ['loadThreadMessages', () => st().loadThreadMessages('h'), 'getThreadMessages'],
  ] as const)('%s', async (_name, run, method) => {
    threePanes()
    const before = { ...st() }
    await expect(run()).rejects.toThrow(`${method} not faked`)
    expect(f[method]).toHaveBeenCalled()
    const after = st()
    for (const key of Object.keys(before) as (keyof typeof before)[]) {
      if (typeof before[key] !== 'function') expect(after[key], key).toBe(before[key])
    }
  })
})

describe('workspaces', () => {
  it('createWorkspace activates and unfolds the new one', async () => {
    f.createWorkspace.mockResolvedValue(workspace('w9'))
    await st().createWorkspace('w9', '/home/u/w9')
    expect([st().activeWorkspaceId, st().draftWorkspaceId, st().expanded]).toEqual(['w9', 'w9', { w9: true }])
  })

  it('togglePin of an unknown workspace sends nothing', async () => {
    await st().togglePin('nope')
    expect(f.updateWorkspace).not.toHaveBeenCalled()
  })

  it.each([
    ['the active one activates the first other', 'w1', 'w2'],
    ['the last one leaves none', 'only', undefined],
  ])('removeWorkspace of %s', async (_name, id, active) => {
    useStore.setState({
      workspaces: id === 'only' ? [workspace('only')] : [workspace('w1'), workspace('w2')],
      tabs: [tab('t1', id, 0)],
      panes: [pane('p', id, 't1')],
      threads: [thread('h', id)],
      activeWorkspaceId: id,
      activeThreadId: 'h',
      focusedPaneId: 'p',
    })
    f.deleteWorkspace.mockResolvedValue(undefined)
    await st().removeWorkspace(id)
    expect([st().activeWorkspaceId, st().activeThreadId, st().tabs, st().panes, st().threads, st().focusedPaneId]).toEqual([active, undefined, [], [], [], 'p'])
  })

  it('selectWorkspace keeps its own open file, clears another one, and focuses its first pane', () => {
    threePanes()
    useStore.setState({ activeWorkspaceId: 'w2', openFile: { workspaceId: 'w1', path: 'a' }, openDiff: { workspaceId: 'w2', path: 'b', staged: false } })
    st().selectWorkspace('w1')
    expect([st().openFile?.path, st().openDiff, st().focusedPaneId, st().focusTick, st().mode]).toEqual(['a', undefined, 'a', 1, 'code'])
  })
})

describe('tabs', () => {
  const four = () => ['t0', 't1', 't2', 't3'].map((id, i) => tab(id, 'w1', i))

  it('moveTab of the first of four to index 2 sends three updates at once', async () => {
    useStore.setState({ tabs: four() })
    f.updateTab.mockImplementation(() => new Promise(() => {}))
    st().moveTab('t0', 2)
    expect(st().tabs.map((t) => [t.id, t.position])).toEqual([['t0', 2], ['t1', 0], ['t2', 1], ['t3', 3]])
    expect(f.updateTab.mock.calls).toEqual([['t1', { position: 0 }], ['t2', { position: 1 }], ['t0', { position: 2 }]])
  })

  it('moveTab toasts each failure and keeps the local order', async () => {
    useStore.setState({ tabs: four() })
    f.updateTab.mockRejectedValue(new Error('Nope'))
    st().moveTab('t3', 0)
    await settle()
    expect(st().toastMsg).toMatchObject({ text: 'Nope', tone: 'error' })
    expect(st().tabs.find((t) => t.id === 't3')!.position).toBe(0)
  })

  it('moveTab to its own index sends nothing', () => {
    useStore.setState({ tabs: four() })
    st().moveTab('t1', 1)
    expect(f.updateTab).not.toHaveBeenCalled()
  })

  it.each([
    ['one tab does nothing', ['t0'], 't0', 1, 't0'],
    ['three tabs with the stored tab missing, +1 selects the second', ['t0', 't1', 't2'], 'gone', 1, 't1'],
    ['-1 on the first wraps to the last', ['t0', 't1', 't2'], 't0', -1, 't2'],
    ['+1 on the last wraps to the first', ['t0', 't1', 't2'], 't2', 1, 't0'],
  ] as const)('cycleTab: %s', (_name, ids, stored, step, expected) => {
    useStore.setState({ tabs: ids.map((id, i) => tab(id, 'w1', i)), activeWorkspaceId: 'w1', activeTabByWorkspace: { w1: stored } })
    st().cycleTab(step)
    expect(st().activeTabByWorkspace.w1).toBe(stored === 'gone' || ids.length > 1 ? expected : stored)
  })

  it('newTab adds the tab, activates it and switches to Code', async () => {
    threePanes()
    useStore.setState({ mode: 'thread' })
    f.createTab.mockResolvedValue(tab('t9', 'w1', 2))
    await st().newTab()
    expect(f.createTab).toHaveBeenCalledWith({ workspaceId: 'w1', title: 'New tab' })
    expect([st().activeTabByWorkspace.w1, st().mode, st().focusedPaneId]).toEqual(['t9', 'code', undefined])
  })

  it('newTab without any workspace sends nothing', async () => {
    await st().newTab()
    expect(f.createTab).not.toHaveBeenCalled()
  })

  it('closeTab removes its panes and activates the first remaining tab', async () => {
    threePanes()
    f.deleteTab.mockResolvedValue(undefined)
    await st().closeTab('t1')
    expect([st().tabs.map((t) => t.id), st().panes, st().activeTabByWorkspace]).toEqual([['t2'], [], { w1: 't2' }])
    await st().closeTab('t2')
    expect(st().activeTabByWorkspace).toEqual({})
  })
})

describe('panes', () => {
  it('openPane without a workspace opens Add workspace and sends nothing', async () => {
    await expect(st().openPane({ kind: 'shell' })).resolves.toBeUndefined()
    expect(st().dialog).toEqual({ kind: 'newWorkspace' })
    expect(f.createPane).not.toHaveBeenCalled()
  })

  it('openPane leaves out members without a value and focuses the new pane', async () => {
    threePanes()
    useStore.setState({ mode: 'thread' })
    const p = pane('d', 'w1', 't1')
    f.createPane.mockResolvedValue({ pane: p, tab: tab('t1', 'w1', 0, row([0.5, 0.5], leaf('a'), leaf('d'))) })
    await expect(st().openPane({ kind: 'shell', besidePaneId: 'a', direction: 'row', tabId: undefined })).resolves.toEqual(p)
    expect(f.createPane.mock.calls[0]![0]).toStrictEqual({ kind: 'shell', besidePaneId: 'a', direction: 'row', workspaceId: 'w1' })
    expect([st().mode, st().focusedPaneId, st().focusTick, st().expanded]).toEqual(['code', 'd', 1, { w1: true }])
  })

  it('openPane never rejects: a failure toasts and completes with nothing', async () => {
    threePanes()
    f.createPane.mockRejectedValue(new Error('No shell'))
    await expect(st().openPane({ kind: 'shell' })).resolves.toBeUndefined()
    expect(st().toastMsg).toMatchObject({ text: 'No shell', tone: 'error' })
  })

  it.each([
    ['the middle of three focuses the one after it', 'b', 'c', row([0.5, 0.5], leaf('a'), leaf('c'))],
    ['the last of three focuses the one before it', 'c', 'b', row([0.5, 0.5], leaf('a'), leaf('b'))],
  ] as const)('closePane: %s', async (_name, id, focus, layout) => {
    threePanes()
    useStore.setState({ zoomedPaneId: id, searchPaneId: id })
    f.deletePane.mockResolvedValue(undefined)
    st().closePane(id)
    expect([st().focusedPaneId, st().zoomedPaneId, st().searchPaneId, st().panes.map((p) => p.id).includes(id)]).toEqual([focus, undefined, undefined, false])
    const out = tabOf('t1').layout as Extract<Layout, { type: 'split' }>
    expect(layoutOrder(out)).toEqual(layoutOrder(layout))
    expect(out.sizes[0]).toBeCloseTo(0.5)
    expect(f.deletePane).toHaveBeenCalledWith(id, undefined)
  })

  it('closePane of the last pane of a tab leaves a null layout and moves the focus nowhere', async () => {
    threePanes(leaf('a'))
    useStore.setState({ focusedPaneId: 'a' })
    f.deletePane.mockRejectedValue(new Error('Gone wrong'))
    st().closePane('a', { removeWorktree: true })
    expect([tabOf('t1').layout, st().focusedPaneId, st().focusTick]).toEqual([null, 'a', 0])
    expect(f.deletePane).toHaveBeenCalledWith('a', { removeWorktree: true })
    await settle()
    expect(st().toastMsg).toMatchObject({ text: 'Gone wrong', tone: 'error' })
    expect(st().panes.some((p) => p.id === 'a')).toBe(false)
  })

  it.each([
    ['+1 on the last focuses the first', 'c', 1, 'a'],
    ['-1 on the first focuses the last', 'a', -1, 'c'],
    ['a pane of another tab starts from index 0', 'elsewhere', 1, 'b'],
  ] as const)('focusNeighbor: %s', (_name, from, step, to) => {
    threePanes()
    useStore.setState({ focusedPaneId: from })
    st().focusNeighbor(step)
    expect(st().focusedPaneId).toBe(to)
  })

  it('toggleZoom zooms and unzooms; without a pane it clears the zoom', () => {
    threePanes()
    st().toggleZoom('b')
    expect([st().zoomedPaneId, st().focusedPaneId]).toEqual(['b', 'b'])
    st().toggleZoom('b')
    expect(st().zoomedPaneId).toBeUndefined()
    useStore.setState({ zoomedPaneId: 'c', focusedPaneId: undefined })
    st().toggleZoom()
    expect(st().zoomedPaneId).toBeUndefined()
  })

  it('focusPane of an unknown pane changes nothing; a known one sets tab and workspace', () => {
    threePanes()
    st().focusPane('nope')
    expect(st().focusTick).toBe(0)
    useStore.setState({ activeWorkspaceId: 'w2', activeTabByWorkspace: {} })
    st().focusPane('b', false)
    expect([st().focusedPaneId, st().focusTick, st().activeWorkspaceId, st().activeTabByWorkspace]).toEqual(['b', 0, 'w1', { w1: 't1' }])
  })

  it('insertIntoComposer numbers its requests', () => {
    st().insertIntoComposer('', false, ['/a'])
    st().insertIntoComposer('x', true, [])
    expect(st().composerInsert).toEqual({ text: 'x', replace: true, files: [], n: 2 })
  })

  it('setPaneUrl keeps the local address when refused', async () => {
    threePanes()
    f.updatePane.mockRejectedValue(new Error('Bad address'))
    await expect(st().setPaneUrl('a', 'http://localhost:1')).rejects.toThrow('Bad address')
    expect(st().panes.find((p) => p.id === 'a')!.url).toBe('http://localhost:1')
  })

  it('openTarget of a pane switches to Code and focuses it; of a thread opens it', () => {
    threePanes()
    useStore.setState({ mode: 'thread' })
    st().openTarget({ type: 'pane', id: 'c' })
    expect([st().mode, st().focusedPaneId]).toEqual(['code', 'c'])
    st().openTarget({ type: 'thread', id: 'h' })
    expect([st().mode, st().activeThreadId]).toEqual(['thread', 'h'])
    st().openTarget(null)
    expect(st().activeThreadId).toBe('h')
  })
})

describe('split saves', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    threePanes(row([0.5, 0.25, 0.25], leaf('a'), leaf('b'), col([0.5, 0.5], leaf('c'), leaf('x'))))
    f.updateTab.mockImplementation((id, patch) => Promise.resolve({ ...tabOf(id), ...patch } as Tab))
  })

  it('three commits within 250 ms send one save with the last sizes', async () => {
    st().resizeSplit('t1', [], [0.4, 0.35, 0.25], true)
    await vi.advanceTimersByTimeAsync(100)
    st().resizeSplit('t1', [], [0.3, 0.45, 0.25], true)
    await vi.advanceTimersByTimeAsync(100)
    st().resizeSplit('t1', [2], [0.2, 0.8], true)
    await vi.advanceTimersByTimeAsync(SPLIT_SAVE_MS - 1)
    expect(f.updateTab).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(f.updateTab).toHaveBeenCalledTimes(1)
    expect(f.updateTab).toHaveBeenCalledWith('t1', { layout: row([0.3, 0.45, 0.25], leaf('a'), leaf('b'), col([0.2, 0.8], leaf('c'), leaf('x'))) })
  })

  it('moves without commit send nothing; tabs save independently; failures are ignored', async () => {
    useStore.setState({ tabs: [...st().tabs, tab('t3', 'w1', 2, row([0.5, 0.5], leaf('y'), leaf('z')))] })
    st().resizeSplit('t1', [], [0.6, 0.2, 0.2], false)
    expect(tabOf('t1').layout).toMatchObject({ sizes: [0.6, 0.2, 0.2] })
    f.updateTab.mockRejectedValue(new Error('Refused'))
    st().resizeSplit('t1', [], [0.6, 0.2, 0.2], true)
    st().resizeSplit('t3', [], [0.7, 0.3], true)
    await vi.advanceTimersByTimeAsync(SPLIT_SAVE_MS)
    expect(f.updateTab.mock.calls.map((c) => c[0])).toEqual(['t1', 't3'])
    expect(st().toastMsg).toBeUndefined()
    expect(tabOf('t1').layout).toMatchObject({ sizes: [0.6, 0.2, 0.2] })
  })

  it('a path that ends at a pane changes nothing and an unknown tab sends nothing', async () => {
    const before = tabOf('t1').layout
    st().resizeSplit('t1', [0], [1], false)
    expect(tabOf('t1').layout).toEqual(before)
    st().resizeSplit('nope', [], [1], true)
    await vi.advanceTimersByTimeAsync(SPLIT_SAVE_MS)
    expect(f.updateTab).not.toHaveBeenCalled()
  })

  it('swap stores at once and ignores a failure; reorderPanes toasts one', async () => {
    f.updateTab.mockRejectedValue(new Error('Refused'))
    st().swap('t1', 'a', 'c')
    expect(layoutOrder(tabOf('t1').layout)).toEqual(['c', 'b', 'a', 'x'])
    await vi.advanceTimersByTimeAsync(0)
    expect(st().toastMsg).toBeUndefined()
    st().reorderPanes('t1', ['x', 'a'])
    expect(layoutOrder(tabOf('t1').layout)).toEqual(['x', 'a', 'a', 'x'])
    await vi.advanceTimersByTimeAsync(0)
    expect(st().toastMsg).toMatchObject({ text: 'Refused', tone: 'error' })
  })
})

describe('presets and side documents', () => {
  it('launchPreset over an empty active tab closes that tab and shows the new one', async () => {
    threePanes()
    useStore.setState({ activeTabByWorkspace: { w1: 't2' }, dialog: { kind: 'launch' } })
    f.launchPreset.mockResolvedValue({ tab: tab('t5', 'w1', 2, leaf('n1')), panes: [pane('n1', 'w1', 't5')] })
    f.deleteTab.mockResolvedValue(undefined)
    await st().launchPreset('pr', 'w1')
    await settle()
    expect(f.deleteTab).toHaveBeenCalledWith('t2')
    expect([st().dialog, st().activeTabByWorkspace.w1, st().focusedPaneId, st().tabs.map((t) => t.id)]).toEqual([null, 't5', 'n1', ['t1', 't5']])
  })

  it('launchPreset toasts a failure and keeps the dialog', async () => {
    threePanes()
    useStore.setState({ dialog: { kind: 'launch' } })
    f.launchPreset.mockRejectedValue(new Error('No preset'))
    await st().launchPreset('pr', 'w1')
    expect([st().dialog, st().toastMsg?.text]).toEqual([{ kind: 'launch' }, 'No preset'])
  })

  it('opens and closes side documents', () => {
    st().openFileInSide('w1', 'a.ts', 3)
    expect([st().sideOpen, st().sideTab, st().openFile]).toEqual([true, 'files', { workspaceId: 'w1', path: 'a.ts', line: 3 }])
    st().openDiffInSide('w1', 'b.ts', true)
    st().closeSideDoc()
    expect([st().openFile?.path, st().openDiff]).toEqual(['a.ts', undefined])
  })
})

describe('threads', () => {
  const claude = { id: 'claude', name: 'Claude', models: [], defaultModel: 'opus', efforts: ['low', 'high', 'max'], installed: true } as unknown as EngineDescriptor
  const codex = { id: 'codex', name: 'Codex', models: [], defaultModel: 'gpt-5', efforts: ['low', 'medium'], installed: true } as unknown as EngineDescriptor
  const userMessage = (threadId: string): Message => ({ id: 'm1', threadId, role: 'user', parts: [{ type: 'text', text: 'hi' }], createdAt: '' })

  it('sendThread in a draft without a workspace sends nothing and shows nothing', async () => {
    await expect(st().sendThread('hi', [])).resolves.toBe(false)
    expect(f.createThread).not.toHaveBeenCalled()
    expect(st().toastMsg).toBeUndefined()
  })

  it('sendThread in a draft creates the thread with the composer and shows the message', async () => {
    useStore.setState({ draftWorkspaceId: 'w1', composer: { engine: 'codex', model: 'gpt-5', effort: 'low', mode: 'plan' } })
    f.createThread.mockResolvedValue(thread('h1', 'w1'))
    let listAtSend: Message[] | undefined
    f.sendThreadMessage.mockImplementation(async (id) => {
      listAtSend = st().threadMessages[id]
      return userMessage(id)
    })
    await expect(st().sendThread('hi', ['/a.png'])).resolves.toBe(true)
    expect(f.createThread).toHaveBeenCalledWith({ workspaceId: 'w1', engine: 'codex', model: 'gpt-5', effort: 'low', mode: 'plan' })
    expect(f.sendThreadMessage).toHaveBeenCalledWith('h1', { text: 'hi', attachments: ['/a.png'] })
    expect(listAtSend).toEqual([])
    expect([st().activeThreadId, st().threadMessages.h1!.map((m) => m.id)]).toEqual(['h1', ['m1']])
  })

  it('sendThread toasts a failed message, keeps the new thread and completes with false', async () => {
    useStore.setState({ draftWorkspaceId: 'w1' })
    f.createThread.mockResolvedValue(thread('h1', 'w1'))
    f.sendThreadMessage.mockRejectedValue(new Error('Busy'))
    await expect(st().sendThread('hi', [])).resolves.toBe(false)
    expect([st().activeThreadId, st().threadMessages.h1, st().toastMsg?.text]).toEqual(['h1', [], 'Busy'])
  })

  it('openThread of an unknown thread switches mode and keeps the composer; a known one copies its settings', () => {
    const composer = st().composer
    st().openThread('ghost')
    expect([st().mode, st().activeThreadId, st().composer]).toEqual(['thread', 'ghost', composer])
    expect(JSON.parse(localStorage.getItem('corvelane.prefs.v2')!).mode).toBe('thread')
    useStore.setState({ threads: [thread('h2', 'w2', { engine: 'codex', model: 'gpt-5', effort: 'low', mode: 'plan' })] })
    st().openThread('h2')
    expect([st().draftWorkspaceId, st().expanded, st().composer]).toEqual(['w2', { w2: true }, { engine: 'codex', model: 'gpt-5', effort: 'low', mode: 'plan' }])
  })

  it('newThread without a workspace drafts in the active one', () => {
    useStore.setState({ workspaces: [workspace('w1'), workspace('w2')], activeWorkspaceId: 'w2', activeThreadId: 'h' })
    st().newThread()
    expect([st().mode, st().activeThreadId, st().draftWorkspaceId, st().expanded]).toEqual(['thread', undefined, 'w2', {}])
  })

  it.each([
    ['codex takes its default model and its last effort when high is not offered', { engine: 'codex' }, { engine: 'codex', model: 'gpt-5', effort: 'medium', mode: 'build' }],
    ['claude keeps an offered effort', { engine: 'claude' }, { engine: 'claude', model: 'opus', effort: 'high', mode: 'build' }],
    ['a named model stays', { engine: 'codex', model: 'mine' }, { engine: 'codex', model: 'mine', effort: 'high', mode: 'build' }],
    ['plan mode changes only the mode', { mode: 'plan' as const }, { engine: 'claude', model: 'sonnet', effort: 'high', mode: 'plan' }],
  ])('setComposer: %s, sending nothing without a thread', (_name, patch, expected) => {
    useStore.setState({ engines: [claude, codex] })
    st().setComposer(patch)
    expect(st().composer).toEqual(expected)
    expect(f.updateThread).not.toHaveBeenCalled()
  })

  it('setComposer with an active thread sends the whole composer; a refusal keeps the new values', async () => {
    useStore.setState({ activeThreadId: 'h1', threads: [thread('h1', 'w1')] })
    f.updateThread.mockRejectedValue(new Error('409'))
    st().setComposer({ mode: 'plan' })
    expect(f.updateThread).toHaveBeenCalledWith('h1', { engine: 'claude', model: 'sonnet', effort: 'high', mode: 'plan' })
    await settle()
    expect([st().composer.mode, st().threads[0]!.mode, st().toastMsg]).toEqual(['plan', 'build', undefined])
  })

  it('markAllRead marks also notifications that arrived after the request', async () => {
    let answer!: () => void
    f.markNotificationsRead.mockImplementation(() => new Promise<void>((r) => (answer = r)))
    const done = st().markAllRead()
    useStore.setState({ notifications: [{ id: 'n', kind: 'done', title: '', body: '', at: '', read: false, target: { type: 'pane', id: 'p' } }] })
    answer()
    await done
    expect(st().notifications.map((n) => n.read)).toEqual([true])
  })

  it('deleteThread of the active thread returns to a draft and keeps its messages', async () => {
    useStore.setState({ activeThreadId: 'h1', threads: [thread('h1', 'w1')], threadMessages: { h1: [] } })
    f.deleteThread.mockResolvedValue(undefined)
    await st().deleteThread('h1')
    expect([st().activeThreadId, st().threads, st().threadMessages]).toEqual([undefined, [], { h1: [] }])
  })

  it('setThreadStatus changes a known thread only; applyThreadMessage starts a list', () => {
    useStore.setState({ threads: [thread('h1', 'w1')] })
    st().setThreadStatus('h1', 'working')
    st().setThreadStatus('ghost', 'working')
    st().applyThreadMessage(userMessage('h7'))
    expect([st().threads.map((t) => t.status), Object.keys(st().threadMessages)]).toEqual([['working'], ['h7']])
    // The status it already has changes nothing: the list stays the same list.
    const threads = st().threads
    st().setThreadStatus('h1', 'working')
    expect(st().threads).toBe(threads)
  })
})
