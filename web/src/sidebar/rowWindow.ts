// Which rows of a long column to draw.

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

// The rows of a column (`heights` in order, `gap` apart, the first at 0) that reach into the span
// from `top` to `bottom`, in the column's coordinates. A span that meets no row draws none, and
// the whole column is `before`.
export function rowWindow(heights: readonly number[], gap: number, top: number, bottom: number): RowWindow {
  let y = 0
  let start = -1
  let end = heights.length
  let before = 0
  let drawnEnd = 0
  for (let i = 0; i < heights.length; i++) {
    const h = heights[i]!
    if (start < 0 && y + h > top && y < bottom) {
      start = i
      before = y
    }
    if (start >= 0 && y >= bottom) {
      end = i
      break
    }
    if (start >= 0) drawnEnd = y + h
    y += h + gap
  }
  const total = heights.reduce((sum, h) => sum + h, 0) + gap * Math.max(0, heights.length - 1)
  if (start < 0) return { start: 0, end: 0, before: total, after: 0 }
  return { start, end, before, after: total - drawnEnd }
}
