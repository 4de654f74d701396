import { api } from '../api'
import { recordById, type State } from '../store'
import type { PaneStatus } from '../types'
import { words } from '../words'
import { errorText } from '../errors'
import { paneContext, shortcutKeys } from '../frame/shortcuts'
import { DEFAULT_BROWSER_URL } from '../browser/address'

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
  key: string
  group: string
  label: string
  icon: CommandIcon
  // A shortcut in its macOS form, shown through the shared hint formatter.
  hint?: string
  meta?: CommandMeta
  // Whether the menu closes before the action runs; commands that open a dialog replace the menu.
  closeFirst: boolean
  run: () => void
  // The label and the group lower-cased, as the filter compares them.
  search: { label: string; group: string }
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

// Every command in menu order; conditions are read from `s` at the time of the call. One pass over
// the records, each looking up its workspace by id.
export function buildCommands(s: State): Command[] {
  const out: Command[] = []
  const add = (group: string, key: string, label: string, icon: CommandIcon, closeFirst: boolean, run: () => void, extra: Partial<Command> = {}) =>
    out.push({ key, group, label, icon, closeFirst, run, search: { label: label.toLowerCase(), group: group.toLowerCase() }, ...extra })
  const active = s.activeWorkspaceId
  const context = paneContext(s)
  const nameOf = (workspaceId: string) => recordById(s.workspaces, workspaceId)?.name ?? ''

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

  for (const p of s.panes.filter((p) => p.kind !== 'browser')) {
    const icon: CommandIcon = p.kind === 'agent' && p.engine ? { engine: p.engine } : 'terminal'
    add('Panes', p.id, paneRowLabel(p), icon, true, () => s.openTarget({ type: 'pane', id: p.id }), {
      meta: { kind: 'pane', workspace: nameOf(p.workspaceId), status: p.status },
    })
  }
  for (const t of s.threads) {
    add('Threads', t.id, t.title, 'chats', true, () => s.openThread(t.id), { meta: { kind: 'thread', workspace: nameOf(t.workspaceId) } })
  }
  for (const w of s.workspaces) {
    add('Workspaces', w.id, w.name, 'folder', true, () => s.showWorkspaceInCode(w.id), { meta: { kind: 'workspace', path: w.path } })
  }
  return out
}

// The commands whose label or group holds the trimmed query (any letter case), in menu order.
export function filterCommands(commands: readonly Command[], query: string): readonly Command[] {
  const q = query.trim().toLowerCase()
  if (q === '') return commands
  return commands.filter((c) => c.search.label.includes(q) || c.search.group.includes(q))
}

// Runs a command the way the menu does: closing first when the command says so; never awaited.
export function runCommand(s: Pick<State, 'openDialog'>, command: Command): void {
  if (command.closeFirst) s.openDialog(null)
  command.run()
}
