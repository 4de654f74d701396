import { describe, expect, it } from 'vitest'
import { columnOffsets, rowWindow, type RowWindow } from './rowWindow'
import { seededRandom, testSeed } from '../test/random'

const rows = (n: number, h = 32) => Array.from({ length: n }, () => h)
const windowOf = (heights: number[], gap: number, top: number, bottom: number) => rowWindow(columnOffsets(heights, gap), gap, top, bottom)

// The window found by walking every row: the rows whose own span, the gap below included,
// reaches into [top, bottom).
function scan(heights: readonly number[], gap: number, top: number, bottom: number): RowWindow {
  let y = 0
  const drawn: number[] = []
  const tops: number[] = []
  for (let i = 0; i < heights.length; i++) {
    tops.push(y)
    const reach = y + heights[i]! + (i < heights.length - 1 ? gap : 0)
    if (reach > top && y < bottom) drawn.push(i)
    y = reach
  }
  const total = y
  if (drawn.length === 0) return { start: 0, end: 0, before: total, after: 0 }
  const start = drawn[0]!
  const end = drawn.at(-1)! + 1
  return { start, end, before: tops[start]!, after: total - (tops[end - 1]! + heights[end - 1]!) }
}

// Every row that reaches into the span is drawn, and the padding and the drawn rows add up to the
// whole column.
function expectSound(heights: number[], gap: number, w: RowWindow) {
  const drawn = heights.slice(w.start, w.end)
  const total = heights.reduce((a, b) => a + b, 0) + gap * Math.max(0, heights.length - 1)
  expect(w.before + drawn.reduce((a, b) => a + b, 0) + gap * Math.max(0, drawn.length - 1) + w.after).toBe(total)
}

describe('row window', () => {
  it.each<[string, number[], number, number, RowWindow]>([
    ['a short column is drawn whole', rows(3), -600, 1200, { start: 0, end: 3, before: 0, after: 0 }],
    ['an empty column draws nothing', [], 0, 1000, { start: 0, end: 0, before: 0, after: 0 }],
    // Rows are 34 px apart: row 9 ends at 338, before the span; row 20 starts at 680, its end.
    ['the middle of a long column', rows(100), 340, 680, { start: 10, end: 20, before: 340, after: 3398 - 678 }],
    ['a row reaching into the span by a pixel is drawn', rows(100), 337, 341, { start: 9, end: 11, before: 306, after: 3398 - 372 }],
    ['a span that begins in the gap below a row draws that row', rows(100), 339, 341, { start: 9, end: 11, before: 306, after: 3398 - 372 }],
    ['the end of a long column', rows(100), 3300, 5000, { start: 97, end: 100, before: 3298, after: 0 }],
    ['a span above the column draws nothing', rows(100), -900, 0, { start: 0, end: 0, before: 3398, after: 0 }],
    ['a span below the column draws nothing', rows(100), 3398, 4000, { start: 0, end: 0, before: 3398, after: 0 }],
    ['a tall (unfolded) row is drawn while any of it is in the span', [32, 200, 32], 100, 150, { start: 1, end: 2, before: 34, after: 34 }],
  ])('%s', (_name, heights, top, bottom, expected) => {
    const w = windowOf(heights, 2, top, bottom)
    expect(w).toEqual(expected)
    expectSound(heights, 2, w)
  })

  it('draws about a screen of 20,000 rows', () => {
    const w = windowOf(rows(20_000), 2, 340_000, 341_000)
    expect(w.end - w.start).toBe(30)
  })

  it('finds by search the window that a walk over every row finds (seeded)', () => {
    const seed = testSeed()
    const random = seededRandom(seed)
    for (let round = 0; round < 2000; round++) {
      const n = Math.floor(random() * 60)
      // Heights of 0 too: a row drawn empty.
      const heights = Array.from({ length: n }, () => Math.floor(random() * 5) * Math.floor(random() * 40))
      const gap = Math.floor(random() * 4)
      const total = heights.reduce((a, b) => a + b, 0) + gap * Math.max(0, n - 1)
      const top = Math.floor(random() * (total + 200)) - 100
      const bottom = top + Math.floor(random() * 300)
      const w = windowOf(heights, gap, top, bottom)
      expect(w, `seed ${seed}, round ${round}: ${JSON.stringify({ heights, gap, top, bottom })}`).toEqual(scan(heights, gap, top, bottom))
      expectSound(heights, gap, w)
    }
  })
})
