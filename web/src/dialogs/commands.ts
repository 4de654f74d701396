import { api } from '../api'
import { recordById, type State } from '../store'
import type { PaneStatus } from '../types'
import { words } from '../words'
import { errorText } from '../errors'
import { paneContext, shortcutKeys } from '../frame/shortcuts'
import { DEFAULT_BROWSER_URL } from '../browser/address'
import { lowerContains } from '../kit/contains'

// The Command menu's commands, derived from the store.

export type CommandIcon =
  | { engine: string }
  | 'terminal' | 'globe' | 'rocket' | 'history' | 'chats' | 'folder' | 'robot' | 'panelLeft' | 'panelRight' | 'moon'

export type CommandMeta =
  | { kind: 'pane'; workspace: string; status: PaneStatus }
  | { kind: 'thread'; workspace: string }
  | { kind: 'workspace'; path: string }

export interface Command {
  // Unique within the menu.
  readonly key: string
  readonly group: string
  readonly label: string
  readonly icon: CommandIcon
  // A shortcut in its macOS form, shown through the shared hint formatter.
  readonly hint?: string
  readonly meta?: CommandMeta
  // Whether the menu closes before the action runs; commands that open a dialog replace the menu.
  readonly closeFirst: boolean
  run(): void
}

// The label of a pane row: "{label}: {title}" for an agent pane with a title of its own.
export function paneRowLabel(p: { kind: string; label: string; title: string }): string {
  return p.kind === 'agent' && p.title !== '' && p.title !== 'New agent' ? `${p.label}: ${p.title}` : p.label
}

// The members of the store that the commands are built from: the menu builds them again when one
// of these changes, and only then.
export const commandInputs = (s: State) => ({
  engines: s.engines,
  activeWorkspaceId: s.activeWorkspaceId,
  activeTabByWorkspace: s.activeTabByWorkspace,
  focusedPaneId: s.focusedPaneId,
  theme: s.theme,
  panes: s.panes,
  threads: s.threads,
  workspaces: s.workspaces,
})

// The commands of actions in menu order (new panes, then the other actions); conditions are read
// from `s` at the time of the call.
function actionCommands(s: State): Command[] {
  const out: Command[] = []
  const add = (group: string, key: string, label: string, icon: CommandIcon, closeFirst: boolean, run: () => void, extra: Partial<Command> = {}) =>
    out.push({ key, group, label, icon, closeFirst, run, ...extra })
  const active = s.activeWorkspaceId
  const context = paneContext(s)

  for (const e of s.engines.filter((e) => e.installed)) {
    add('New pane', `new:${e.id}`, e.name, { engine: e.id }, true, () => void s.openPane({ kind: 'agent', engine: e.id, ...context }))
  }
  add('New pane', 'terminal', 'Terminal', 'terminal', true, () => void s.openPane({ kind: 'shell', ...context }), { hint: shortcutKeys('terminalRight') })
  add('New pane', 'browser', 'Browser', 'globe', true, () => void s.openPane({ kind: 'browser', url: DEFAULT_BROWSER_URL, ...context }), { hint: shortcutKeys('browser') })

  add('Actions', 'launch', 'Launch preset', 'rocket', false, () => s.openDialog({ kind: 'launch' }))
  if (active !== undefined) {
    add('Actions', 'resume', 'Resume a conversation', 'history', false, () => s.openDialog({ kind: 'conversations', workspaceId: active }))
  }
  add('Actions', 'newThread', 'New thread', 'chats', true, () => s.newThread())
  add('Actions', 'addWorkspace', 'Add workspace', 'folder', false, () => s.openDialog({ kind: 'newWorkspace' }), { hint: shortcutKeys('addFolder') })
  add('Actions', 'agents', 'Agents and sign in', 'robot', false, () => s.openDialog({ kind: 'agents' }))
  for (const e of s.engines) {
    const action = !e.installed ? 'install' : e.auth?.loggedIn === false ? 'login' : undefined
    if (!action) continue
    const label = action === 'install' ? `Install ${e.name}` : `Log in to ${e.name}`
    add('Actions', `setup:${e.id}`, label, { engine: e.id }, false, () => s.openDialog({ kind: 'setup', engine: e.id, action }))
  }
  if (active !== undefined) {
    add('Actions', 'reveal', `Open workspace in ${words.fileManager}`, 'folder', true, () => {
      api.openIn(active, 'finder').catch((e: unknown) => s.toast(errorText(e), 'error'))
    })
  }
  add('Actions', 'sidebar', 'Toggle sidebar', 'panelLeft', true, () => s.toggleSidebar(), { hint: shortcutKeys('sidebar') })
  add('Actions', 'side', 'Toggle side panel', 'panelRight', true, () => s.toggleSide(), { hint: shortcutKeys('sidePanel') })
  add('Actions', 'theme', 'Switch theme', 'moon', true, () => s.setPrefs({ theme: s.theme === 'dark' ? 'light' : 'dark' }))

  return out
}

// A group of rows made from stored records, in store order; a row is named by its place `i` in it.
interface RecordGroup {
  name: string
  // The position of its first row in the menu.
  from: number
  key(i: number): string
  command(i: number): Command
  // Appends the positions of the rows whose label holds the query (as `holds` tells), or all of
  // them when the group's name does: of every row of the group, or of the group's positions
  // among `among` from its index `start` on (positions in menu order); answers the index in
  // `among` past the group's.
  collect(holds: (text: string) => boolean, out: number[], among?: readonly number[], start?: number): number
}

