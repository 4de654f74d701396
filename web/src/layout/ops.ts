import type { Layout } from '../types'

// Operations on a tab's layout tree. Every function returns a new tree and never changes its input;
// a pane node that is not touched is returned as the same object.

// The smallest share of either child next to a dragged divider.
export const MIN_SHARE = 0.12

// The pane ids of a layout tree depth-first, children in order; null gives an empty list.
export function layoutOrder(layout: Layout | null | undefined): string[] {
  if (!layout) return []
  if (layout.type === 'pane') return [layout.paneId]
  return layout.children.flatMap(layoutOrder)
}

// The tree with the sizes of the split at `path` (child indices from the root) replaced. A path
// that passes through a pane, leaves the tree, or ends at a pane gives the tree unchanged.
export function replaceSizes(layout: Layout, path: readonly number[], sizes: number[]): Layout {
  if (layout.type !== 'split') return layout
  if (path.length === 0) return { ...layout, sizes: sizes.slice() }
  const [i, ...rest] = path as [number, ...number[]]
  const child = layout.children[i]
  if (!child) return layout
  const next = replaceSizes(child, rest, sizes)
  if (next === child) return layout
  const children = layout.children.slice()
  children[i] = next
  return { ...layout, children }
}

// Every pane node naming `a` names `b` and the other way round; structure and sizes stay.
export function swapPanes(layout: Layout, a: string, b: string): Layout {
  if (layout.type === 'pane') {
    if (layout.paneId === a) return { type: 'pane', paneId: b }
    if (layout.paneId === b) return { type: 'pane', paneId: a }
    return layout
  }
  return { ...layout, children: layout.children.map((c) => swapPanes(c, a, b)) }
}

// The pane nodes in layout order receive the ids of `ids` one after the other; a node beyond the
// end of the list keeps its id; structure and sizes stay.
export function reorderPanes(layout: Layout, ids: readonly string[]): Layout {
  let k = 0
  const walk = (node: Layout): Layout => {
    if (node.type === 'pane') {
      const id = ids[k++]
      return id === undefined || id === node.paneId ? node : { type: 'pane', paneId: id }
    }
    return { ...node, children: node.children.map(walk) }
  }
  return walk(layout)
}

// The tree without the pane nodes naming `paneId`. A split keeps its remaining children with their
// sizes renormalised to add up to 1 (a missing size counts as 1/n of the split before removal; a sum
// of 0 divides by 1); a split left with one child is replaced by it; an emptied tree is null.
export function removePane(layout: Layout | null, paneId: string): Layout | null {
  if (!layout) return null
  if (layout.type === 'pane') return layout.paneId === paneId ? null : layout
  const n = layout.children.length
  const kept: Layout[] = []
  const sizes: number[] = []
  layout.children.forEach((child, i) => {
    const next = removePane(child, paneId)
    if (!next) return
    kept.push(next)
    sizes.push(layout.sizes[i] ?? 1 / n)
  })
  if (kept.length === 0) return null
  if (kept.length === 1) return kept[0]!
  const sum = sizes.reduce((s, x) => s + x, 0) || 1
  return { ...layout, sizes: sizes.map((x) => x / sum), children: kept }
}

// The sizes of a split while the divider between child i and i+1 is dragged by `d`, a fraction of
// the split's whole length. The pair keeps its sum P; either child keeps at least 0.12 of the split,
// or P/2 when the pair holds less than 0.24, so both stay positive. Other sizes stay.
export function dividerSizes(start: readonly number[], i: number, d: number): number[] {
  const first = start[i] ?? 0
  const pair = first + (start[i + 1] ?? 0)
  const bound = Math.min(MIN_SHARE, pair / 2)
  const a = Math.min(pair - bound, Math.max(bound, first + d))
  const sizes = start.slice()
  sizes[i] = a
  sizes[i + 1] = pair - a
  return sizes
}

// n equal sizes.
export function evenSizes(n: number): number[] {
  return Array.from({ length: n }, () => 1 / n)
}

// Whether the subtree holds a pane node naming `paneId`.
export function holdsPane(layout: Layout, paneId: string): boolean {
  return layout.type === 'pane' ? layout.paneId === paneId : layout.children.some((c) => holdsPane(c, paneId))
}
