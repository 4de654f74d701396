// The arithmetic of a windowed list: rows of known or estimated heights stacked top to bottom,
// of which only those near the viewport are drawn.

// The height assumed for a row never drawn yet, before any row has been measured.
export const DEFAULT_ROW_HEIGHT = 120

// The height assumed for a row never drawn yet: the mean of the measured rows.
export function estimateHeight(heights: ReadonlyMap<string, number>): number {
  if (heights.size === 0) return DEFAULT_ROW_HEIGHT
  let sum = 0
  for (const h of heights.values()) sum += h
  return sum / heights.size
}

// offsets[i] is the top of row i and offsets[n] the height of all rows, each row counted at its
// measured height or else at `estimate`.
export function rowOffsets(ids: readonly { id: string }[], heights: ReadonlyMap<string, number>, estimate: number): Float64Array {
  const offsets = new Float64Array(ids.length + 1)
  for (let i = 0; i < ids.length; i++) offsets[i + 1] = offsets[i]! + (heights.get(ids[i]!.id) ?? estimate)
  return offsets
}

export type Range = readonly [start: number, end: number]

// The rows [start, end) that meet the band [top, bottom) of the list's own coordinates; an
// empty range at the nearer end when the band misses every row.
export function rowsIn(offsets: Float64Array, top: number, bottom: number): Range {
  const n = offsets.length - 1
  if (n <= 0) return [0, 0]
  // First row whose bottom is below `top`.
  let lo = 0
  let hi = n
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (offsets[mid + 1]! > top) hi = mid
    else lo = mid + 1
  }
  const start = Math.min(lo, n)
  // First row whose top is at or below `bottom`.
  lo = start
  hi = n
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (offsets[mid]! >= bottom) hi = mid
    else lo = mid + 1
  }
  return [start, Math.max(start, lo)]
}

// Whether `outer` holds every row of `inner`.
export function covers(outer: Range, inner: Range): boolean {
  return inner[0] >= inner[1] || (outer[0] <= inner[0] && inner[1] <= outer[1])
}
