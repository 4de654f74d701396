import { layoutOrder, recordById, workspaceThreads, workspaceTabs, type State } from '../store'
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

// A workspace's panes: its tabs by position, each tab's panes in layout order; ids without a
// pane record are skipped.
export function paneList(tabs: readonly Tab[], panes: readonly Pane[], workspaceId: string): PaneEntry[] {
  return workspaceTabs(tabs, workspaceId).flatMap((t) =>
    layoutOrder(t.layout).flatMap((id) => {
      const pane = recordById(panes, id)
      return pane ? [{ pane, tabId: t.id }] : []
    }),
  )
}

// A workspace row's height, a child row's, the space below the children, and the space between
// two workspace rows.
export const ROW_PX = 32
export const CHILD_PX = 28
const CHILDREN_MARGIN_PX = 4
export const ROW_GAP_PX = 2

// What the sidebar reads of the store for a workspace row.
export type RowInputs = Pick<State, 'mode' | 'tabs' | 'panes' | 'threads' | 'activeWorkspaceId' | 'focusedPaneId' | 'activeThreadId' | 'draftWorkspaceId' | 'expanded'>

export const rowInputs = (s: State): RowInputs => ({
  mode: s.mode,
  tabs: s.tabs,
  panes: s.panes,
  threads: s.threads,
  activeWorkspaceId: s.activeWorkspaceId,
  focusedPaneId: s.focusedPaneId,
  activeThreadId: s.activeThreadId,
  draftWorkspaceId: s.draftWorkspaceId,
  expanded: s.expanded,
})

export interface RowFacts {
  code: boolean
  // Code mode: the pane list; Thread mode: the thread list and whether the new-thread row tops it.
  entries: PaneEntry[]
  threads: readonly Thread[]
  newThreadShown: boolean
  count: number
  waiting: number
  current: boolean
  unfolded: boolean
  childrenShown: boolean
  childHighlighted: boolean
  // How many child rows are drawn under the row.
  children: number
}

// What a workspace row shows, from the store.
export function rowFacts(s: RowInputs, workspaceId: string): RowFacts {
  const code = s.mode === 'code'
  const entries = code ? paneList(s.tabs, s.panes, workspaceId) : []
  const threads = code ? NO_THREADS : workspaceThreads(s.threads, workspaceId)
  const newThreadShown = !code && s.activeThreadId === undefined && s.draftWorkspaceId === workspaceId
  const count = code ? entries.length : threads.length
  const unfolded = s.expanded[workspaceId] === true
  const childrenShown = unfolded && (code ? entries.length > 0 : threads.length > 0 || newThreadShown)
  return {
    code,
    entries,
    threads,
    newThreadShown,
    count,
    waiting: code ? entries.filter((e) => e.pane.status === 'waiting').length : 0,
    current: code ? s.activeWorkspaceId === workspaceId : newThreadShown,
    unfolded,
    childrenShown,
    childHighlighted: childrenShown && (!code || entries.some((e) => e.pane.id === s.focusedPaneId)),
    children: childrenShown ? (code ? entries.length : threads.length + (newThreadShown ? 1 : 0)) : 0,
  }
}

const NO_THREADS: readonly Thread[] = []

// The height of a workspace row with its children, before it is drawn and measured; a folded
// row is one row high whatever it holds.
export function rowEstimate(s: RowInputs, workspaceId: string): number {
  if (s.expanded[workspaceId] !== true) return ROW_PX
  const { children } = rowFacts(s, workspaceId)
  return ROW_PX + (children > 0 ? children * CHILD_PX + CHILDREN_MARGIN_PX : 0)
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
