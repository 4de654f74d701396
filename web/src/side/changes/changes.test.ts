import { describe, expect, it } from 'vitest'
import type { BranchEntry, GitStatus } from '../../types'
import { branchPicks, canCommit, canCreate, commitLabel, discardTitle, networkButtons, shownBranches } from './changes'

const status = (over: Partial<GitStatus>): GitStatus => ({ isRepo: true, branch: 'main', ahead: 0, behind: 0, files: [], ...over })
const last = { hash: 'abc1234', subject: 's', at: '2026-01-01T00:00:00+00:00' }

describe('commit box', () => {
  it.each([
    [0, 'Commit'],
    [1, 'Commit 1 file'],
    [2, 'Commit 2 files'],
  ])('%i staged reads "%s"', (n, text) => expect(commitLabel(n)).toBe(text))

  it.each([
    ['msg', 1, false, true],
    ['  \n ', 1, false, false],
    ['msg', 0, false, false],
    ['msg', 1, true, false],
  ])('message %j, %i staged, committing %s: %s', (message, staged, committing, ok) =>
    expect(canCommit(message, staged, committing)).toBe(ok))
})

describe('discard title', () => {
  it.each([
    [['src/a.ts'], 'Discard changes to a.ts?'],
    [['b.ts'], 'Discard changes to b.ts?'],
    [['a', 'b', 'c'], 'Discard 3 changes?'],
  ])('%j', (paths, title) => expect(discardTitle(paths)).toBe(title))
})

describe('pull and push buttons', () => {
  it.each([
    ['nothing to do', status({ upstream: 'origin/main', lastCommit: last }), undefined, []],
    ['behind and ahead', status({ upstream: 'origin/main', ahead: 2, behind: 3, lastCommit: last }), undefined, ['pull:Pull 3', 'push:Push 2']],
    ['pulling', status({ upstream: 'origin/main', ahead: 2, behind: 3, lastCommit: last }), 'pull', ['pull:Pulling…', 'push:Push 2']],
    ['no upstream with a commit', status({ lastCommit: last }), undefined, ['push:Publish']],
    ['publishing', status({ lastCommit: last }), 'push', ['push:Pushing…']],
    ['no upstream and no commit', status({}), undefined, []],
  ] as const)('%s', (_name, s, running, shown) => {
    expect(networkButtons(s, running).map((b) => `${b.kind}:${b.text}`)).toEqual(shown)
  })

  it('names the upstream in the push tooltip', () => {
    expect(networkButtons(status({ upstream: 'origin/x', ahead: 1 }), undefined)[0]!.title).toBe('Push to origin/x')
    expect(networkButtons(status({ lastCommit: last }), undefined)[0]!.title).toBe('Publish this branch')
  })
})

describe('branch switcher', () => {
  const branches: BranchEntry[] = [
    { name: 'main', current: true },
    { name: 'feat/Login', current: false },
    { name: 'feature', current: false },
  ]
  it.each([
    ['', ['main', 'feat/Login', 'feature']],
    ['FEAT', ['feat/Login', 'feature']],
    ['login', ['feat/Login']],
    ['zzz', []],
  ])('query %j shows %j', (query, names) => expect(shownBranches(branches, query).map((b) => b.name)).toEqual(names))

  it.each([
    ['feat', true],
    ['feature', false],
    ['Main', true],
    ['main', false],
    ['', false],
    ['bad name', false],
    ['a~b', false],
    ['a:b', false],
    ['fix/x_1.2-y', true],
    ['é', false],
  ])('can create %j: %s', (query, ok) => expect(canCreate(branches, query)).toBe(ok))

  it.each<[string, string[]]>([
    ['', ['branch:feat/Login', 'branch:feature']],
    ['main', []],
    ['Main', ['create:Main']],
    ['feat', ['create:feat', 'branch:feat/Login', 'branch:feature']],
    ['feature', ['branch:feature']],
    ['fix', ['create:fix']],
    ['a b', []],
  ])('query %j can take %j', (query, picks) => {
    const withWorktree = [...branches, { name: 'feat/agent', current: false, worktree: '/tmp/wt' }]
    expect(branchPicks(withWorktree, query).map((p) => ('create' in p ? `create:${p.create}` : `branch:${p.branch}`))).toEqual(picks)
  })
})
