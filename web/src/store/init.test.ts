import { beforeEach, describe, expect, it, vi } from 'vitest'
import { PREFS_KEY, USAGE_POLL_MS, applyActivities, inBursts, recordById, removeById, startSelection, upsert, uptoProcessChange, useStore } from '.'
import { seededRandom, testSeed } from '../test/random'
import { fakeApi, type FakeApi } from '../test/fakeApi'
import { leaf, note, pane, tab, thread, workspace } from '../test/records'
import { decodeActivityEvent } from '../api'
import { HANG_MS } from '../test/hang'
import type { ActivityEvent, EngineDescriptor, UsageReport } from '../types'

const usage = (percent: number): UsageReport => ({ percent, byEngine: [], daily: [], resetsAt: '', window: '' })

let f: FakeApi
let emit: (event: ActivityEvent) => void
let unsubscribed = 0

// Lets the activity events emitted so far reach the store.
const delivered = () => new Promise((done) => setTimeout(done))

function answerAll(lists: Partial<Record<'workspaces' | 'tabs' | 'panes', unknown[]>> = {}) {
  f.getMe.mockResolvedValue({ id: 'local', name: 'u', email: '' })
  f.getUsage.mockResolvedValue(usage(1))
  f.listEngines.mockResolvedValue([])
  f.listWorkspaces.mockResolvedValue((lists.workspaces ?? []) as never)
  f.listTabs.mockResolvedValue((lists.tabs ?? []) as never)
  f.listPanes.mockResolvedValue((lists.panes ?? []) as never)
  f.listPresets.mockResolvedValue([])
  f.listThreads.mockResolvedValue([])
  f.listNotifications.mockResolvedValue([])
}

beforeEach(() => {
  f = fakeApi()
  unsubscribed = 0
  f.subscribeActivity.mockImplementation((handler) => {
    emit = handler
    return () => unsubscribed++
  })
})

describe('start-up choices', () => {
  const ws = [workspace('w1'), workspace('w2'), workspace('w3')]
  const tabs = [tab('t1b', 'w1', 1), tab('t1a', 'w1', 0), tab('t2a', 'w2', 0), tab('t2b', 'w2', 1)]
  it.each([
    ['no workspaces', [], [], [], { activeWorkspaceId: undefined, activeTabByWorkspace: {}, focusedPaneId: undefined, expanded: {}, draftWorkspaceId: undefined }],
    ['workspaces without panes', ws, tabs, [], { activeWorkspaceId: 'w1', activeTabByWorkspace: { w1: 't1a', w2: 't2a' }, focusedPaneId: undefined, expanded: { w1: true }, draftWorkspaceId: 'w1' }],
    [
      'panes in several workspaces',
      ws,
      tabs,
      [pane('p1', 'w1', 't1a', { updatedAt: '2026-03-01T10:00:00Z' }), pane('p2', 'w2', 't2b', { updatedAt: '2026-03-02T09:00:00Z' }), pane('p3', 'w1', 't1b', { updatedAt: '2026-03-01T12:00:00Z' })],
      { activeWorkspaceId: 'w2', activeTabByWorkspace: { w1: 't1a', w2: 't2b' }, focusedPaneId: 'p2', expanded: { w2: true }, draftWorkspaceId: 'w2' },
    ],
    [
      'equal times go to the first listed',
      ws,
      tabs,
      [pane('p1', 'w1', 't1b', { updatedAt: '2026-03-01T10:00:00Z' }), pane('p2', 'w2', 't2b', { updatedAt: '2026-03-01T10:00:00Z' })],
      { activeWorkspaceId: 'w1', activeTabByWorkspace: { w1: 't1b', w2: 't2a' }, focusedPaneId: 'p1', expanded: { w1: true }, draftWorkspaceId: 'w1' },
    ],
  ])('%s', (_name, workspaces, tabList, panes, expected) => {
    expect(startSelection(workspaces, tabList, panes)).toEqual(expected)
  })
})

