import { useCallback, useLayoutEffect, useReducer, useRef, useState, type UIEvent } from 'react'
import { flushSync } from 'react-dom'
import { Hammer, LoaderCircle } from 'lucide-react'
import type { Message, Thread } from '../types'
import { MessageView } from './message/MessageView'
import { DEFAULT_ROW_HEIGHT, covers, estimateHeight, rowOffsets, rowsIn, type Range, type RowSize } from './window'

// The scrolling message list of the open thread. Only the messages near the viewport are in the
// document: the others are stood in for by two spacers whose heights are the rows' measured
// heights, or an estimate for rows never drawn. Each drawn row is measured as it
// renders and whenever its size changes.
//
// While the list is stuck to the bottom, every change of the list, of a row's size or of the
// area's size shows the end. Otherwise the first visible row (the anchor) keeps its place on the
// screen through every change: rows added above or below, rows measured or grown, a resize.

// How close to the end of the list, in pixels, the list still follows new content.
export const STICK_DISTANCE = 60
// How far beyond each edge of the viewport rows are drawn, and how close to an edge the drawn
// rows may come before the window moves.
const OVERSCAN = 800
const MARGIN = 200
// Layout passes one change may take before the window stops adjusting.
const MAX_PASSES = 8

interface Anchor {
  id: string
  // Where the row was in the list when the anchor was taken.
  index: number
  // The row's top edge, relative to the area's top edge, when it was taken.
  top: number
}

interface Props {
  thread: Thread
  messages: Message[] | undefined
  root?: string
  onApprove: () => void
}

const rowsOf = (area: HTMLElement) => area.querySelectorAll<HTMLElement>('[data-row-id]')

