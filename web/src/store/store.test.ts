import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  DEFAULT_PREFS, PREFS_KEY, TOAST_MS, findModel, fixComposer, initialData, layoutOrder, loadPrefs, mergeNotification,
  mergeThreadMessage, mergeThreadMessages, modelName, engineName, parsePrefs, removeById, savePrefs, upsert, useStore, activeTab,
  waitingCount, unreadCount,
} from '.'
import type { EngineDescriptor, Layout, Message, NotificationRecord, Pane, Tab } from '../types'

beforeEach(() => {
  localStorage.clear()
  useStore.setState(initialData())
})

describe('preferences load', () => {
  it.each([
    ['absent', null, {}],
    ['not JSON', '{theme', {}],
    ['not an object', '[1,2]', {}],
    ['null', 'null', {}],
    ['one member', '{"theme":"light"}', { theme: 'light' }],
    ['stray keys ignored', '{"theme":"light","bogus":1,"__proto__":{"x":1}}', { theme: 'light' }],
    ['wrong types fall back one by one', '{"sidebarOpen":"no","sideWidth":"wide","sounds":false}', { sounds: false }],
    ['values out of their set', '{"mode":"grid","theme":"blue","sideTab":"logs","sideWidth":-5,"terminalFontSize":0}', {}],
    ['non-finite number', '{"sideWidth":1e999}', {}],
    ['empty engine id', '{"defaultEngine":""}', {}],
    [
      'every member',
      '{"mode":"thread","theme":"light","sidebarOpen":false,"sideOpen":false,"sideTab":"notes","sideWidth":500,"defaultEngine":"codex","terminalFontSize":14,"notifyWhenAway":false,"sounds":false}',
      { mode: 'thread', theme: 'light', sidebarOpen: false, sideOpen: false, sideTab: 'notes', sideWidth: 500, defaultEngine: 'codex', terminalFontSize: 14, notifyWhenAway: false, sounds: false },
    ],
  ])('%s', (_name, text, expected) => {
    const prefs = parsePrefs(text)
    expect(prefs).toEqual({ ...DEFAULT_PREFS, ...expected })
    expect(Object.keys(prefs).sort()).toEqual(Object.keys(DEFAULT_PREFS).sort())
  })

  it('reads local storage and survives a storage that throws', () => {
    localStorage.setItem(PREFS_KEY, '{"theme":"light"}')
    expect(loadPrefs().theme).toBe('light')
    expect(loadPrefs({ getItem: () => { throw new Error('denied') } })).toEqual(DEFAULT_PREFS)
  })
})

describe('preferences save', () => {
  it('stores exactly the ten preferences and ignores a failing storage', () => {
    useStore.getState().setPrefs({ theme: 'light', mode: 'thread' })
    const stored = JSON.parse(localStorage.getItem(PREFS_KEY)!)
    expect(stored).toEqual({ ...DEFAULT_PREFS, theme: 'light', mode: 'thread' })
    expect(() => savePrefs(DEFAULT_PREFS, { setItem: () => { throw new Error('full') } })).not.toThrow()
  })
  it('a member changed without saving is saved by the next save', () => {
    useStore.setState({ mode: 'thread' })
    useStore.getState().toggleSidebar()
    expect(JSON.parse(localStorage.getItem(PREFS_KEY)!)).toMatchObject({ mode: 'thread', sidebarOpen: false })
  })
})

