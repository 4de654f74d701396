import type { Pane, PaneStatus, Tab } from '../types'
import { paneDisplayName } from './panes'

// The titles the system gives tabs by itself; a tab so titled is labelled by its panes.
export const AUTOMATIC_TAB_TITLES: readonly string[] = ['New tab', 'Agents', 'Terminal', 'Browser']

// How far in pixels a pressed tab must move horizontally before it is dragged.
export const TAB_DRAG_PX = 4

// A tab's label: the display names of its panes joined by ", " while it carries an automatic
// title and holds a pane, else its title. `panes` are the tab's panes in layout order.
export function tabLabel(tab: Pick<Tab, 'title'>, panes: readonly Pane[]): string {
  if (panes.length > 0 && AUTOMATIC_TAB_TITLES.includes(tab.title)) return panes.map(paneDisplayName).join(', ')
  return tab.title
}

// The dot a tab shows: "waiting" when a pane waits, else "working" when one works, else none.
export function tabMarker(panes: readonly Pane[]): PaneStatus | null {
  if (panes.some((p) => p.status === 'waiting')) return 'waiting'
  return panes.some((p) => p.status === 'working') ? 'working' : null
}

// The panes whose kind icons a tab shows: the first of each kind in layout order, agents counting
// one kind per engine, at most three.
export function tabIconPanes(panes: readonly Pane[]): Pane[] {
  const seen = new Set<string>()
  const kept: Pane[] = []
  for (const p of panes) {
    const key = p.kind === 'agent' ? `agent:${p.engine ?? ''}` : p.kind
    if (seen.has(key)) continue
    seen.add(key)
    kept.push(p)
  }
  return kept.slice(0, 3)
}

// The index a dragged tab drops at: how many of the other tabs have their centre left of x.
export function tabDropIndex(otherCentres: readonly number[], x: number): number {
  return otherCentres.filter((c) => c < x).length
}

// The strip's order while a tab is dragged: the tab taken out and put back at the index.
export function draggedOrder<T extends { id: string }>(tabs: readonly T[], id: string, index: number): T[] {
  const moving = tabs.find((t) => t.id === id)
  if (!moving) return [...tabs]
  const rest = tabs.filter((t) => t.id !== id)
  rest.splice(index, 0, moving)
  return rest
}

// How near (in pixels) to an edge of the tab strip a dragged tab scrolls it, and how far it
// scrolls the strip per frame at most.
export const STRIP_EDGE_PX = 32
export const STRIP_STEP_PX = 12

// The scroll step of the strip for a drag at x: towards the edge the pointer is near or past,
// faster the nearer; 0 in the middle.
export function edgeScrollStep(strip: { left: number; right: number }, x: number): number {
  if (x < strip.left + STRIP_EDGE_PX) return -Math.ceil(STRIP_STEP_PX * Math.min(1, (strip.left + STRIP_EDGE_PX - x) / STRIP_EDGE_PX))
  if (x > strip.right - STRIP_EDGE_PX) return Math.ceil(STRIP_STEP_PX * Math.min(1, (x - (strip.right - STRIP_EDGE_PX)) / STRIP_EDGE_PX))
  return 0
}

// The strip's scroll position that shows the item whole, changing the current one as little as
// possible. Item edges are in the strip's content coordinates.
export function scrollToShow(scrollLeft: number, viewWidth: number, item: { left: number; right: number }): number {
  if (item.left < scrollLeft) return item.left
  if (item.right > scrollLeft + viewWidth) return Math.min(item.left, item.right - viewWidth)
  return scrollLeft
}
