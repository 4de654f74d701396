import { isCommand, matches } from '../keys'
import { useStore, type State } from '../store'
import { closePaneAsking } from '../code/closing'
import { pickAndAddFolder } from './drops'

// The window's keyboard shortcuts. Rows are tested from the top; the first whose key matches and
// whose condition holds runs.

type Condition = 'always' | 'code' | 'pane'

interface Row {
  keys: string[]
  when: Condition
  run: (s: State) => void
}

// The focused pane when it belongs to the active tab of the active workspace. A focus left on a
// pane that is no longer shown (after ⌘T or a workspace switch) counts as no focused pane.
export function shownFocusedPane(s: State) {
  const pane = s.panes.find((p) => p.id === s.focusedPaneId)
  if (!pane || !s.activeWorkspaceId || pane.workspaceId !== s.activeWorkspaceId) return undefined
  return pane.tabId === s.activeTabByWorkspace[s.activeWorkspaceId] ? pane : undefined
}

// "Beside the focused pane in the active tab": the members of a pane request that place it.
function beside(s: State) {
  const ws = s.activeWorkspaceId
  return {
    workspaceId: ws,
    tabId: ws ? s.activeTabByWorkspace[ws] : undefined,
    besidePaneId: shownFocusedPane(s)?.id,
  }
}

export const SHORTCUTS: readonly Row[] = [
  { keys: ['⌘K'], when: 'always', run: (s) => s.openDialog(s.dialog?.kind === 'palette' ? null : { kind: 'palette' }) },
  { keys: ['⌘1'], when: 'always', run: (s) => s.setPrefs({ mode: 'code' }) },
  { keys: ['⌘2'], when: 'always', run: (s) => s.setPrefs({ mode: 'thread' }) },
  { keys: ['⌥⌘B'], when: 'always', run: (s) => void s.openPane({ kind: 'browser', url: 'http://localhost:3000', ...beside(s) }) },
  { keys: ['⌘B'], when: 'always', run: (s) => s.toggleSidebar() },
  { keys: ['⌥⌘F'], when: 'always', run: (s) => s.toggleSide('files') },
  { keys: ['⇧⌘G'], when: 'always', run: (s) => s.toggleSide('changes') },
  { keys: ['⌘J'], when: 'always', run: (s) => s.toggleSide() },
  { keys: ['⌘,'], when: 'always', run: (s) => s.openDialog({ kind: 'settings' }) },
  { keys: ['⌘O'], when: 'always', run: () => void pickAndAddFolder() },
  { keys: ['⌘D'], when: 'code', run: (s) => void s.openPane({ kind: 'shell', direction: 'row', ...beside(s) }) },
  { keys: ['⇧⌘D'], when: 'code', run: (s) => void s.openPane({ kind: 'shell', direction: 'column', ...beside(s) }) },
  { keys: ['⌘T'], when: 'code', run: (s) => void s.newTab().catch((e: Error) => useStore.getState().toast(e.message, 'error')) },
  { keys: ['⌘W'], when: 'pane', run: (s) => closePaneAsking(shownFocusedPane(s)!) },
  { keys: ['⌘}', '⇧⌘]'], when: 'code', run: (s) => s.cycleTab(1) },
  { keys: ['⌘{', '⇧⌘['], when: 'code', run: (s) => s.cycleTab(-1) },
  { keys: ['⌘]'], when: 'code', run: (s) => s.focusNeighbor(1) },
  { keys: ['⌘['], when: 'code', run: (s) => s.focusNeighbor(-1) },
  { keys: ['⇧⌘↵'], when: 'pane', run: (s) => s.toggleZoom(shownFocusedPane(s)!.id) },
  {
    keys: ['⌘F'],
    when: 'pane',
    run: (s) => {
      const pane = shownFocusedPane(s)!
      s.setSearchPane(s.searchPaneId === pane.id ? undefined : pane.id)
    },
  },
]

function holds(row: Row, s: State): boolean {
  if (row.when === 'always') return true
  if (s.mode !== 'code' || s.dialog) return false
  if (row.when === 'code') return true
  const pane = shownFocusedPane(s)
  return pane !== undefined && !(row.keys[0] === '⌘F' && pane.kind === 'browser')
}

// Runs the shortcut of a key press. A handled key has its default prevented and goes no further;
// any other key goes on as usual. Answers whether the key was handled.
export function handleShortcut(e: KeyboardEvent): boolean {
  if (!isCommand(e)) return false
  const s = useStore.getState()
  const row = SHORTCUTS.find((r) => r.keys.some((k) => matches(e, k)))
  if (!row || !holds(row, s)) return false
  e.preventDefault()
  e.stopPropagation()
  row.run(s)
  return true
}