describe('record merging', () => {
  const a = { id: 'a', v: 1 }
  const b = { id: 'b', v: 1 }
  it('upsert appends a new id and replaces a known one in place, never mutating', () => {
    const list = [a, b]
    expect(upsert(list, { id: 'c', v: 1 })).toEqual([a, b, { id: 'c', v: 1 }])
    const replaced = upsert(list, { id: 'a', v: 2 })
    expect(replaced).toEqual([{ id: 'a', v: 2 }, b])
    expect(list).toEqual([a, b])
    expect(removeById(list, 'a')).toEqual([b])
  })

  const n = (id: string, at: string, read = false): NotificationRecord => ({
    id, at, read, kind: 'done', title: 't', body: '', target: { type: 'pane', id: 'p' },
  })
  it.each([
    ['a new newest one goes first', [n('2', '2026-01-02T00:00:00Z'), n('1', '2026-01-01T00:00:00Z')], n('3', '2026-01-03T00:00:00Z'), ['3', '2', '1']],
    ['a known one keeps its place', [n('2', '2026-01-02T00:00:00Z'), n('1', '2026-01-01T00:00:00Z')], n('1', '2026-01-01T00:00:00Z', true), ['2', '1']],
    ['an older new one goes by its time', [n('3', '2026-01-03T00:00:00Z'), n('1', '2026-01-01T00:00:00Z')], n('2', '2026-01-02T00:00:00Z'), ['3', '2', '1']],
    ['the oldest goes last', [n('3', '2026-01-03T00:00:00Z')], n('1', '2026-01-01T00:00:00Z'), ['3', '1']],
    ['a time that does not parse goes first', [n('3', '2026-01-03T00:00:00Z')], n('x', 'soon'), ['x', '3']],
    ['into an empty list', [], n('1', '2026-01-01T00:00:00Z'), ['1']],
  ])('notifications: %s', (_name, list, incoming, ids) => {
    const merged = mergeNotification(list, incoming)
    expect(merged.map((r) => r.id)).toEqual(ids)
    expect(merged.filter((r) => r.id === incoming.id)).toEqual([incoming])
  })
  it('a snapshot of new notifications, newest first, keeps its order', () => {
    const snapshot = [n('5', '2026-01-05T00:00:00Z'), n('4', '2026-01-04T00:00:00Z'), n('3', '2026-01-04T00:00:00Z')]
    const start = [n('2', '2026-01-02T00:00:00Z')]
    const merged = snapshot.reduce(mergeNotification, start)
    expect(merged.map((r) => r.id)).toEqual(['5', '4', '3', '2'])
  })

  it('thread messages start a list and upsert into it', () => {
    const m = (id: string, text: string): Message => ({ id, threadId: 't', role: 'assistant', parts: [{ type: 'text', text }], createdAt: '' })
    let map = mergeThreadMessage({}, m('1', 'a'))
    map = mergeThreadMessage(map, m('2', 'b'))
    map = mergeThreadMessage(map, m('1', 'c'))
    expect(map.t!.map((x) => [x.id, (x.parts[0] as { text: string }).text])).toEqual([['1', 'c'], ['2', 'b']])
  })

  it('a batch of thread messages merges as one message after another does, leaving its input alone', () => {
    const m = (id: string, threadId: string, text: string): Message => ({ id, threadId, role: 'assistant', parts: [{ type: 'text', text }], createdAt: '' })
    const start = { t: [m('1', 't', 'a'), m('2', 't', 'b')], u: [m('9', 'u', 'z')] }
    const batch = [m('3', 't', 'c'), m('1', 't', 'd'), m('5', 'v', 'e'), m('3', 't', 'f'), m('6', 'v', 'g')]
    const frozen = JSON.stringify(start)
    expect(mergeThreadMessages(start, batch)).toEqual(batch.reduce(mergeThreadMessage, start))
    expect(mergeThreadMessages(start, batch).u).toBe(start.u)
    expect(JSON.stringify(start)).toBe(frozen)
  })

  it('a batch of messages equal to those listed keeps the map, its lists and records', () => {
    const m = (id: string, text: string, extra: Partial<Message> = {}): Message => ({ id, threadId: 't', role: 'assistant', parts: [{ type: 'text', text }], createdAt: '', ...extra })
    const start = { t: [m('1', 'a'), m('2', 'b', { attachments: ['/x'] })], u: [] }
    expect(mergeThreadMessages(start, [m('2', 'b', { attachments: ['/x'] }), m('1', 'a')])).toBe(start)
    const cases: [string, Message][] = [
      ['text', m('1', 'c')],
      ['a part more', { ...m('1', 'a'), parts: [{ type: 'text', text: 'a' }, { type: 'text', text: 'a' }] }],
      ['a key more', m('1', 'a', { attachments: [] })],
      ['an attachment', m('2', 'b', { attachments: ['/y'] })],
      ['a new message', m('3', 'a')],
    ]
    for (const [what, changed] of cases) {
      const out = mergeThreadMessages(start, [m('1', 'a'), changed])
      expect([what, out === start, out.u === start.u, out.t![0] === start.t[0]]).toEqual([what, false, true, changed.id !== '1'])
    }
  })
})