export function MessageList({ thread, messages, root, onApprove }: Props) {
  const area = useRef<HTMLDivElement>(null)
  const before = useRef<HTMLDivElement>(null)
  const stick = useRef(true)
  const anchor = useRef<Anchor | null>(null)
  const heights = useRef(new Map<string, RowSize>())
  const shown = useRef<Message[] | undefined>(undefined)
  const resized = useRef(false)
  const following = useRef(false)
  const passes = useRef(0)
  const [, remeasure] = useReducer((n: number) => n + 1, 0)
  const list = messages ?? []
  const [range, setRange] = useState<Range>(() => {
    const n = list.length
    return [Math.max(0, n - Math.ceil((window.innerHeight + OVERSCAN) / DEFAULT_ROW_HEIGHT)), n]
  })
  const start = Math.min(range[0], list.length)
  const end = Math.min(Math.max(range[1], start), list.length)
  // The height of rows never drawn: the mean of the first rows measured, then fixed, so that
  // measuring more rows never moves the rows around them.
  const estimate = useRef(0)
  const estimated = () => {
    if (estimate.current === 0 && heights.current.size > 0) estimate.current = estimateHeight(heights.current)
    return estimate.current || estimateHeight(heights.current)
  }
  // The offsets of the rows, computed again only when the list, a height or the estimate changed.
  const heightsVersion = useRef(0)
  const cached = useRef<{ list: Message[]; version: number; estimate: number; offsets: Float64Array } | null>(null)
  const offsetsNow = (): Float64Array => {
    const e = estimated()
    const c = cached.current
    if (c && c.list === list && c.version === heightsVersion.current && c.estimate === e) return c.offsets
    const offsets = rowOffsets(list, heights.current, e)
    cached.current = { list, version: heightsVersion.current, estimate: e, offsets }
    return offsets
  }
  const offsets = offsetsNow()

  // Stores the drawn rows' heights; true when one changed.
  const measure = useCallback((): boolean => {
    const el = area.current
    if (!el) return false
    let changed = false
    for (const row of rowsOf(el)) {
      const id = row.dataset.rowId!
      const index = Number(row.dataset.rowIndex)
      const height = row.getBoundingClientRect().height
      const known = heights.current.get(id)
      if (known && Math.abs(known.height - height) <= 0.5) known.index = index
      else {
        heights.current.set(id, { index, height })
        heightsVersion.current++
        changed = true
      }
    }
    return changed
  }, [])

  const areaSize = useRef(0)
  const areaResized = useCallback((): boolean => {
    const h = area.current?.clientHeight ?? 0
    if (h === areaSize.current) return false
    areaSize.current = h
    return true
  }, [])
  // Sizes change after layout (a row grows, wraps anew or loads an image; the area is resized):
  // the new sizes are applied before the frame is painted.
  const observer = useRef<ResizeObserver | null>(null)
  if (observer.current === null && typeof ResizeObserver !== 'undefined') {
    observer.current = new ResizeObserver(() => {
      if (!measure() && !areaResized()) return
      resized.current = true
      passes.current = 0
      flushSync(remeasure)
    })
  }
  const observe = useCallback((el: HTMLElement | null) => {
    const o = observer.current
    if (!el || !o) return
    o.observe(el)
    return () => o.unobserve(el)
  }, [])

  // The rows the viewport needs, with `margin` pixels to spare at each edge.
  const wanted = (el: HTMLElement, margin: number, at: Float64Array): Range => {
    const base = before.current?.offsetTop ?? 0
    return rowsIn(at, el.scrollTop - base - margin, el.scrollTop + el.clientHeight - base + margin)
  }

  // The first row that reaches into the viewport; a row not drawn yet (the viewport jumped past
  // the drawn rows) is placed at its estimated position.
  const takeAnchor = (el: HTMLElement, at: Float64Array) => {
    const top = el.getBoundingClientRect().top
    for (const row of rowsOf(el)) {
      const box = row.getBoundingClientRect()
      if (box.bottom > top && box.top < top + el.clientHeight) {
        anchor.current = { id: row.dataset.rowId!, index: Number(row.dataset.rowIndex), top: box.top - top }
        return
      }
    }
    const base = before.current?.offsetTop ?? 0
    const [i] = rowsIn(at, el.scrollTop - base, el.scrollTop - base + el.clientHeight)
    const m = list[i]
    anchor.current = m ? { id: m.id, index: i, top: base + at[i]! - el.scrollTop } : null
  }

  // Scrolls so that the anchor row is where it was when it was taken.
  const keepAnchor = (el: HTMLElement, at: Float64Array) => {
    const a = anchor.current
    if (!a) return
    let now: number | undefined
    const row = el.querySelector<HTMLElement>(`[data-row-id="${CSS.escape(a.id)}"]`)
    if (row) now = row.getBoundingClientRect().top - el.getBoundingClientRect().top
    else {
      const i = list[a.index]?.id === a.id ? a.index : list.findIndex((m) => m.id === a.id)
      if (i >= 0) now = (before.current?.offsetTop ?? 0) + at[i]! - el.scrollTop
    }
    if (now !== undefined && Math.abs(now - a.top) > 0.5) el.scrollTop += now - a.top
  }

  useLayoutEffect(() => {
    const el = area.current
    const o = observer.current
    if (!el || !o) return
    areaResized()
    o.observe(el)
    return () => o.unobserve(el)
  }, [areaResized])

  // Runs after every commit. A change of the list or of a size starts a chain of passes that
  // scrolls (to the end when stuck, else to the anchor) and moves the window until it holds the
  // viewport; `following` carries the choice through the chain.
  useLayoutEffect(() => {
    const el = area.current
    if (!el) return
    const measured = measure()
    if (messages !== shown.current || resized.current) {
      passes.current = 0
      following.current = stick.current
    } else if (measured && stick.current) following.current = true
    shown.current = messages
    resized.current = false
    const at = offsetsNow()
    if (following.current) el.scrollTop = el.scrollHeight
    else keepAnchor(el, at)
    const next = wanted(el, OVERSCAN, at)
    if (passes.current < MAX_PASSES && !covers([start, end], wanted(el, MARGIN, at)) && (next[0] !== start || next[1] !== end)) {
      passes.current++
      setRange(next)
      return
    }
    following.current = false
    takeAnchor(el, at)
  })

  const onScroll = (e: UIEvent<HTMLDivElement>) => {
    const el = e.currentTarget
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_DISTANCE
    takeAnchor(el, offsets)
    if (!covers([start, end], wanted(el, MARGIN, offsets))) {
      passes.current = 0
      setRange(wanted(el, OVERSCAN, offsets))
    }
  }

  const last = messages?.at(-1)
  const working = thread.status === 'working'
  return (
    <div
      ref={area}
      data-message-list=""
      onScroll={onScroll}
      className="relative min-h-0 flex-1 overflow-y-auto px-6 [overflow-anchor:none]"
    >
      <div className="mx-auto max-w-[760px] py-6">
        {messages === undefined && <div className="text-[13px] text-faint">Loading thread…</div>}
        <div ref={before} style={{ height: offsets[start] }} />
        {list.slice(start, end).map((m, k) => (
          <div key={m.id} ref={observe} data-row-id={m.id} data-row-index={start + k} className={start + k > 0 ? 'pt-6' : undefined}>
            <MessageView message={m} root={root} live={working && m === last} />
          </div>
        ))}
        <div style={{ height: offsets[list.length]! - offsets[end]! }} />
        {thread.mode === 'plan' && thread.status === 'done' && last && last.role !== 'user' && (
          <div className="mt-6 flex items-center gap-3">
            <button
              type="button"
              onClick={onApprove}
              className="inline-flex h-8 items-center gap-1.5 rounded-lg bg-accent px-3 text-[12.5px] font-medium text-white hover:brightness-110"
            >
              <Hammer size={14} aria-hidden="true" />
              Build this
            </button>
            <span className="text-[12px] text-faint">Switches the thread to Build mode, so the agent can edit files.</span>
          </div>
        )}
        {working && last?.role === 'user' && (
          <div className="mt-6 flex items-center gap-1.5 text-[13px] text-muted">
            <LoaderCircle size={13} className="animate-spin" aria-hidden="true" /> Thinking
          </div>
        )}
      </div>
    </div>
  )
}