function recordGroup<R extends { id: string }>(
  name: string,
  from: number,
  records: readonly R[],
  label: (record: R) => string,
  icon: (record: R) => CommandIcon,
  meta: (record: R) => CommandMeta,
  run: (record: R) => void,
): RecordGroup {
  return {
    name,
    from,
    key: (i) => records[i]!.id,
    command: (i) => {
      const r = records[i]!
      return { key: r.id, group: name, label: label(r), icon: icon(r), meta: meta(r), closeFirst: true, run: () => run(r) }
    },
    collect: (holds, out, among, start = 0) => {
      const all = holds(name)
      if (among === undefined) {
        for (let i = 0; i < records.length; i++) if (all || holds(label(records[i]!))) out.push(from + i)
        return 0
      }
      let k = start
      for (; k < among.length && among[k]! < from + records.length; k++) {
        if (all || holds(label(records[among[k]! - from]!))) out.push(among[k]!)
      }
      return k
    },
  }
}

// The Command menu's rows, in menu order: the actions, then a row per pane (browsers aside), per
// thread and per workspace of the store. A row is named by its position. A year of use stores tens
// of thousands of threads: the command of a record's row is made only when asked for (the rows
// drawn, the row run), so that listing and filtering them makes no object per record.
export class CommandRows {
  readonly length: number
  private readonly actions: Command[]
  private readonly groups: RecordGroup[] = []
  private readonly made = new Map<number, Command>()

  constructor(s: State) {
    this.actions = actionCommands(s)
    const nameOf = (workspaceId: string) => recordById(s.workspaces, workspaceId)?.name ?? ''
    const panes = s.panes.filter((p) => p.kind !== 'browser')
    let from = this.actions.length
    this.groups.push(
      recordGroup('Panes', from, panes, paneRowLabel, (p) => (p.kind === 'agent' && p.engine ? { engine: p.engine } : 'terminal'),
        (p) => ({ kind: 'pane', workspace: nameOf(p.workspaceId), status: p.status }), (p) => s.openTarget({ type: 'pane', id: p.id })),
    )
    from += panes.length
    this.groups.push(
      recordGroup('Threads', from, s.threads, (t) => t.title, () => 'chats', (t) => ({ kind: 'thread', workspace: nameOf(t.workspaceId) }), (t) => s.openThread(t.id)),
    )
    from += s.threads.length
    this.groups.push(
      recordGroup('Workspaces', from, s.workspaces, (w) => w.name, () => 'folder', (w) => ({ kind: 'workspace', path: w.path }), (w) => s.showWorkspaceInCode(w.id)),
    )
    this.length = from + s.workspaces.length
  }

  // The record group of a position past the actions.
  private groupAt(position: number): RecordGroup {
    let g = this.groups[0]!
    for (const next of this.groups) if (next.from <= position) g = next
    return g
  }

  // The command of the row at `position`, the same object each time it is asked for.
  command(position: number): Command {
    if (position < this.actions.length) return this.actions[position]!
    let c = this.made.get(position)
    if (c === undefined) {
      const g = this.groupAt(position)
      c = g.command(position - g.from)
      this.made.set(position, c)
    }
    return c
  }

  key(position: number): string {
    if (position < this.actions.length) return this.actions[position]!.key
    const g = this.groupAt(position)
    return g.key(position - g.from)
  }

  // The positions of the rows whose label or group holds the trimmed query (any letter case), in
  // menu order; only of `among` when given (positions in menu order).
  filter(query: string, among?: readonly number[]): number[] {
    const q = query.trim().toLowerCase()
    if (q === '' && !among) {
      const all = new Array<number>(this.length)
      for (let p = 0; p < all.length; p++) all[p] = p
      return all
    }
    const out: number[] = []
    const holds = lowerContains(q)
    const action = (c: Command) => holds(c.label) || holds(c.group)
    let k = 0
    if (among) {
      for (; k < among.length && among[k]! < this.actions.length; k++) if (action(this.actions[among[k]!]!)) out.push(among[k]!)
    } else {
      this.actions.forEach((c, p) => action(c) && out.push(p))
    }
    for (const g of this.groups) k = g.collect(holds, out, among, k)
    return out
  }

  // The indices in `positions` (in menu order) of the rows that head their group: the first of each
  // group among them, found by a search per group rather than a look at every row.
  groupHeads(positions: readonly number[]): number[] {
    // Where each group begins, actions' groups included, in menu order, and where the last ends.
    const starts: number[] = []
    this.actions.forEach((c, p) => (p === 0 || c.group !== this.actions[p - 1]!.group) && starts.push(p))
    for (const g of this.groups) starts.push(g.from)
    starts.push(this.length)
    const heads: number[] = []
    for (let g = 0; g + 1 < starts.length; g++) {
      // The first index whose position is at or past the group's start.
      let lo = heads.length === 0 ? 0 : heads[heads.length - 1]!
      let hi = positions.length
      while (lo < hi) {
        const mid = (lo + hi) >> 1
        if (positions[mid]! < starts[g]!) lo = mid + 1
        else hi = mid
      }
      if (lo < positions.length && positions[lo]! < starts[g + 1]!) heads.push(lo)
    }
    return heads
  }

  // `filter` as the query changes, key by key: a query that holds the one before (the user typed
  // on) filters the rows that one kept, since a label or group that holds it holds the one before.
  filterer(): (query: string) => readonly number[] {
    let last: { q: string; shown: readonly number[] } | undefined
    return (query) => {
      const q = query.trim().toLowerCase()
      last = { q, shown: last && last.q !== '' && q.includes(last.q) ? this.filter(q, last.shown) : this.filter(q) }
      return last.shown
    }
  }
}

// Runs a command the way the menu does: closing first when the command says so; never awaited.
export function runCommand(s: Pick<State, 'openDialog'>, command: Command): void {
  if (command.closeFirst) s.openDialog(null)
  command.run()
}
