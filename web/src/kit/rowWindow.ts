// The arithmetic of a windowed column: rows stacked top to bottom, of which only those that reach
// into a span of the column are drawn. Offsets are computed once per column and the span is found
// by binary search, so a window of a 50,000-row column costs two searches.

export type Range = readonly [start: number, end: number]

// The rows [start, end) that meet the band [top, bottom) of the column's own coordinates, where
// offsets[i] is the top of row i and offsets[n] the end of the last; an empty range at the nearer
// end when the band misses every row.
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

// offsets[i] is the top of row i of a column of rows `gap` apart, the first at 0, and offsets[n]
// the bottom of the last: the column's height. A row's offsets hold the gap below it, so the row
// counts as reaching into a span that begins in that gap.
export function columnOffsets(heights: ArrayLike<number>, gap: number): Float64Array {
  return stack(new Float64Array(heights.length + 1), heights, gap, 0)
}

// The offsets of `columnOffsets(heights, gap)` made from `offsets`, those of heights that differ
// from `heights` at row `from` and below only: the rows above keep theirs.
export function offsetsFrom(offsets: Float64Array, heights: ArrayLike<number>, gap: number, from: number): Float64Array {
  return stack(offsets.slice(), heights, gap, from)
}

// Stacks the rows from row `from` on into `offsets`, whose offsets up to row `from` are set.
function stack(offsets: Float64Array, heights: ArrayLike<number>, gap: number, from: number): Float64Array {
  const n = heights.length
  for (let i = from; i < n; i++) offsets[i + 1] = offsets[i]! + heights[i]! + (i < n - 1 ? gap : 0)
  return offsets
}

export interface RowWindow {
  // The rows drawn: start up to, not including, end.
  start: number
  end: number
  // The space the rows above the drawn ones take, the gaps after them included, and the space of
  // the rows below, the gaps before them included: drawn as padding, they give the column the
  // height it has with every row drawn.
  before: number
  after: number
}

// The rows of a column (`offsets` of `columnOffsets`, rows `gap` apart) that reach into the span
// from `top` to `bottom`, in the column's coordinates. A span that meets no row draws none, and
// the whole column is `before`.
export function rowWindow(offsets: Float64Array, gap: number, top: number, bottom: number): RowWindow {
  const n = offsets.length - 1
  const total = offsets[n]!
  const [start, end] = rowsIn(offsets, top, bottom)
  if (start >= end) return { start: 0, end: 0, before: total, after: 0 }
  const drawnEnd = end < n ? offsets[end]! - gap : total
  return { start, end, before: offsets[start]!, after: total - drawnEnd }
}