describe('init', () => {
  it('writes the load in one step with the stored mode and no focus tick', async () => {
    localStorage.setItem(PREFS_KEY, '{"mode":"thread","theme":"light"}')
    answerAll({ workspaces: [workspace('w1')], tabs: [tab('t1', 'w1', 0, leaf('p1'))], panes: [pane('p1', 'w1', 't1')] })
    const seen: boolean[] = []
    const off = useStore.subscribe((s) => seen.push(s.loaded && s.panes.length === 1))
    const stop = await useStore.getState().init()
    off()
    expect(seen.filter((x) => !x).length).toBeLessThanOrEqual(1)
    const s = useStore.getState()
    expect([s.loaded, s.error, s.mode, s.theme, s.focusTick, s.focusedPaneId, s.activeWorkspaceId]).toEqual([true, undefined, 'thread', 'light', 0, 'p1', 'w1'])
    stop()
    expect(unsubscribed).toBe(1)
  })

  it('fixes the composer up against the engine list', async () => {
    answerAll()
    const codex = { id: 'codex', name: 'Codex', models: [{ id: 'gpt' , name: 'GPT' }], defaultModel: 'gpt', efforts: ['low', 'medium'], installed: true } as EngineDescriptor
    f.listEngines.mockResolvedValue([codex])
    ;(await useStore.getState().init())()
    expect(useStore.getState().composer).toEqual({ engine: 'codex', model: 'gpt', effort: 'medium', mode: 'build' })
  })

  it('with /me failing shows only its error, and still streams and polls', async () => {
    vi.useFakeTimers()
    answerAll({ workspaces: [workspace('w1')] })
    f.getMe.mockRejectedValue(new Error('Me is broken'))
    const stop = await useStore.getState().init()
    const s = useStore.getState()
    expect([s.loaded, s.error, s.workspaces, s.activeWorkspaceId, s.toastMsg]).toEqual([true, 'Me is broken', [], undefined, undefined])
    emit({ type: 'git.changed', workspaceId: 'w1' })
    await vi.advanceTimersByTimeAsync(0)
    expect(useStore.getState().gitTick).toBe(1)
    expect(f.getUsage).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(USAGE_POLL_MS - 1)
    expect(f.getUsage).toHaveBeenCalledTimes(1)
    f.getUsage.mockResolvedValue(usage(42))
    await vi.advanceTimersByTimeAsync(1)
    expect(f.getUsage).toHaveBeenCalledTimes(2)
    expect(useStore.getState().usage).toEqual(usage(42))
    stop()
  })

  it('keeps the previous usage when a poll fails and takes a new one', async () => {
    vi.useFakeTimers()
    answerAll()
    const stop = await useStore.getState().init()
    f.getUsage.mockRejectedValue(new Error('down'))
    await vi.advanceTimersByTimeAsync(USAGE_POLL_MS)
    expect(useStore.getState().usage).toEqual(usage(1))
    f.getUsage.mockResolvedValue(usage(7))
    await vi.advanceTimersByTimeAsync(USAGE_POLL_MS)
    expect(useStore.getState().usage).toEqual(usage(7))
    stop()
    await vi.advanceTimersByTimeAsync(USAGE_POLL_MS * 3)
    expect(f.getUsage).toHaveBeenCalledTimes(3)
  })
})

