import { describe, expect, it } from 'vitest'
import { rowWindow } from './rowWindow'

const rows = (n: number, h = 32) => Array.from({ length: n }, () => h)

describe('row window', () => {
  it.each<[string, number[], number, number, { start: number; end: number; before: number; after: number }]>([
    ['a short column is drawn whole', rows(3), -600, 1200, { start: 0, end: 3, before: 0, after: 0 }],
    ['an empty column draws nothing', [], 0, 1000, { start: 0, end: 0, before: 0, after: 0 }],
    // Rows are 34 px apart: row 9 ends at 338, before the span; row 20 starts at 680, its end.
    ['the middle of a long column', rows(100), 340, 680, { start: 10, end: 20, before: 340, after: 3398 - 678 }],
    ['a row reaching into the span by a pixel is drawn', rows(100), 337, 341, { start: 9, end: 11, before: 306, after: 3398 - 372 }],
    ['the end of a long column', rows(100), 3300, 5000, { start: 97, end: 100, before: 3298, after: 0 }],
    ['a span above the column draws nothing', rows(100), -900, 0, { start: 0, end: 0, before: 3398, after: 0 }],
    ['a span below the column draws nothing', rows(100), 3398, 4000, { start: 0, end: 0, before: 3398, after: 0 }],
    ['a tall (unfolded) row is drawn while any of it is in the span', [32, 200, 32], 100, 150, { start: 1, end: 2, before: 34, after: 34 }],
  ])('%s', (_name, heights, top, bottom, expected) => {
    const w = rowWindow(heights, 2, top, bottom)
    expect(w).toEqual(expected)
    // The padding and the drawn rows add up to the whole column.
    const drawn = heights.slice(w.start, w.end)
    const total = heights.reduce((a, b) => a + b, 0) + 2 * Math.max(0, heights.length - 1)
    expect(w.before + drawn.reduce((a, b) => a + b, 0) + 2 * Math.max(0, drawn.length - 1) + w.after).toBe(total)
  })

  it('draws about a screen of 20,000 rows', () => {
    const w = rowWindow(rows(20_000), 2, 340_000, 341_000)
    expect(w.end - w.start).toBe(30)
  })
})
