import { describe, expect, it } from 'vitest'
import { draggedOrder, edgeScrollStep, scrollToShow, tabDropIndex, tabIconPanes, tabLabel, tabMarker } from './tabs'
import { tabCloseQuestion } from './closing'
import { menuPath } from './NewPaneMenu'
import { centred, deadHeadline, deadHint, groupRestartText } from './DeadPaneView'
import { engineNeed } from './panes'
import { pane } from '../test/records'
import type { Pane } from '../types'

const p = (id: string, extra: Partial<Pane> = {}) => pane(id, 'w', 't', { label: id, title: '', ...extra })

describe('tab label', () => {
  const prompted = p('a', { kind: 'agent', title: 'Fix the login' })
  const ava = p('Ava', { kind: 'agent', title: 'New agent' })
  it.each<[string, string, Pane[], string]>([
    ['an automatic title with panes', 'New tab', [prompted, ava], 'Fix the login, Ava'],
    ['"Terminal" with a shell', 'Terminal', [p('zsh')], 'zsh'],
    ['"Browser" with a browser on www', 'Browser', [p('Browser', { kind: 'browser', url: 'https://www.example.com' })], 'example.com'],
    ['an automatic title without panes', 'Agents', [], 'Agents'],
    ['a title of the user', 'Backend', [prompted, ava], 'Backend'],
    ['a title that only looks automatic', 'new tab', [prompted], 'new tab'],
  ])('of %s', (_name, title, panes, label) => {
    expect(tabLabel({ title }, panes)).toBe(label)
  })
})

describe('tab marker', () => {
  it.each<[Pane['status'][], Pane['status'] | null]>([
    [['working', 'waiting'], 'waiting'],
    [['idle', 'working'], 'working'],
    [['done', 'error', 'idle'], null],
    [[], null],
  ])('of %j is %s', (statuses, marker) => {
    expect(tabMarker(statuses.map((status, i) => p(`p${i}`, { status })))).toBe(marker)
  })
})

describe('tab icons', () => {
  it('keep the first pane of each kind, agents by engine, at most three', () => {
    const panes = [
      p('c1', { kind: 'agent', engine: 'claude' }),
      p('c2', { kind: 'agent', engine: 'claude' }),
      p('x1', { kind: 'agent', engine: 'codex' }),
      p('s1'),
      p('b1', { kind: 'browser' }),
    ]
    expect(tabIconPanes(panes).map((x) => x.id)).toEqual(['c1', 'x1', 's1'])
    expect(tabIconPanes([p('s1'), p('s2'), p('b1', { kind: 'browser' })]).map((x) => x.id)).toEqual(['s1', 'b1'])
  })
})

describe('tab drag', () => {
  it.each<[number[], number, number]>([
    [[50, 150], 10, 0],
    [[50, 150], 100, 1],
    [[50, 150], 400, 2],
    [[50, 150], 50, 0],
  ])('centres %j with the pointer at %d give index %d', (centres, x, index) => {
    expect(tabDropIndex(centres, x)).toBe(index)
  })

  it.each<[string, number, string[]]>([
    ['a', 2, ['b', 'c', 'a']],
    ['c', 0, ['c', 'a', 'b']],
    ['b', 1, ['a', 'b', 'c']],
    ['z', 0, ['a', 'b', 'c']],
  ])('shows %s at %d', (id, index, order) => {
    expect(draggedOrder([{ id: 'a' }, { id: 'b' }, { id: 'c' }], id, index).map((t) => t.id)).toEqual(order)
  })
})

describe('closing a tab', () => {
  it.each<[string, Pane[], string | null]>([
    ['one running shell', [p('s')], 'Its running pane will stop. Worktrees stay on disk.'],
    ['three panes, one running', [p('s'), p('d', { alive: false }), p('b', { kind: 'browser' })], 'All 3 panes in it will stop. Worktrees stay on disk.'],
    ['dead panes and browsers', [p('d', { alive: false }), p('b', { kind: 'browser' })], null],
    ['no panes', [], null],
  ])('with %s', (_name, panes, body) => {
    const q = tabCloseQuestion('Backend', panes)
    expect(q?.body ?? null).toBe(body)
    if (q) expect(q.title).toBe('Close “Backend”?')
  })
})

