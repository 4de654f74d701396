import { useLayoutEffect, useReducer, useRef, useState, type ReactNode } from 'react'
import { rowWindow } from './rowWindow'

// How far beyond the visible part of the scroller rows are drawn, above and below: the scroller's
// height, and at least this much.
const MIN_MARGIN_PX = 600

interface Props<T> {
  items: readonly T[]
  keyOf: (item: T) => string
  // The height of a row not drawn yet.
  estimate: number
  // The space between two rows.
  gap: number
  // The element that scrolls the column, once it is in the document.
  scroller: HTMLElement | null
  children: (item: T) => ReactNode
}

// A column of rows of which only those on screen in `scroller` are drawn, with a margin above and
// below; the others' space is padding, so the column is as tall as with every row drawn and the
// scroll bar tells the whole length. A row's height is measured once it is drawn, and again
// whenever it changes (a workspace unfolded); until then it counts as `estimate`.
export function WindowedRows<T>({ items, keyOf, estimate, gap, scroller, children }: Props<T>) {
  const column = useRef<HTMLDivElement>(null)
  const heights = useRef(new Map<string, number>())
  const [, remeasured] = useReducer((n: number) => n + 1, 0)
  // The span to draw, in the column's coordinates, margins included; before the first layout, as
  // much as a screen shows.
  const [span, setSpan] = useState({ top: 0, bottom: 2 * MIN_MARGIN_PX })

  const keys = items.map(keyOf)
  const sizes = keys.map((k) => heights.current.get(k) ?? estimate)
  const shown = rowWindow(sizes, gap, span.top, span.bottom)
  const latest = useRef({ sizes, shown })
  latest.current = { sizes, shown }

  // Takes the span on screen now: a new one only when it changes the rows drawn. After every
  // drawing too, since rows above the column (another one's) may have moved it.
  const follow = () => {
    const outer = scroller
    const inner = column.current
    if (!outer || !inner) return
    const offset = inner.getBoundingClientRect().top - outer.getBoundingClientRect().top
    const margin = Math.max(outer.clientHeight, MIN_MARGIN_PX)
    const next = { top: -offset - margin, bottom: -offset + outer.clientHeight + margin }
    const { sizes, shown } = latest.current
    const w = rowWindow(sizes, gap, next.top, next.bottom)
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

  // Measures the drawn rows, and each again when its size changes.
  const [measure] = useState(() => ({
    keyOf: new WeakMap<Element, string>(),
    observed: new Set<Element>(),
    observer: new ResizeObserver((entries) => {
      let changed = false
      for (const entry of entries) {
        const key = measure.keyOf.get(entry.target)
        const height = entry.borderBoxSize?.[0]?.blockSize ?? (entry.target as HTMLElement).offsetHeight
        if (key !== undefined && heights.current.get(key) !== height) {
          heights.current.set(key, height)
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
    for (const el of rows) {
      measure.keyOf.set(el, keys[i++]!)
      if (!measure.observed.has(el)) {
        measure.observer.observe(el)
        measure.observed.add(el)
      }
    }
  })
  useLayoutEffect(
    () => () => {
      measure.observer.disconnect()
      measure.observed.clear()
    },
    [measure],
  )

  return (
    <div ref={column} className="flex flex-col" style={{ rowGap: gap, paddingTop: shown.before, paddingBottom: shown.after }}>
      {items.slice(shown.start, shown.end).map(children)}
    </div>
  )
}
