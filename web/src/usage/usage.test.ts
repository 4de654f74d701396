import { describe, expect, it } from 'vitest'
import type { RateLimitWindow } from '../types'
import {
  barColour, chartGrid, compact, currentWindows, dayText, level, resetText, shortWindowName, topWindow, weekTotal, windowName,
  windowsByEngine, type DailyEntry,
} from './usage'

const NOW = Date.parse('2026-03-10T12:00:00Z')
const MIN = 60_000
const HOUR = 60 * MIN
const at = (ms: number) => new Date(NOW + ms).toISOString()
const win = (engine: string, label: string, usedPercent: number, resetsAt?: string): RateLimitWindow => ({ engine, label, usedPercent, resetsAt })

// `n` days of entries ending on `last` (a local calendar date), with tokens from `tokens(i)`.
function days(first: string, n: number, tokens: (i: number) => number = () => 0): DailyEntry[] {
  const [y, m, d] = first.split('-').map(Number)
  return Array.from({ length: n }, (_, i) => {
    const day = new Date(y, m - 1, d + i)
    const date = `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`
    return { date, tokens: tokens(i) }
  })
}

describe('current windows', () => {
  it('keeps windows without a reset or with a reset ahead, in list order', () => {
    const windows = [
      win('claude', '5 hour', 10, at(HOUR)),
      win('claude', 'Weekly', 20, at(-1)),
      win('codex', 'Weekly', 30),
      win('codex', '5 hour', 40, 'soon'),
      win('codex', '3 hour', 50, at(0)),
    ]
    expect(currentWindows(windows, NOW).map((w) => w.usedPercent)).toEqual([10, 30])
    expect(currentWindows(undefined, NOW)).toEqual([])
  })

  it.each([
    ['the highest', [10, 81, 42], 81],
    ['the first on a tie', [60, 60.0, 20], 0],
  ])('the button takes %s', (_name, percents, expected) => {
    const windows = percents.map((p, i) => win(`e${i}`, 'Weekly', p))
    const top = topWindow(windows)!
    expect(expected === 0 ? top.engine : top.usedPercent).toBe(expected === 0 ? 'e0' : expected)
    expect(topWindow([])).toBeUndefined()
  })

  it('groups by engine in order of first occurrence', () => {
    const windows = [win('claude', '5 hour', 1), win('codex', 'Weekly', 2), win('claude', 'Weekly', 3)]
    expect(windowsByEngine(windows).map((s) => [s.engine, s.windows.map((w) => w.usedPercent)])).toEqual([
      ['claude', [1, 3]],
      ['codex', [2]],
    ])
  })
})

describe('names, numbers and colours', () => {
  it.each([
    ['Weekly', 'Weekly', '7d'],
    ['5 hour', '5-hour', '5h'],
    ['12 hour', '12-hour', '12h'],
  ])('%s reads %s and %s', (label, long, short) => {
    expect(windowName(label)).toBe(long)
    expect(shortWindowName(label)).toBe(short)
  })

  it.each([
    [950, '950'],
    [1234, '1.2K'],
    [48_300, '48.3K'],
    [1_234_567, '1.2M'],
    [3_000_000, '3M'],
    [0, '0'],
  ])('compact %d is %s', (n, text) => {
    expect(compact(n)).toBe(text)
  })

  it.each([
    [0, 'var(--accent)'],
    [74.9, 'var(--accent)'],
    [75, 'var(--warn)'],
    [89.9, 'var(--warn)'],
    [90, 'var(--bad)'],
    [140, 'var(--bad)'],
  ])('a bar at %d%% is %s', (p, colour) => {
    expect(barColour(p)).toBe(colour)
  })

  it('sums the last seven days', () => {
    expect(weekTotal(days('2026-01-01', 10, (i) => i + 1))).toBe(4 + 5 + 6 + 7 + 8 + 9 + 10)
    expect(weekTotal(days('2026-01-01', 3, () => 5))).toBe(15)
    expect(weekTotal([])).toBe(0)
  })
})

describe('reset text', () => {
  it.each([
    ['2 days 5 hours 10 minutes', 2 * 24 * HOUR + 5 * HOUR + 10 * MIN, 'resets in 2d 5h'],
    ['exactly one day', 24 * HOUR, 'resets in 1d 0h'],
    ['3 hours 7 minutes', 3 * HOUR + 7 * MIN + 30_000, 'resets in 3h 7m'],
    ['59 minutes 59 seconds', HOUR - 1000, 'resets in 59m'],
    ['20 seconds', 20_000, 'resets in 1m'],
    ['nothing left', 0, null],
    ['passed', -MIN, null],
  ])('%s', (_name, left, text) => {
    expect(resetText(at(left), NOW)).toBe(text)
  })

  it('is absent without a readable reset time', () => {
    expect(resetText(undefined, NOW)).toBeNull()
    expect(resetText('tomorrow', NOW)).toBeNull()
  })
})

describe('chart', () => {
  it.each([
    [0, 100, 0],
    [-3, 100, 0],
    [100, 100, 4],
    [100 / 16, 100, 1],
    [1, 1_000_000, 1],
    [30, 100, 3],
    [50, 0, 4],
  ])('%d of %d tokens is level %d', (tokens, max, expected) => {
    expect(level(tokens, max)).toBe(expected)
  })

  it.each([
    ['a Monday', '2026-03-02', 0, 12],
    ['a Wednesday', '2026-03-04', 2, 13],
    ['a Sunday', '2026-03-08', 6, 13],
  ])('84 days starting on %s', (_name, first, blanks, columns) => {
    const grid = chartGrid(days(first, 84))
    expect(grid.weeks).toHaveLength(columns)
    expect(grid.weeks[0].filter((d) => d === null)).toHaveLength(blanks)
    expect(grid.weeks[0][blanks]!.date).toBe(first)
    expect(grid.weeks.flat().filter((d) => d !== null)).toHaveLength(84)
    expect(grid.weeks.slice(0, -1).every((w) => w.length === 7)).toBe(true)
  })

  it('labels the months where they change, the first week only when weeks 2 and 3 agree', () => {
    // Weeks begin Mon Jan 26, Feb 2, Feb 9, Feb 16, …: week 1 is January, weeks 2 and 3 February.
    const a = chartGrid(days('2026-01-26', 28))
    expect(a.months).toEqual(['Jan', 'Feb', null, null])
    // Weeks begin Jan 19 (from Wed Jan 21), Jan 26, Feb 2: weeks 2 and 3 differ.
    const b = chartGrid(days('2026-01-21', 19))
    expect(b.months).toEqual([null, null, 'Feb'])
    // A lead week in December followed by January weeks: the first keeps its label.
    const c = chartGrid(days('2025-12-31', 21))
    expect(c.months).toEqual(['Dec', 'Jan', null, null])
  })

  it('levels each day against the largest count', () => {
    const grid = chartGrid([
      { date: '2026-03-02', tokens: 1600 },
      { date: '2026-03-03', tokens: 100 },
      { date: '2026-03-04', tokens: 0 },
    ])
    expect(grid.weeks[0].map((d) => d?.level)).toEqual([4, 1, 0])
    expect(chartGrid([]).weeks).toEqual([])
  })

  it('reads a day as its local date', () => {
    const [day] = chartGrid([{ date: '2026-01-05', tokens: 1234 }]).weeks[0]
    expect(day!.day.getDate()).toBe(5)
    expect(dayText(day!)).toBe('Mon, Jan 5 · 1.2K tokens')
    expect(dayText({ ...day!, tokens: 0 })).toBe('Mon, Jan 5 · no activity')
  })
})
