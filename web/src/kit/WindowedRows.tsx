import { useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode } from 'react'
import { columnOffsets, offsetsFrom, rowWindow } from './rowWindow'

// How far beyond the visible part of the scroller rows are drawn, above and below: the scroller's
// height, and at least this much.
const MIN_MARGIN_PX = 600

interface Props<T> {
  items: readonly T[]
  // A row's key: the same for the same item, whatever the function's identity.
  keyOf: (item: T) => string
  // The height of a row not drawn yet: one for every row, one per row by a function, or the heights
  // of all the rows in order (a new array for other heights). A function is asked again for every
  // row whenever it or the rows change: one that gives other heights for the same rows (a
  // workspace unfolded) is a new function.
  estimate: number | ((item: T, index: number) => number) | Float64Array
  // The space between two rows.
  gap: number
  // The element that scrolls the column, once it is in the document.
  scroller: HTMLElement | null
  // The index of a row to bring into view, to the nearer edge, whenever it changes (the active
  // row of a list moved by the keyboard): drawn first when it is not.
  reveal?: number
  className?: string
  children: (item: T, index: number) => ReactNode
}

// A column of rows of which only those on screen in `scroller` are drawn, with a margin above and
// below; the others' space is padding, so the column is as tall as with every row drawn and the
// scroll bar tells the whole length. What it costs is what is on the screen, not how many rows
// there are: one pass over the rows' heights per drawing, and the rows in view. A row's height is
// measured once it is drawn, and again whenever it changes (a workspace unfolded); until then it
// counts as its estimate. Columns nest: a row may hold a windowed column of the same scroller.
export function WindowedRows<T>({ items, keyOf, estimate, gap, scroller, reveal, className, children }: Props<T>) {
  const column = useRef<HTMLDivElement>(null)
  // The measured heights by row key, each with the row's estimate when it was measured: a row
  // whose estimate has changed since (a workspace unfolded while off screen) counts as its new
  // estimate until it is measured again.
  const heights = useRef(new Map<string, { height: number; estimate: number }>())
  // Takes a row's measured height; answers whether that changes its size in the column. A height
  // equal to the row's estimate is not kept (rows drawn as estimated, the usual case, leave the
  // map empty, and a new list of rows then needs no look-up of every row's key).
  const remember = (key: string, height: number, estimate: number): boolean => {
    const known = heights.current.get(key)
    if (known?.height === height && known.estimate === estimate) return false
    if (height !== estimate) heights.current.set(key, { height, estimate })
    else if (known) heights.current.delete(key)
    else return false
    return true
  }
  // Counts the changes of `heights`.
  const [version, remeasured] = useReducer((n: number) => n + 1, 0)
  // The span to draw, in the column's coordinates, margins included; before the first layout, as
  // much as a screen shows.
  const [span, setSpan] = useState({ top: 0, bottom: 2 * MIN_MARGIN_PX })

  // The rows' offsets, made again only when the rows, a measured height or an estimate changed: a
  // drawing (a scroll that moves the window, a change of a drawn row) costs no pass over the rows,
  // and a measurement of drawn rows one pass over the offsets below the first of them. The keys of
  // the rows are asked for while some row's height is known, of the drawn rows only before.
  const estimates = useMemo(() => (typeof estimate === 'function' ? Float64Array.from(items, estimate) : estimate), [items, estimate])
  const estimateOf = (i: number) => (typeof estimates === 'number' ? estimates : estimates[i]!)
  const sizeOf = (i: number) => {
    const measured = heights.current.get(keyOf(items[i]!))
    return measured && measured.estimate === estimateOf(i) ? measured.height : estimateOf(i)
  }
  const made = useRef<{ items: readonly T[]; version: number; gap: number; estimates: number | Float64Array; sizes: Float64Array; offsets: Float64Array } | null>(null)
  // The positions, in the rows of `made`, of the rows measured since it was made. Taken only by the
  // drawing that makes the offsets again: a drawing before the measurement's own (a scroll's, of a
  // higher priority) leaves them for it.
  const measuredRows = useRef(new Set<number>())
  const last = made.current
  if (!last || last.items !== items || last.gap !== gap || !sameEstimates(last.estimates, estimates)) {
    measuredRows.current = new Set()
    const sizes = new Float64Array(items.length)
    if (heights.current.size > 0) for (let i = 0; i < sizes.length; i++) sizes[i] = sizeOf(i)
    else if (typeof estimates === 'number') sizes.fill(estimates)
    else sizes.set(estimates)
    made.current = { items, version, gap, estimates, sizes, offsets: columnOffsets(sizes, gap) }
  } else if (last.version !== version) {
    const measured = measuredRows.current
    measuredRows.current = new Set()
    const sizes = last.sizes.slice()
    let from = sizes.length
    for (const i of measured) {
      if (i >= sizes.length) continue
      sizes[i] = sizeOf(i)
      from = Math.min(from, i)
    }
    made.current = { ...last, version, sizes, offsets: from < sizes.length ? offsetsFrom(last.offsets, sizes, gap, from) : last.offsets }
  }
  const offsets = made.current!.offsets
  const shown = rowWindow(offsets, gap, span.top, span.bottom)
  const latest = useRef({ offsets, shown, estimateOf })
  latest.current = { offsets, shown, estimateOf }

  // Takes the span on screen now: a new one only when it changes the rows drawn. After every
  // drawing too, since rows above the column (another one's) may have moved it.
  const follow = () => {
    const outer = scroller
    const inner = column.current
    if (!outer || !inner) return
    const offset = inner.getBoundingClientRect().top - outer.getBoundingClientRect().top
    const margin = Math.max(outer.clientHeight, MIN_MARGIN_PX)
    const next = { top: -offset - margin, bottom: -offset + outer.clientHeight + margin }
    const { offsets, shown } = latest.current
    const w = rowWindow(offsets, gap, next.top, next.bottom)
    if (w.start !== shown.start || w.end !== shown.end) setSpan(next)
  }
  const following = useRef(follow)
  following.current = follow
  useLayoutEffect(() => following.current())
  useLayoutEffect(() => {
    const outer = scroller
    if (!outer) return
    const follow = () => following.current()
    outer.addEventListener('scroll', follow, { passive: true })
    const resized = new ResizeObserver(follow)
    resized.observe(outer)
    return () => {
      outer.removeEventListener('scroll', follow)
      resized.disconnect()
    }
  }, [scroller])

  // Brings the row to reveal into view once it is drawn: a row not drawn is first scrolled to
  // where its offsets put it, which draws it; the next drawing then places it exactly.
  const revealing = useRef<number | undefined>(undefined)
  const lastReveal = useRef<number | undefined>(undefined)
  if (reveal !== lastReveal.current) {
    lastReveal.current = reveal
    revealing.current = reveal
  }
  useLayoutEffect(() => {
    const i = revealing.current
    const outer = scroller
    const inner = column.current
    if (i === undefined || !outer || !inner) return
    if (i < 0 || i >= items.length) {
      revealing.current = undefined
      return
    }
    if (i >= shown.start && i < shown.end) {
      revealing.current = undefined
      inner.children[i - shown.start]?.scrollIntoView({ block: 'nearest' })
      return
    }
    const top = inner.getBoundingClientRect().top - outer.getBoundingClientRect().top + outer.scrollTop + offsets[i]!
    const bottom = top + offsets[i + 1]! - offsets[i]! - (i < items.length - 1 ? gap : 0)
    if (top < outer.scrollTop) outer.scrollTop = top
    else if (bottom > outer.scrollTop + outer.clientHeight) outer.scrollTop = bottom - outer.clientHeight
    following.current()
  })

  // Measures the drawn rows, and each again when its size changes.
  const [measure] = useState(() => ({
    rowOf: new WeakMap<Element, { key: string; index: number }>(),
    // The estimate of each drawn row when its height was last taken.
    checkedAt: new WeakMap<Element, number>(),
    observed: new Set<Element>(),
    observer: new ResizeObserver((entries) => {
      let changed = false
      for (const entry of entries) {
        const row = measure.rowOf.get(entry.target)
        if (row === undefined) continue
        const height = entry.borderBoxSize?.[0]?.blockSize ?? (entry.target as HTMLElement).offsetHeight
        const estimate = latest.current.estimateOf(row.index)
        measure.checkedAt.set(entry.target, estimate)
        if (remember(row.key, height, estimate)) {
          measuredRows.current.add(row.index)
          changed = true
        }
      }
      if (changed) remeasured()
    }),
  }))
  useLayoutEffect(() => {
    const rows = new Set(column.current?.children ?? [])
    for (const el of measure.observed) {
      if (!rows.has(el)) {
        measure.observer.unobserve(el)
        measure.observed.delete(el)
      }
    }
    let i = shown.start
    let stale = false
    for (const el of rows) {
      const key = keyOf(items[i]!)
      measure.rowOf.set(el, { key, index: i })
      if (!measure.observed.has(el)) {
        measure.observer.observe(el)
        measure.observed.add(el)
      }
      // A drawn row whose estimate changed while its size did not is not reported by the
      // observer: its height is taken again here.
      const at = measure.checkedAt.get(el)
      if (at !== undefined && at !== estimateOf(i)) {
        measure.checkedAt.set(el, estimateOf(i))
        if (remember(key, (el as HTMLElement).offsetHeight, estimateOf(i))) {
          measuredRows.current.add(i)
          stale = true
        }
      }
      i++
    }
    if (stale) remeasured()
  })
  useLayoutEffect(
    () => () => {
      measure.observer.disconnect()
      measure.observed.clear()
    },
    [measure],
  )

  return (
    <div ref={column} className={className ?? 'flex flex-col'} style={{ rowGap: gap, paddingTop: shown.before, paddingBottom: shown.after }}>
      {items.slice(shown.start, shown.end).map((item, k) => children(item, shown.start + k))}
    </div>
  )
}

function sameEstimates(a: number | Float64Array, b: number | Float64Array): boolean {
  if (a === b) return true
  if (typeof a === 'number' || typeof b === 'number') return false
  return a.length === b.length && a.every((x, i) => x === b[i])
}