describe('lookups', () => {
  it('layout order is depth first and empty for null', () => {
    const layout: Layout = {
      type: 'split', direction: 'row', sizes: [0.5, 0.5], children: [
        { type: 'split', direction: 'column', sizes: [0.5, 0.5], children: [{ type: 'pane', paneId: 'a' }, { type: 'pane', paneId: 'b' }] },
        { type: 'pane', paneId: 'c' },
      ],
    }
    expect(layoutOrder(layout)).toEqual(['a', 'b', 'c'])
    expect(layoutOrder(null)).toEqual([])
  })

  const models = [
    { id: 'claude-opus-4-1-20250805', name: 'Opus 4.1' },
    { id: 'claude-haiku-x-more', name: 'Haiku more', more: true },
    { id: 'claude-sonnet-4-5-20250929', name: 'Sonnet 4.5' },
    { id: 'claude-sonnet-4-20250514', name: 'Sonnet 4' },
  ]
  it.each([
    ['sonnet', 'Sonnet 4.5'],
    ['SONNET', 'Sonnet 4.5'],
    ['claude-sonnet-4-20250514', 'Sonnet 4'],
    ['haiku', undefined],
    ['claude-haiku-x-more', 'Haiku more'],
    ['gpt', undefined],
  ])('model lookup of %s', (id, name) => {
    expect(findModel(models, id)?.name).toBe(name)
  })

  const engine = (id: string, installed: boolean, extra: Partial<EngineDescriptor> = {}): EngineDescriptor => ({
    id, name: id.toUpperCase(), models: [], defaultModel: '', efforts: ['medium'], installed, auth: null,
    installCommand: null, loginCommand: null, version: null, ...extra,
  })
  it('engine and model names fall back to the id', () => {
    const engines = [engine('claude', true, { name: 'Claude Code', models })]
    expect(engineName(engines, 'claude')).toBe('Claude Code')
    expect(engineName(engines, 'zed')).toBe('zed')
    expect(modelName(engines, 'claude', 'sonnet')).toBe('Sonnet 4.5')
    expect(modelName(engines, 'codex', 'gpt-5.4')).toBe('gpt-5.4')
  })

  it('active tab: the stored one while it exists, else the first by position', () => {
    const tab = (id: string, position: number, workspaceId = 'w'): Tab => ({ id, position, workspaceId, title: id, layout: null, createdAt: '', updatedAt: '' })
    const tabs = [tab('b', 1), tab('a', 0), tab('x', 0, 'v')]
    expect(activeTab(tabs, { w: 'b' }, 'w')?.id).toBe('b')
    expect(activeTab(tabs, { w: 'gone' }, 'w')?.id).toBe('a')
    expect(activeTab(tabs, {}, 'none')).toBeUndefined()
  })

  it('counts agents waiting and unread notifications', () => {
    const pane = (kind: Pane['kind'], status: Pane['status']) => ({ kind, status }) as Pane
    expect(waitingCount([pane('agent', 'waiting'), pane('shell', 'waiting'), pane('agent', 'done')])).toBe(1)
    expect(unreadCount([{ read: false }, { read: true }] as NotificationRecord[])).toBe(1)
  })

  const claude = engine('claude', true, {
    models: [{ id: 'opus', name: 'Opus' }, { id: 'sonnet', name: 'Sonnet' }], defaultModel: 'sonnet',
    efforts: ['low', 'medium', 'high', 'xhigh', 'max'],
  })
  const codex = engine('codex', true, { models: [{ id: 'gpt-5.4', name: 'gpt-5.4' }], defaultModel: 'gpt-5.4', efforts: ['low', 'medium', 'high', 'xhigh'] })
  const composer = { engine: 'claude', model: 'sonnet', effort: 'max', mode: 'build' as const }
  it.each([
    ['preferred codex not installed: claude', [{ ...codex, installed: false }, claude], 'codex', { engine: 'claude', model: 'sonnet', effort: 'max' }],
    ['preferred codex installed', [claude, codex], 'codex', { engine: 'codex', model: 'gpt-5.4', effort: 'xhigh' }],
    ['preferred not listed: first installed', [codex, claude], 'zed', { engine: 'codex', model: 'gpt-5.4', effort: 'xhigh' }],
    ['only gemini installed: unchanged', [engine('gemini', true), { ...claude, installed: false }], 'gemini', composer],
    ['preferred gemini, claude installed', [engine('gemini', true), claude], 'gemini', { engine: 'claude' }],
    ['none installed: unchanged', [], 'claude', composer],
  ])('composer fix-up: %s', (_name, engines, preferred, expected) => {
    expect(fixComposer(composer, engines, preferred)).toMatchObject({ ...expected, mode: 'build' })
  })
})

describe('small actions', () => {
  it('toggleSide opens on a tab, closes on the same tab and reopens without one', () => {
    const s = () => useStore.getState()
    s().toggleSide('files')
    expect([s().sideOpen, s().sideTab]).toEqual([true, 'files'])
    s().toggleSide('files')
    expect([s().sideOpen, s().sideTab]).toEqual([false, 'files'])
    s().toggleSide()
    expect([s().sideOpen, s().sideTab]).toEqual([true, 'files'])
    s().toggleSide('dashboard')
    expect([s().sideOpen, s().sideTab]).toEqual([true, 'dashboard'])
  })

  it('toggleExpanded treats absent as false; setDash merges; openDialog sets and clears', () => {
    const s = () => useStore.getState()
    s().toggleExpanded('w')
    expect(s().expanded).toEqual({ w: true })
    s().toggleExpanded('w')
    expect(s().expanded).toEqual({ w: false })
    s().setDash({ query: 'x' })
    expect(s().dash).toEqual({ groupBy: 'project', filter: 'all', query: 'x' })
    s().openDialog({ kind: 'settings' })
    expect(s().dialog).toEqual({ kind: 'settings' })
    s().openDialog(null)
    expect(s().dialog).toBeNull()
  })

  describe('toast', () => {
    beforeEach(() => vi.useFakeTimers())
    afterEach(() => vi.useRealTimers())
    it('a newer toast keeps its own full four seconds', () => {
      const s = () => useStore.getState()
      s().toast('one')
      expect(s().toastMsg).toMatchObject({ text: 'one', tone: 'info' })
      vi.advanceTimersByTime(3000)
      s().toast('two', 'error')
      const id = s().toastMsg!.id
      vi.advanceTimersByTime(1000)
      expect(s().toastMsg).toMatchObject({ id, text: 'two', tone: 'error' })
      vi.advanceTimersByTime(TOAST_MS - 1001)
      expect(s().toastMsg?.text).toBe('two')
      vi.advanceTimersByTime(1)
      expect(s().toastMsg).toBeUndefined()
    })
  })
})
