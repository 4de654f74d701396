import { layoutOrder, workspaceTabs } from '../store'
import type { EngineDescriptor, Pane, PaneStatus, Tab, Thread, Workspace } from '../types'
import { runsThreads } from '../engines'

// What the sidebar derives from the store's records.

// The agents whose set-up the Agents button points at: a thread engine not installed, or one that
// reports itself signed out. A null auth, or one without loggedIn, does not count.
export function agentsBadgeCount(engines: readonly EngineDescriptor[]): number {
  return engines.filter((e) => runsThreads(e.id) && (!e.installed || e.auth?.loggedIn === false)).length
}

export function groups(workspaces: readonly Workspace[]): { pinned: Workspace[]; folders: Workspace[] } {
  return { pinned: workspaces.filter((w) => w.pinned), folders: workspaces.filter((w) => !w.pinned) }
}

export interface PaneEntry {
  pane: Pane
  tabId: string
}

// The panes of a pane list by id, made once per list: every drawn row looks its panes up in it.
const panesById = new WeakMap<readonly Pane[], Map<string, Pane>>()

// A workspace's panes: its tabs by position, each tab's panes in layout order; ids without a
// pane record are skipped.
export function paneList(tabs: readonly Tab[], panes: readonly Pane[], workspaceId: string): PaneEntry[] {
  let byId = panesById.get(panes)
  if (!byId) panesById.set(panes, (byId = new Map(panes.map((p) => [p.id, p]))))
  return workspaceTabs(tabs, workspaceId).flatMap((t) =>
    layoutOrder(t.layout).flatMap((id) => {
      const pane = byId.get(id)
      return pane ? [{ pane, tabId: t.id }] : []
    }),
  )
}

// Each workspace's threads in the order of `threadList`, made once per thread list: every drawn
// row takes its own from it.
const threadsByWorkspace = new WeakMap<readonly Thread[], Map<string, readonly Thread[]>>()
const NO_THREADS: readonly Thread[] = []

// A workspace's threads, the most recently updated first (time texts compared as text). The list
// is shared by every caller and never changed.
export function threadList(threads: readonly Thread[], workspaceId: string): readonly Thread[] {
  let index = threadsByWorkspace.get(threads)
  if (!index) {
    const lists = new Map<string, Thread[]>()
    for (const t of threads) {
      const list = lists.get(t.workspaceId)
      if (list) list.push(t)
      else lists.set(t.workspaceId, [t])
    }
    for (const list of lists.values()) list.sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0))
    threadsByWorkspace.set(threads, (index = lists))
  }
  return index.get(workspaceId) ?? NO_THREADS
}

// The status a pane row shows: the pane's own while it is alive, else "idle".
export function shownStatus(pane: Pane): PaneStatus {
  return pane.alive ? pane.status : 'idle'
}

export interface Pair {
  paneId: string
  tabId: string
}

// Where a dragged pane row would land: among its own tab's panes (a seat drop with the tab's new
// pane order), or as a move of its whole tab to `position` among the workspace's other tabs.
// `slot` is where the accent line goes among the rows without the dragged one.
export type Drop =
  | { kind: 'seat'; tabId: string; order: string[]; slot: number }
  | { kind: 'tab'; tabId: string; position: number; slot: number }

// The drop of `dragged` at `slot` (the number of other rows whose middle lies above the pointer),
// given the rows as shown and the workspace's tab ids by position; null when nothing would change.
// Next to a row of its own tab the pane changes seats; elsewhere its tab moves, the slot snapping
// to the nearer edge of another tab's run of rows (ties to the end).
export function computeDrop(pairs: readonly Pair[], tabOrder: readonly string[], dragged: string, slot: number): Drop | null {
  const from = pairs.findIndex((p) => p.paneId === dragged)
  const tabId = pairs[from]?.tabId
  if (tabId === undefined) return null
  const others = pairs.filter((p) => p.paneId !== dragged)
  const above = others[slot - 1]
  const at = others[slot]
  if (above?.tabId === tabId || at?.tabId === tabId) {
    if (slot === from) return null
    const own = others.filter((p) => p.tabId === tabId)
    const before = others.slice(0, slot).filter((p) => p.tabId === tabId).length
    const order = [...own.slice(0, before).map((p) => p.paneId), dragged, ...own.slice(before).map((p) => p.paneId)]
    return { kind: 'seat', tabId, order, slot }
  }
  let snapped = slot
  if (above && at && above.tabId === at.tabId) {
    const start = others.findIndex((p) => p.tabId === at.tabId)
    const end = others.findLastIndex((p) => p.tabId === at.tabId) + 1
    snapped = slot - start < end - slot ? start : end
  }
  const anchor = others.slice(0, snapped).findLast((p) => p.tabId !== tabId)
  const rank = (order: readonly string[]) => (anchor ? order.filter((t) => t !== tabId).indexOf(anchor.tabId) + 1 : 0)
  const shownTabs = [...new Set(pairs.map((p) => p.tabId))]
  if (rank(shownTabs) === shownTabs.indexOf(tabId)) return null
  return { kind: 'tab', tabId, position: rank(tabOrder), slot: snapped }
}