describe('activity events', () => {
  const base = {
    workspaces: [workspace('w1')],
    tabs: [tab('t1', 'w1', 0), tab('t2', 'w1', 1)],
    panes: [pane('p1', 'w1', 't1'), pane('p2', 'w1', 't2'), pane('p3', 'w1', 't1')],
    threads: [thread('h1', 'w1')],
    notifications: [note('n2', '2026-01-02T00:00:00Z'), note('n1', '2026-01-01T00:00:00Z')],
    engines: [] as EngineDescriptor[],
    gitTick: 3,
  }
  it.each<[string, unknown, Record<string, unknown> | null]>([
    ['workspace.updated upserts', { type: 'workspace.updated', workspace: workspace('w2') }, { workspaces: ['w1', 'w2'] }],
    ['tab.updated replaces in place', { type: 'tab.updated', tab: { ...tab('t1', 'w1', 5) } }, { tabs: ['t1', 't2'] }],
    ['tab.deleted removes the tab and its panes', { type: 'tab.deleted', tabId: 't1', workspaceId: 'w1' }, { tabs: ['t2'], panes: ['p2'] }],
    ['pane.updated appends', { type: 'pane.updated', pane: pane('p4', 'w1', 't2') }, { panes: ['p1', 'p2', 'p3', 'p4'] }],
    ['pane.deleted removes', { type: 'pane.deleted', paneId: 'p2', tabId: 't2' }, { panes: ['p1', 'p3'] }],
    ['thread.updated upserts', { type: 'thread.updated', thread: thread('h2', 'w1') }, { threads: ['h1', 'h2'] }],
    ['a repeated notification stays in place', { type: 'notification', notification: note('n1', '2026-01-01T00:00:00Z', true) }, { notifications: ['n2', 'n1'] }],
    ['a new notification goes first', { type: 'notification', notification: note('n3', '2026-01-03T00:00:00Z') }, { notifications: ['n3', 'n2', 'n1'] }],
    ['git.changed raises gitTick only', { type: 'git.changed', workspaceId: 'elsewhere' }, { gitTick: 4 }],
    ['engines.updated replaces the list', { type: 'engines.updated', engines: [{ id: 'claude' }] }, { engines: ['claude'] }],
    ['another type is ignored', { type: 'something.else' }, null],
    ['a member missing is ignored', { type: 'pane.updated' }, null],
    ['not an object is ignored', 'text', null],
  ])('%s', (_name, event, expected) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const decoded = decodeActivityEvent(event)
    const change = decoded && applyActivities(base, [decoded])
    if (expected === null) return expect(change).toBeNull()
    const ids = Object.fromEntries(
      Object.entries(change!).map(([k, v]) => [k, Array.isArray(v) ? v.map((r: { id: string }) => r.id) : v]),
    )
    expect(ids).toEqual(expected)
  })

  // Bursts of upserts and removals drawn at random, applied as one change each, beside the same
  // events applied one at a time by the plain list rules; between bursts the lists are looked up
  // by id as the views do, so an index made of a list still being edited would be found stale.
  it('applies bursts as the one-at-a-time rules do, and its lists are found by id after (seeded)', () => {
    const seed = testSeed()
    const random = seededRandom(seed)
    const below = (n: number) => Math.floor(random() * n)
    for (let round = 0; round < 200; round++) {
      let lists = { ...base, threads: Array.from({ length: below(6) }, (_, i) => thread(`h${i}`, 'w1')), tabs: base.tabs.slice(), panes: base.panes.slice() }
      let plain = lists
      for (let burst = 0; burst < 8; burst++) {
        const events: ActivityEvent[] = Array.from({ length: below(10) }, () => {
          const n = below(5)
          switch (below(5)) {
            case 0:
              return { type: 'thread.updated', thread: thread(`h${below(9)}`, 'w1', { title: `t${n}` }) }
            case 1:
              return { type: 'pane.updated', pane: pane(`p${below(6)}`, 'w1', `t${1 + below(3)}`, { title: `t${n}` }) }
            case 2:
              return { type: 'pane.deleted', paneId: `p${below(6)}`, tabId: 't1' }
            case 3:
              return { type: 'tab.updated', tab: tab(`t${1 + below(3)}`, 'w1', n) }
            default:
              return { type: 'tab.deleted', tabId: `t${1 + below(3)}`, workspaceId: 'w1' }
          }
        })
        lists = { ...lists, ...applyActivities(lists, events) }
        for (const e of events) {
          if (e.type === 'thread.updated') plain = { ...plain, threads: upsert(plain.threads, e.thread) }
          else if (e.type === 'pane.updated') plain = { ...plain, panes: upsert(plain.panes, e.pane) }
          else if (e.type === 'pane.deleted') plain = { ...plain, panes: removeById(plain.panes, e.paneId) }
          else if (e.type === 'tab.updated') plain = { ...plain, tabs: upsert(plain.tabs, e.tab) }
          else if (e.type === 'tab.deleted') plain = { ...plain, tabs: removeById(plain.tabs, e.tabId), panes: plain.panes.filter((p) => p.tabId !== e.tabId) }
        }
        const where = `seed ${seed}, round ${round}, burst ${burst}`
        expect({ threads: lists.threads, tabs: lists.tabs, panes: lists.panes }, where).toEqual({ threads: plain.threads, tabs: plain.tabs, panes: plain.panes })
        for (const id of ['h0', 'h3', 'h8', 'p0', 'p5', 't1', 't3']) {
          const list = id[0] === 'h' ? lists.threads : id[0] === 'p' ? lists.panes : lists.tabs
          expect(recordById<{ id: string }>(list, id), `${where}, ${id}`).toBe(list.find((r) => r.id === id))
        }
      }
    }
  })

  it("a snapshot's workspaces refresh the listed ones in place and add one stored after the page's reads, with its tab and pane", async () => {
    answerAll({ workspaces: [workspace('w1'), workspace('w2')], tabs: [tab('t1', 'w1', 0, leaf('p1'))], panes: [pane('p1', 'w1', 't1')] })
    const stop = await useStore.getState().init()
    const selection = useStore.getState().activeWorkspaceId
    emit({ type: 'workspace.updated', workspace: workspace('w1') })
    emit({ type: 'workspace.updated', workspace: workspace('w2', { name: 'renamed' }) })
    emit({ type: 'workspace.updated', workspace: workspace('w3') })
    emit({ type: 'engines.updated', engines: [] })
    emit({ type: 'tab.updated', tab: tab('t1', 'w1', 0, leaf('p1')) })
    emit({ type: 'tab.updated', tab: tab('t3', 'w3', 0, leaf('p3')) })
    emit({ type: 'pane.updated', pane: pane('p1', 'w1', 't1') })
    emit({ type: 'pane.updated', pane: pane('p3', 'w3', 't3') })
    await delivered()
    const s = useStore.getState()
    expect(s.workspaces.map((w) => [w.id, w.name])).toEqual([['w1', 'w1'], ['w2', 'renamed'], ['w3', 'w3']])
    expect(s.tabs.map((t) => t.id)).toEqual(['t1', 't3'])
    expect(s.panes.map((p) => p.id)).toEqual(['p1', 'p3'])
    expect(s.activeWorkspaceId).toBe(selection)
    stop()
  })

  it('leaves selection, focus, zoom, dialog and messages alone through the stream', async () => {
    answerAll({ workspaces: [workspace('w1')], tabs: [tab('t1', 'w1', 0, leaf('p1'))], panes: [pane('p1', 'w1', 't1')] })
    const stop = await useStore.getState().init()
    useStore.setState({ zoomedPaneId: 'p1', searchPaneId: 'p1', dialog: { kind: 'settings' }, threadMessages: { h: [] } })
    const before = useStore.getState()
    emit({ type: 'pane.deleted', paneId: 'p1', tabId: 't1' })
    emit({ type: 'tab.deleted', tabId: 't1', workspaceId: 'w1' })
    await delivered()
    const after = useStore.getState()
    for (const key of ['activeWorkspaceId', 'activeTabByWorkspace', 'focusedPaneId', 'zoomedPaneId', 'searchPaneId', 'dialog', 'threadMessages', 'focusTick'] as const) {
      expect(after[key]).toBe(before[key])
    }
    expect(after.panes).toEqual([])
    stop()
  })

  it('applies a burst of events in one store change, in their order', async () => {
    answerAll({ workspaces: [workspace('w0')] })
    const stop = await useStore.getState().init()
    let changes = 0
    const off = useStore.subscribe(() => changes++)
    const count = 2000
    for (let i = 1; i <= count; i++) emit({ type: 'workspace.updated', workspace: workspace(`w${i}`) })
    emit({ type: 'tab.updated', tab: tab('t1', 'w1', 0, leaf('p1')) })
    emit({ type: 'pane.updated', pane: pane('p1', 'w1', 't1') })
    emit({ type: 'pane.updated', pane: pane('p2', 'w1', 't1') })
    emit({ type: 'pane.deleted', paneId: 'p1', tabId: 't1' })
    emit({ type: 'workspace.updated', workspace: workspace('w1', { name: 'renamed' }) })
    emit({ type: 'git.changed', workspaceId: 'w1' })
    emit({ type: 'git.changed', workspaceId: 'w2' })
    expect(changes).toBe(0)
    await delivered()
    off()
    const s = useStore.getState()
    expect(changes).toBe(1)
    expect(s.workspaces.length).toBe(count + 1)
    expect(s.workspaces.map((w) => w.id).slice(0, 3)).toEqual(['w0', 'w1', 'w2'])
    expect(s.workspaces[1]!.name).toBe('renamed')
    expect(s.panes.map((p) => p.id)).toEqual(['p2'])
    expect(s.gitTick).toBe(2)
    stop()
  })

  it('changes nothing for events that change nothing', async () => {
    const engines = [{ id: 'claude', name: 'Claude', models: [{ id: 'sonnet', name: 'Sonnet' }], defaultModel: 'sonnet', efforts: ['high'], installed: true }] as EngineDescriptor[]
    answerAll({ workspaces: [workspace('w1'), workspace('w2')], tabs: [tab('t1', 'w1', 0, leaf('p1'))], panes: [pane('p1', 'w1', 't1')] })
    f.listEngines.mockResolvedValue(engines)
    f.listThreads.mockResolvedValue([thread('h1', 'w1')])
    f.listNotifications.mockResolvedValue([note('n1', '2026-01-01T00:00:00Z')])
    const stop = await useStore.getState().init()
    const before = useStore.getState()
    expect([before.error, before.engines, before.workspaces.length]).toEqual([undefined, engines, 2])
    let changes = 0
    const off = useStore.subscribe(() => changes++)
    // The snapshot of a store the page has listed already: equal records, as new objects.
    emit({ type: 'workspace.updated', workspace: workspace('w1') })
    emit({ type: 'workspace.updated', workspace: workspace('w2') })
    emit({ type: 'engines.updated', engines: structuredClone(engines) })
    emit({ type: 'tab.updated', tab: tab('t1', 'w1', 0, leaf('p1')) })
    emit({ type: 'pane.updated', pane: pane('p1', 'w1', 't1') })
    emit({ type: 'thread.updated', thread: thread('h1', 'w1') })
    emit({ type: 'notification', notification: note('n1', '2026-01-01T00:00:00Z') })
    // Removals of what is not listed.
    emit({ type: 'pane.deleted', paneId: 'gone', tabId: 't1' })
    emit({ type: 'tab.deleted', tabId: 'gone', workspaceId: 'w1' })
    await delivered()
    off()
    expect(changes).toBe(0)
    expect(useStore.getState()).toBe(before)
    // One changed record among them changes its list alone, and keeps its other records.
    emit({ type: 'workspace.updated', workspace: workspace('w1') })
    emit({ type: 'workspace.updated', workspace: workspace('w2', { pinned: true }) })
    emit({ type: 'pane.updated', pane: pane('p1', 'w1', 't1') })
    await delivered()
    const after = useStore.getState()
    expect(after.workspaces).not.toBe(before.workspaces)
    expect(after.workspaces[0]).toBe(before.workspaces[0])
    expect(after.workspaces[1]!.pinned).toBe(true)
    for (const key of ['tabs', 'panes', 'threads', 'notifications', 'engines', 'gitTick'] as const) expect(after[key]).toBe(before[key])
    stop()
  })

  it('drops the events still waiting when stopped', async () => {
    answerAll()
    const stop = await useStore.getState().init()
    emit({ type: 'workspace.updated', workspace: workspace('late') })
    stop()
    await delivered()
    expect(useStore.getState().workspaces).toEqual([])
  })
})

describe('bursts of activity events', () => {
  const up = (id: string, alive: boolean): ActivityEvent => ({ type: 'pane.updated', pane: { ...pane(id, 'w1', 't1'), alive } })

  it('end a store change at a process that starts or ends, and hand on the rest in a later task', async () => {
    const listed = [{ ...pane('p1', 'w1', 't1'), alive: true }]
    const events = [up('p1', true), { type: 'workspace.updated', workspace: workspace('w2') } as ActivityEvent, up('p1', false), up('p1', true)]
    expect(uptoProcessChange(listed, events)).toBe(3)
    expect(uptoProcessChange([{ ...listed[0]!, alive: false }], events.slice(3))).toBe(1)
    // A pane not listed yet starts nothing the page shows.
    expect(uptoProcessChange([], events)).toBe(4)

    const calls: number[][] = []
    const bursts = inBursts<number>((got) => {
      calls.push(got)
      return got[0] === 1 ? 2 : undefined
    })
    for (const n of [1, 2, 3, 4]) bursts.push(n)
    await vi.waitFor(() => expect(calls).toEqual([[1, 2, 3, 4], [3, 4]]), { timeout: HANG_MS })
  })
})
