import type { Range } from '../kit/rowWindow'

// The arithmetic of a windowed list: rows of known or estimated heights stacked top to bottom,
// of which only those near the viewport are drawn.

// The height assumed for a row never drawn yet, before any row has been measured.
export const DEFAULT_ROW_HEIGHT = 120

// A drawn row's measure: its height, and its index in the list when it was measured.
export interface RowSize {
  index: number
  height: number
}

// The height assumed for a row never drawn yet: the mean of the measured rows.
export function estimateHeight(sizes: ReadonlyMap<string, RowSize>): number {
  if (sizes.size === 0) return DEFAULT_ROW_HEIGHT
  let sum = 0
  for (const s of sizes.values()) sum += s.height
  return sum / sizes.size
}

// offsets[i] is the top of row i and offsets[n] the height of all rows, each row counted at its
// measured height or else at `estimate`. Sizes of ids the list does not hold count for nothing.
// A measured row is looked for at its recorded index, and by id only when the list moved it: while
// rows keep their places the cost is one pass over plain numbers and one step per measured row,
// however long the list.
export function rowOffsets(ids: readonly { id: string }[], sizes: ReadonlyMap<string, RowSize>, estimate: number): Float64Array {
  const n = ids.length
  // offsets[i + 1] first holds how much row i differs from the estimate, then its bottom edge.
  const offsets = new Float64Array(n + 1)
  let where: Map<string, number> | undefined
  for (const [id, size] of sizes) {
    let i: number | undefined = size.index
    if (ids[i]?.id !== id) {
      where ??= new Map(ids.map((r, k) => [r.id, k]))
      i = where.get(id)
    }
    if (i !== undefined) offsets[i + 1] = size.height - estimate
  }
  for (let i = 0; i < n; i++) offsets[i + 1] = offsets[i + 1]! + offsets[i]! + estimate
  return offsets
}

// Which rows meet a band: the arithmetic every windowed column shares.
export { rowsIn, type Range } from '../kit/rowWindow'

// Whether `outer` holds every row of `inner`.
export function covers(outer: Range, inner: Range): boolean {
  return inner[0] >= inner[1] || (outer[0] <= inner[0] && inner[1] <= outer[1])
}