describe('menu path', () => {
  it.each<[string, string]>([
    ['/tmp/abc', '/tmp/abc'],
    ['/'.padEnd(34, 'x'), '/'.padEnd(34, 'x')],
    ['/home/user/projects/vantrel-demo-app', '/home/user/pro…s/vantrel-demo-app'],
    ['0123456789abcdefghijklmnopqrstuvwxyzABCD', '0123456789abcd…mnopqrstuvwxyzABCD'],
  ])('%s reads %s', (path, shown) => {
    expect(menuPath(path)).toBe(shown)
  })
})

describe('engine need', () => {
  it.each<[boolean, { loggedIn: boolean } | null, string | null]>([
    [false, { loggedIn: true }, 'install'],
    [true, { loggedIn: false }, 'login'],
    [true, { loggedIn: true }, null],
    [true, null, null],
  ])('installed %s with auth %j needs %s', (installed, auth, need) => {
    expect(engineNeed({ installed, auth })).toBe(need)
  })
})

describe('dead pane', () => {
  const agent = (extra: Partial<Pane>) => p('a', { kind: 'agent', alive: false, ...extra })
  const shell = (extra: Partial<Pane>) => p('s', { alive: false, ...extra })
  it.each<[string, Pane, string, string, boolean]>([
    ['a shell that exited with 2', shell({ exitCode: 2 }), 'Exited with code 2', 'Restart to open a new shell here.', false],
    ['a shell without exit code', shell({}), 'Session paused', 'Restart to open a new shell here.', false],
    ['an agent that ended and can resume', agent({ exitCode: 0, resumeId: 'r' }), 'Session ended', 'Pick up the conversation where it left off.', true],
    ['an agent paused with a resume id', agent({ exitCode: null, resumeId: 'r' }), 'Session paused', 'Pick up the conversation where it left off.', true],
    ['an agent that failed with a resume id', agent({ exitCode: 1, resumeId: 'r' }), 'Exited with code 1', 'Pick up the conversation where it left off.', false],
    ['an agent without exit code or resume id', agent({}), 'Session paused', 'Restart to open a new session in this pane.', false],
  ])('%s', (_name, pane, headline, hint, isCentred) => {
    expect(deadHeadline(pane)).toBe(headline)
    expect(deadHint(pane)).toBe(hint)
    expect(centred(pane)).toBe(isCentred)
  })

  it.each<[string, Pane[], string | null]>([
    ['two resumable agents', [p('a', { kind: 'agent', resumeId: 'r' }), p('b', { kind: 'agent', resumeId: 'q' })], 'Resume all 2'],
    ['two agents and a shell', [p('a', { kind: 'agent', resumeId: 'r' }), p('b', { kind: 'agent', resumeId: 'q' }), p('s')], 'Restart all 3'],
    ['one pane', [p('s')], null],
  ])('group button for %s', (_name, siblings, text) => {
    expect(groupRestartText(siblings)).toBe(text)
  })
})

describe('tab strip scrolling', () => {
  it.each([
    [150, 0],
    [100 + 32, 0],
    [100 + 16, -6],
    [100, -12],
    [40, -12],
    [500 - 16, 6],
    [500 - 32, 0],
    [900, 12],
  ])('a drag at x %d scrolls by %d', (x, step) => {
    expect(edgeScrollStep({ left: 100, right: 500 }, x) + 0).toBe(step)
  })

  it.each([
    [0, { left: 50, right: 150 }, 0],
    [0, { left: 250, right: 350 }, 150],
    [200, { left: 100, right: 180 }, 100],
    [0, { left: 100, right: 500 }, 100],
    [100, { left: 150, right: 250 }, 100],
  ])('from %d, an item at %o is shown at %d', (from, item, to) => {
    expect(scrollToShow(from, 200, item)).toBe(to)
  })
})
