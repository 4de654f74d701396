import { afterEach, describe, expect, it, vi } from 'vitest'
import { useStore, type State } from '../store'
import { fakeApi, settle } from '../test/fakeApi'
import { pane, thread, workspace } from '../test/records'
import { seededRandom, testSeed } from '../test/random'
import type { Conversation, EngineDescriptor } from '../types'
import { CommandRows, runCommand, type Command } from './commands'
import { clampIndex, dayGroup, displayTitle, enginesPresent, openPaneOf, visibleRows } from './conversations'
import { parseCopies } from './presets/seats'

describe('displayTitle', () => {
  it.each([
    ['Fix this [Image #1] please', 'Fix this please'],
    ['[Image #2]', 'Untitled conversation'],
    ['[image 12]', 'Untitled conversation'],
    ['Look at [Pasted text #3 +40 lines] now', 'Look at now'],
    ['see [FILE #1 src/a.ts]', 'see'],
    ['[Imagery] stays', '[Imagery] stays'],
    ['  many\n\t spaces  ', 'many spaces'],
    ['', 'Untitled conversation'],
    ['a [Image #1][Image #2] b', 'a b'],
  ])('%j shows as %j', (title, shown) => {
    expect(displayTitle(title)).toBe(shown)
  })
})

describe('dayGroup', () => {
  // Local times, so the rule is checked against the local midnight wherever the test runs.
  const at = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0, ms = 0) => new Date(y, mo - 1, d, h, mi, s, ms)
  const now = at(2026, 3, 10, 0, 0, 5).getTime()
  it.each([
    [at(2026, 3, 10, 0, 0, 0), 'Today'],
    [at(2026, 3, 9, 23, 59, 59, 999), 'Yesterday'],
    [at(2026, 3, 9, 0, 0, 0), 'Yesterday'],
    [at(2026, 3, 8, 23, 59, 59), 'This week'],
    [at(2026, 3, 4, 0, 0, 0), 'This week'],
    [at(2026, 3, 3, 23, 59, 59), 'Earlier'],
    [at(2026, 2, 17, 12), 'Earlier'],
  ])('%s is %s', (time, group) => {
    expect(dayGroup(time.toISOString(), now)).toBe(group)
  })
  it('counts a time just before midnight as today until the day turns', () => {
    const late = at(2026, 3, 9, 23, 59).toISOString()
    expect(dayGroup(late, at(2026, 3, 9, 23, 59, 30).getTime())).toBe('Today')
    expect(dayGroup(late, at(2026, 3, 10, 0, 0, 30).getTime())).toBe('Yesterday')
  })
  it('puts an unreadable time under Earlier', () => {
    expect(dayGroup('soon', now)).toBe('Earlier')
  })
})

describe('visibleRows', () => {
  const entry = (engine: 'claude' | 'codex', id: string, title: string, updatedAt: string): Conversation => ({
    engine, id, title, messages: 3, updatedAt,
  })
  const entries = [
    entry('codex', 'x1', 'Rename the image loader', '2026-03-01T10:00:00Z'),
    entry('claude', 'c1', 'Fix this [Image #1] please', '2026-03-10T10:00:00Z'),
    entry('claude', 'c2', '[Image #2]', '2026-03-09T10:00:00Z'),
    entry('claude', 'c3', 'Fix the build', '2026-03-05T10:00:00Z'),
  ]
  const ids = (filter: string, query: string) => visibleRows(entries, filter, query).map((e) => e.id)
  it.each([
    ['all', '', ['c1', 'c2', 'c3', 'x1']],
    ['codex', '', ['x1']],
    ['claude', '', ['c1', 'c2', 'c3']],
    ['all', '  FIX ', ['c1', 'c3']],
    ['all', 'image', ['x1']],
    ['claude', 'image', []],
    ['all', 'untitled', ['c2']],
    ['gemini', '', []],
  ])('filter %s, query %j', (filter, query, expected) => {
    expect(ids(filter, query)).toEqual(expected)
  })
  it('lists the engines present in order of first appearance', () => {
    expect(enginesPresent(entries)).toEqual(['codex', 'claude'])
  })
  it.each([
    [0, 0, 0], [3, 0, 0], [3, 2, 1], [1, 4, 1], [-1, 4, 0],
  ])('index %i of %i rows is %i', (index, count, clamped) => {
    expect(clampIndex(index, count)).toBe(clamped)
  })
  it('finds the first pane of the same workspace resuming the entry', () => {
    const panes = [
      pane('p1', 'w2', 't2', { kind: 'agent', resumeId: 'c1' }),
      pane('p2', 'w1', 't1', { kind: 'agent', resumeId: 'c2' }),
      pane('p3', 'w1', 't1', { kind: 'agent', resumeId: 'c1' }),
      pane('p4', 'w1', 't1', { kind: 'agent', resumeId: 'c1' }),
    ]
    expect(openPaneOf(panes, 'w1', 'c1')?.id).toBe('p3')
    expect(openPaneOf(panes, 'w1', 'x1')).toBeUndefined()
  })
})

