import type { BranchEntry, GitFile, GitStatus } from '../../types'
import { splitPath } from '../files/files'

// The rules of the Changes tab and the branch switcher over the git status and the branch list.

// The staged entries and the unstaged ones, each in the server's order.
export function groups(files: readonly GitFile[]): { staged: GitFile[]; unstaged: GitFile[] } {
  return { staged: files.filter((f) => f.staged), unstaged: files.filter((f) => !f.staged) }
}

// The Commit button's text for the number of staged entries.
export function commitLabel(staged: number): string {
  if (staged === 0) return 'Commit'
  return `Commit ${staged} ${staged === 1 ? 'file' : 'files'}`
}

// Whether a commit may start: a message that is not blank, something staged, none under way.
export function canCommit(message: string, staged: number, committing: boolean): boolean {
  return message.trim() !== '' && staged > 0 && !committing
}

// The title of the question before discarding the given paths.
export function discardTitle(paths: readonly string[]): string {
  return paths.length === 1 ? `Discard changes to ${splitPath(paths[0]!).name}?` : `Discard ${paths.length} changes?`
}

export const DISCARD_BODY = 'Tracked files go back to their staged content, or to the last commit when nothing is staged. New files are moved to the Trash.'

export type NetworkKind = 'push' | 'pull'

export interface NetworkButton {
  kind: NetworkKind
  title: string
  text: string
}

// The pull and push buttons the branch bar shows, in that order: pull while behind; push while
// ahead, or "Publish" while the branch has no upstream but a commit.
export function networkButtons(status: GitStatus, running: NetworkKind | undefined): NetworkButton[] {
  const out: NetworkButton[] = []
  if (status.behind > 0) {
    out.push({ kind: 'pull', title: 'Pull (fast forward only)', text: running === 'pull' ? 'Pulling…' : `Pull ${status.behind}` })
  }
  const pushing = running === 'push'
  if (status.upstream !== undefined) {
    if (status.ahead > 0) {
      out.push({ kind: 'push', title: `Push to ${status.upstream}`, text: pushing ? 'Pushing…' : `Push ${status.ahead}` })
    }
  } else if (status.lastCommit !== undefined) {
    out.push({ kind: 'push', title: 'Publish this branch', text: pushing ? 'Pushing…' : 'Publish' })
  }
  return out
}

// The branches whose name holds the query in any letter case; all of them for an empty query.
export function shownBranches(branches: readonly BranchEntry[], query: string): BranchEntry[] {
  if (query === '') return [...branches]
  const needle = query.toLowerCase()
  return branches.filter((b) => b.name.toLowerCase().includes(needle))
}

const BRANCH_NAME = /^[A-Za-z0-9_./-]+$/

// Whether the query names a branch to create: not empty, not the exact name of a listed branch,
// and made only of ASCII letters, digits, "_", ".", "/" and "-".
export function canCreate(branches: readonly BranchEntry[], query: string): boolean {
  return query !== '' && BRANCH_NAME.test(query) && !branches.some((b) => b.name === query)
}

// A row of the branch list that the keyboard can take: the Create row, or a branch to switch to.
export type BranchPick = { create: string } | { branch: string }

// The rows that the arrow keys go through, in the order shown: the Create row when the query can
// be created, then every shown branch that can be chosen (neither the current one nor one checked
// out in another worktree).
export function branchPicks(branches: readonly BranchEntry[], query: string): BranchPick[] {
  const picks: BranchPick[] = canCreate(branches, query) ? [{ create: query }] : []
  for (const b of shownBranches(branches, query)) if (!b.current && b.worktree === undefined) picks.push({ branch: b.name })
  return picks
}
