import { DEFAULT_BROWSER_URL } from '../browser/address'
import { hint, isCommand, matches } from '../keys'
import { recordById, toastError, useStore, type State } from '../store'
import { closePaneAsking } from '../code/closing'
import { pickAndAddFolder } from './drops'
import { IS_MAC } from '../words'

// The window's keyboard shortcuts. Rows are tested from the top; the first whose key matches and
// whose condition holds runs.

type Condition = 'always' | 'code' | 'pane'

interface Row {
  id: string
  // What the shortcut does, as the Settings list names it.
  label: string
  // Its key combinations in the macOS form; the first is the one hints show.
  keys: readonly string[]
  when: Condition
  run: (s: State) => void
}

// The focused pane when it belongs to the active tab of the active workspace. A focus left on a
// pane that is no longer shown (after ⌘T or a workspace switch) counts as no focused pane.
export function shownFocusedPane(s: State) {
  const pane = recordById(s.panes, s.focusedPaneId)
  if (!pane || !s.activeWorkspaceId || pane.workspaceId !== s.activeWorkspaceId) return undefined
  return pane.tabId === s.activeTabByWorkspace[s.activeWorkspaceId] ? pane : undefined
}

// "Beside the focused pane in the active tab": the members of a pane request that place it, for
// the shortcuts and the Command menu alike.
export function paneContext(s: State) {
  const ws = s.activeWorkspaceId
  return {
    workspaceId: ws,
    tabId: ws ? s.activeTabByWorkspace[ws] : undefined,
    besidePaneId: shownFocusedPane(s)?.id,
  }
}

export const SHORTCUTS = [
  { id: 'palette', label: 'Command menu', keys: ['⌘K'], when: 'always', run: (s) => s.openDialog(s.dialog?.kind === 'palette' ? null : { kind: 'palette' }) },
  { id: 'codeMode', label: 'Code', keys: ['⌘1'], when: 'always', run: (s) => s.setPrefs({ mode: 'code' }) },
  { id: 'threadMode', label: 'Thread', keys: ['⌘2'], when: 'always', run: (s) => s.setPrefs({ mode: 'thread' }) },
  { id: 'browser', label: 'Browser pane', keys: ['⌥⌘B'], when: 'always', run: (s) => void s.openPane({ kind: 'browser', url: DEFAULT_BROWSER_URL, ...paneContext(s) }) },
  { id: 'sidebar', label: 'Sidebar', keys: ['⌘B'], when: 'always', run: (s) => s.toggleSidebar() },
  { id: 'files', label: 'Files', keys: ['⌥⌘F'], when: 'always', run: (s) => s.toggleSide('files') },
  { id: 'changes', label: 'Changes', keys: ['⇧⌘G'], when: 'always', run: (s) => s.toggleSide('changes') },
  { id: 'sidePanel', label: 'Side panel', keys: ['⌘J'], when: 'always', run: (s) => s.toggleSide() },
  { id: 'settings', label: 'Settings', keys: ['⌘,'], when: 'always', run: (s) => s.openDialog({ kind: 'settings' }) },
  { id: 'addFolder', label: 'Add folder', keys: ['⌘O'], when: 'always', run: () => void pickAndAddFolder() },
  { id: 'terminalRight', label: 'New terminal right', keys: ['⌘D'], when: 'code', run: (s) => void s.openPane({ kind: 'shell', direction: 'row', ...paneContext(s) }) },
  { id: 'terminalBelow', label: 'New terminal below', keys: ['⇧⌘D'], when: 'code', run: (s) => void s.openPane({ kind: 'shell', direction: 'column', ...paneContext(s) }) },
  { id: 'newTab', label: 'New tab', keys: ['⌘T'], when: 'code', run: (s) => void s.newTab().catch(toastError) },
  { id: 'closePane', label: 'Close pane', keys: ['⌘W'], when: 'pane', run: (s) => closePaneAsking(shownFocusedPane(s)!) },
  { id: 'nextTab', label: 'Next tab', keys: ['⇧⌘]', '⌘}'], when: 'code', run: (s) => s.cycleTab(1) },
  { id: 'previousTab', label: 'Previous tab', keys: ['⇧⌘[', '⌘{'], when: 'code', run: (s) => s.cycleTab(-1) },
  { id: 'nextPane', label: 'Next pane', keys: ['⌘]'], when: 'code', run: (s) => s.focusNeighbor(1) },
  { id: 'previousPane', label: 'Previous pane', keys: ['⌘['], when: 'code', run: (s) => s.focusNeighbor(-1) },
  { id: 'zoom', label: 'Maximize pane', keys: ['⇧⌘↵'], when: 'pane', run: (s) => s.toggleZoom(shownFocusedPane(s)!.id) },
  {
    id: 'find',
    label: 'Find in terminal',
    keys: ['⌘F'],
    when: 'pane',
    run: (s) => {
      const pane = shownFocusedPane(s)!
      s.setSearchPane(s.searchPaneId === pane.id ? undefined : pane.id)
    },
  },
] as const satisfies readonly Row[]

// Keys that act inside one field only, not through the window's shortcuts above: the combination
// in the macOS form, and the hint as the platform writes it.
export const FIELD_KEYS = {
  // In the file editor; its own Mod-S makes it Control+S outside macOS.
  save: { keys: '⌘S', hint: IS_MAC ? '⌘S' : 'Ctrl+S' },
  // In the commit box, with ⌘ or Control held.
  commit: { keys: '⌘↵', hint: IS_MAC ? '⌘↵' : 'Ctrl+Enter' },
  // In the notes, by the page's key rule (Control+Enter alone is a line break there).
  send: { keys: '⌘↵', hint: hint('⌘↵') },
} as const

export type ShortcutId = (typeof SHORTCUTS)[number]['id']

export function shortcutRow(id: ShortcutId): Row {
  return SHORTCUTS.find((r) => r.id === id)!
}

// The key combination a hint shows for the shortcut, in the macOS form.
export function shortcutKeys(id: ShortcutId): string {
  return shortcutRow(id).keys[0]!
}

// The shortcut's hint as the platform writes it: "⌘B" on macOS, "Ctrl+Shift+B" elsewhere.
export function shortcutHint(id: ShortcutId): string {
  return hint(shortcutKeys(id))
}

function holds(row: Row, s: State): boolean {
  if (row.when === 'always') return true
  if (s.mode !== 'code' || s.dialog) return false
  if (row.when === 'code') return true
  const pane = shownFocusedPane(s)
  return pane !== undefined && !(row.id === 'find' && pane.kind === 'browser')
}

// Runs the shortcut of a key press. A handled key has its default prevented and goes no further;
// any other key goes on as usual. Answers whether the key was handled.
export function handleShortcut(e: KeyboardEvent): boolean {
  if (!isCommand(e)) return false
  const s = useStore.getState()
  const row: Row | undefined = SHORTCUTS.find((r) => r.keys.some((k) => matches(e, k)))
  if (!row || !holds(row, s)) return false
  e.preventDefault()
  e.stopPropagation()
  row.run(s)
  return true
}