describe('parseCopies', () => {
  it.each([
    ['2', 2], ['9', 6], ['6', 6], ['2.5', 2], ['5.99', 5], ['', 1], ['  ', 1], ['0', 1], ['-3', 1], ['abc', 1], ['0.5', 1], [' 3 ', 3],
  ])('%j gives %i', (text, copies) => {
    expect(parseCopies(text)).toBe(copies)
  })
})

const engine = (id: string, name: string, installed: boolean, loggedIn: boolean | null = true) =>
  ({ id, name, installed, auth: loggedIn === null ? null : { loggedIn }, models: [], efforts: [], defaultModel: '' }) as unknown as EngineDescriptor

// Every command of the menu's rows, in menu order.
const buildCommands = (s: State): Command[] => {
  const rows = new CommandRows(s)
  return Array.from({ length: rows.length }, (_, p) => rows.command(p))
}
const filterCommands = (s: State, query: string): Command[] => {
  const rows = new CommandRows(s)
  return rows.filter(query).map((p) => rows.command(p))
}

describe('Command menu rows', () => {
    afterEach(() => vi.restoreAllMocks())

  const state = (patch: Partial<State>): State => ({ ...useStore.getState(), ...patch })
  const rows = (s: State, query = '') => filterCommands(s, query).map((c) => `${c.group} / ${c.label}`)

  it('lists a fresh store without workspace rows, in menu order', () => {
    expect(rows(state({ engines: [engine('claude', 'Claude Code', true), engine('codex', 'Codex', false)] }))).toEqual([
      'New pane / Claude Code',
      'New pane / Terminal',
      'New pane / Browser',
      'Actions / Launch preset',
      'Actions / New thread',
      'Actions / Add workspace',
      'Actions / Agents and sign in',
      'Actions / Install Codex',
      'Actions / Toggle sidebar',
      'Actions / Toggle side panel',
      'Actions / Switch theme',
    ])
  })

  const full = () =>
    state({
      engines: [engine('claude', 'Claude Code', true), engine('codex', 'Codex', true, false), engine('gemini', 'Gemini', false, null)],
      workspaces: [workspace('w1', { name: 'api' }), workspace('w2', { name: 'web' })],
      activeWorkspaceId: 'w1',
      activeTabByWorkspace: { w1: 't1' },
      focusedPaneId: 'p1',
      panes: [
        pane('p1', 'w1', 't1', { kind: 'agent', engine: 'claude', label: 'Agent 2', title: 'Fix the build', status: 'working' }),
        pane('p2', 'w2', 't2', { kind: 'agent', engine: 'codex', label: 'Agent 1', title: 'New agent' }),
        pane('p3', 'w1', 't1', { kind: 'browser', label: 'Browser' }),
        pane('p4', 'gone', 't9', { kind: 'shell', label: 'Terminal 1', title: 'zsh' }),
      ],
      threads: [thread('h1', 'w2', { title: 'Plan the release' })],
    })

  it('adds the workspace, set-up, pane, thread and workspace rows', () => {
    expect(rows(full())).toEqual([
      'New pane / Claude Code',
      'New pane / Codex',
      'New pane / Terminal',
      'New pane / Browser',
      'Actions / Launch preset',
      'Actions / Resume a conversation',
      'Actions / New thread',
      'Actions / Add workspace',
      'Actions / Agents and sign in',
      'Actions / Log in to Codex',
      'Actions / Install Gemini',
      'Actions / Open workspace in file manager',
      'Actions / Toggle sidebar',
      'Actions / Toggle side panel',
      'Actions / Switch theme',
      'Panes / Agent 2: Fix the build',
      'Panes / Agent 1',
      'Panes / Terminal 1',
      'Threads / Plan the release',
      'Workspaces / api',
      'Workspaces / web',
    ])
  })

  it('gives panes, threads and workspaces their meta', () => {
    const meta = Object.fromEntries(buildCommands(full()).filter((c) => c.meta).map((c) => [c.key, c.meta]))
    expect(meta).toEqual({
      p1: { kind: 'pane', workspace: 'api', status: 'working' },
      p2: { kind: 'pane', workspace: 'web', status: 'idle' },
      p4: { kind: 'pane', workspace: '', status: 'idle' },
      h1: { kind: 'thread', workspace: 'web' },
      w1: { kind: 'workspace', path: '/home/u/w1' },
      w2: { kind: 'workspace', path: '/home/u/w2' },
    })
  })

  it('keeps keys unique', () => {
    const keys = buildCommands(full()).map((c) => c.key)
    expect(new Set(keys).size).toBe(keys.length)
  })

  it.each([
    ['pane', [
      'New pane / Claude Code', 'New pane / Codex', 'New pane / Terminal', 'New pane / Browser', 'Actions / Toggle side panel',
      'Panes / Agent 2: Fix the build', 'Panes / Agent 1', 'Panes / Terminal 1',
    ]],
    [' TERM ', ['New pane / Terminal', 'Panes / Terminal 1']],
    ['zzz', []],
  ])('query %j shows its rows in menu order', (query, expected) => {
    expect(rows(full(), query)).toEqual(expected)
  })

  // The pane, thread and workspace rows of a store drawn at random, beside those a walk that looks
  // every workspace up by a scan makes; every query filters them as a scan of the lower-cased
  // labels and groups does.
  it('builds and filters its rows as the scans do (seeded)', () => {
    const seed = testSeed()
    const random = seededRandom(seed)
    const below = (n: number) => Math.floor(random() * n)
    const letters = 'aAbBéÉ '
    const text = () => Array.from({ length: 1 + below(6) }, () => letters[below(letters.length)]).join('')
    for (let round = 0; round < 200; round++) {
      const spaces = Array.from({ length: below(6) }, (_, i) => workspace(`w${i}`, { name: text() }))
      const ids = ['w-gone', ...spaces.map((w) => w.id)]
      const s = state({
        workspaces: spaces,
        panes: Array.from({ length: below(12) }, (_, i) =>
          pane(`p${i}`, ids[below(ids.length)]!, 't', { kind: (['agent', 'shell', 'browser'] as const)[below(3)], label: text(), title: text(), engine: 'claude' }),
        ),
        threads: Array.from({ length: below(30) }, (_, i) => thread(`h${i}`, ids[below(ids.length)]!, { title: text() })),
      })
      const nameOf = (id: string) => s.workspaces.find((w) => w.id === id)?.name ?? ''
      const menu = new CommandRows(s)
      const commands = Array.from({ length: menu.length }, (_, p) => menu.command(p))
      const where = `seed ${seed}, round ${round}`
      expect(commands.filter((c) => c.group === 'Panes').map((c) => [c.key, c.meta]), where).toEqual(
        s.panes.filter((p) => p.kind !== 'browser').map((p) => [p.id, { kind: 'pane', workspace: nameOf(p.workspaceId), status: p.status }]),
      )
      expect(commands.filter((c) => c.group === 'Threads').map((c) => [c.key, c.label, c.meta]), where).toEqual(
        s.threads.map((t) => [t.id, t.title, { kind: 'thread', workspace: nameOf(t.workspaceId) }]),
      )
      // Each row's key is its command's.
      expect(commands.map((_c, p) => menu.key(p)), where).toEqual(commands.map((c) => c.key))
      // Queries typed on, cut back and replaced, as a user types them, through the menu's filter.
      const typed = menu.filterer()
      let query = ''
      for (let key = 0; key < 12; key++) {
        const edit = below(4)
        query = edit === 0 ? query + text() : edit === 1 ? query.slice(0, below(query.length + 1)) : edit === 2 ? ` ${text()} ` : (['PANE', 'thr', ''] as const)[below(3)]
        const q = query.trim().toLowerCase()
        const expected = commands.filter((c) => q === '' || c.label.toLowerCase().includes(q) || c.group.toLowerCase().includes(q))
        expect(menu.filter(query).map((p) => menu.command(p)), `${where}, query ${JSON.stringify(query)}`).toEqual(expected)
        const shown = typed(query)
        expect(shown.map((p) => menu.command(p)), `${where}, typed ${JSON.stringify(query)}`).toEqual(expected)
        // A row heads its group where its group is not the one of the row above it.
        expect(menu.groupHeads(shown), `${where}, headings of ${JSON.stringify(query)}`).toEqual(
          expected.flatMap((c, i) => (i === 0 || expected[i - 1]!.group !== c.group ? [i] : [])),
        )
      }
    }
  })

  it('shows the whole Actions group for "actions"', () => {
    const shown = rows(full(), 'actions')
    expect(shown).toHaveLength(11)
    expect(shown.every((r) => r.startsWith('Actions / '))).toBe(true)
  })

  it('opens new panes in the pane context and closes first; dialog rows replace the menu', () => {
    const openPane = vi.fn(() => Promise.resolve(undefined))
    const openDialog = vi.fn()
    const s = { ...full(), openPane, openDialog }
    const byLabel = (label: string) => buildCommands(s).find((c) => c.label === label)!
    runCommand(s, byLabel('Terminal'))
    expect(openDialog).toHaveBeenCalledWith(null)
    expect(openPane).toHaveBeenCalledWith({ kind: 'shell', workspaceId: 'w1', tabId: 't1', besidePaneId: 'p1' })
    openDialog.mockClear()
    runCommand(s, byLabel('Install Gemini'))
    expect(openDialog.mock.calls).toEqual([[{ kind: 'setup', engine: 'gemini', action: 'install' }]])
  })

  it('splits beside the focused pane only while it is shown, as the shortcut does', () => {
    const openPane = vi.fn(() => Promise.resolve(undefined))
    const terminal = (patch: Partial<State>) => {
      const s = { ...full(), openPane, openDialog: vi.fn(), ...patch }
      runCommand(s, buildCommands(s).find((c) => c.key === 'terminal')!)
      return openPane.mock.lastCall
    }
    expect(terminal({})).toEqual([{ kind: 'shell', workspaceId: 'w1', tabId: 't1', besidePaneId: 'p1' }])
    expect(terminal({ activeTabByWorkspace: { w1: 't2' } })).toEqual([{ kind: 'shell', workspaceId: 'w1', tabId: 't2' }])
    expect(terminal({ focusedPaneId: 'p2' })).toEqual([{ kind: 'shell', workspaceId: 'w1', tabId: 't1' }])
  })

  it('switches the theme and reports a failed reveal as an error toast', async () => {
    const api = fakeApi()
    const setPrefs = vi.fn()
    const toast = vi.fn()
    const s = { ...full(), theme: 'dark' as const, setPrefs, toast }
    buildCommands(s).find((c) => c.key === 'theme')!.run()
    expect(setPrefs).toHaveBeenCalledWith({ theme: 'light' })
    api.openIn.mockRejectedValue(new Error('No such folder'))
    buildCommands(s).find((c) => c.key === 'reveal')!.run()
    expect(api.openIn).toHaveBeenCalledWith('w1', 'finder')
    await settle()
    expect(toast).toHaveBeenCalledWith('No such folder', 'error')
  })
})
