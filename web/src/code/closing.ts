import { layoutOrder } from '../layout/ops'
import { toastError, useStore } from '../store'
import type { Pane, Tab } from '../types'

// What closing a pane or a tab asks first. Closing stops running processes; only that asks.

// Closes a pane; a working agent asks first. Serves the close button and the close shortcut alike.
export function closePaneAsking(pane: Pane): void {
  const s = useStore.getState()
  if (pane.kind === 'agent' && pane.status === 'working') {
    s.openDialog({
      kind: 'confirm',
      title: `Close “${pane.label}”?`,
      body: 'This agent is still working. Closing the pane stops it.',
      action: 'Stop and close',
      danger: true,
      onConfirm: () => useStore.getState().closePane(pane.id),
    })
  } else {
    s.closePane(pane.id)
  }
}

// The confirmation of closing a tab, or null when the tab closes at once: only a live pane that is
// not a browser pane is worth asking for, but the body counts every pane of the tab.
export function tabCloseQuestion(label: string, panes: readonly Pane[]): { title: string; body: string } | null {
  if (!panes.some((p) => p.kind !== 'browser' && p.alive)) return null
  const what = panes.length === 1 ? 'Its running pane' : `All ${panes.length} panes in it`
  return { title: `Close “${label}”?`, body: `${what} will stop. Worktrees stay on disk.` }
}

// The panes of a tab in layout order; ids without a pane record are skipped.
export function tabPanes(tab: Pick<Tab, 'layout'>, panes: readonly Pane[]): Pane[] {
  return layoutOrder(tab.layout).flatMap((id) => panes.find((p) => p.id === id) ?? [])
}

// Closes a tab, asking first when it holds a running pane. A failure becomes an error toast.
export function closeTabAsking(tab: Tab, label: string): void {
  const s = useStore.getState()
  const close = () =>
    useStore.getState().closeTab(tab.id).catch(toastError)
  const question = tabCloseQuestion(label, s.panes.filter((p) => p.tabId === tab.id))
  if (!question) {
    void close()
    return
  }
  s.openDialog({ kind: 'confirm', ...question, action: 'Close tab', danger: true, onConfirm: close })
}
