import { describe, expect, it, vi } from 'vitest'
import { act, render } from '@testing-library/react'
import { useState } from 'react'
import { WindowedRows } from './WindowedRows'
import { seededRandom, testSeed } from '../test/random'

// jsdom lays nothing out: the scroller here is 300 px high and its column moves up as it is
// scrolled, as a browser would place them; every row is as high as its estimate.
function layOut(scroller: () => HTMLElement | null) {
  const rect = (top: number, height = 0) => ({ top, bottom: top + height, height, left: 0, right: 0, width: 0, x: 0, y: top, toJSON: () => ({}) }) as DOMRect
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this === scroller() ? 300 : 0
  })
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const outer = scroller()
    if (this === outer) return rect(0, 300)
    if (outer && this.parentElement === outer) return rect(-outer.scrollTop)
    return rect(0)
  })
}

const ROWS = Array.from({ length: 1000 }, (_, i) => `r${i}`)

const estimateOf = (i: number) => (i % 10 === 0 ? 50 : 30)

function List({ reveal, onScroller }: { reveal?: number; onScroller: (el: HTMLElement | null) => void }) {
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null)
  // One ref function for the list's life, so that a new drawing does not detach the element.
  const [ref] = useState(() => (el: HTMLDivElement | null) => {
    setScroller(el)
    onScroller(el)
  })
  return (
    <div ref={ref}>
      <WindowedRows items={ROWS} keyOf={(r) => r} estimate={(_r, i) => estimateOf(i)} gap={2} scroller={scroller} reveal={reveal}>
        {(r) => (
          <div key={r} data-row={r}>
            {r}
          </div>
        )}
      </WindowedRows>
    </div>
  )
}

const drawn = (container: HTMLElement) => [...container.querySelectorAll('[data-row]')].map((el) => el.getAttribute('data-row'))

describe('windowed rows', () => {
  it('draws the rows of the screen and its margins, the others as padding of their height', () => {
    let scroller: HTMLElement | null = null
    layOut(() => scroller)
    const view = render(<List onScroller={(el) => (scroller = el)} />)
    const rows = drawn(view.container)
    // The screen of 300 px and 600 px below it, rows of 30 px and every tenth of 50, 2 px apart.
    expect(rows[0]).toBe('r0')
    expect(rows.length).toBeGreaterThan(20)
    expect(rows.length).toBeLessThan(40)
    const column = scroller!.firstElementChild as HTMLElement
    const total = ROWS.reduce((sum, _r, i) => sum + (i % 10 === 0 ? 50 : 30), 0) + 2 * (ROWS.length - 1)
    const drawnHeight = rows.reduce((sum, r) => sum + (Number(r!.slice(1)) % 10 === 0 ? 50 : 30), 0) + 2 * (rows.length - 1)
    expect(parseFloat(column.style.paddingTop) + drawnHeight + parseFloat(column.style.paddingBottom)).toBe(total)
  })

  it('brings a row far below into view, drawn, and then one far above', () => {
    let scroller: HTMLElement | null = null
    layOut(() => scroller)
    const into = vi.spyOn(Element.prototype, 'scrollIntoView')
    const view = render(<List reveal={0} onScroller={(el) => (scroller = el)} />)
    into.mockClear()
    view.rerender(<List reveal={999} onScroller={(el) => (scroller = el)} />)
    expect(drawn(view.container)).toContain('r999')
    expect(drawn(view.container)).not.toContain('r0')
    expect(into.mock.contexts.at(-1)).toBe(view.container.querySelector('[data-row="r999"]'))
    // Its bottom edge is at the screen's: the scroller stopped where the row's offsets put it.
    expect(scroller!.scrollTop).toBe(ROWS.reduce((sum, _r, i) => sum + (i % 10 === 0 ? 50 : 30), 0) + 2 * 999 - 300)
    view.rerender(<List reveal={5} onScroller={(el) => (scroller = el)} />)
    // Its top edge is at the screen's.
    expect(scroller!.scrollTop).toBe(50 + 4 * 30 + 2 * 5)
    expect(drawn(view.container)).toContain('r5')
    expect(into.mock.contexts.at(-1)).toBe(view.container.querySelector('[data-row="r5"]'))
  })

  it('brings a drawn row into view without scrolling by itself', () => {
    let scroller: HTMLElement | null = null
    layOut(() => scroller)
    const into = vi.spyOn(Element.prototype, 'scrollIntoView')
    const view = render(<List reveal={0} onScroller={(el) => (scroller = el)} />)
    act(() => view.rerender(<List reveal={3} onScroller={(el) => (scroller = el)} />))
    expect(scroller!.scrollTop).toBe(0)
    expect(into.mock.contexts.at(-1)).toBe(view.container.querySelector('[data-row="r3"]'))
  })

  // The sizes that the browser reports for drawn rows, at random, and scrolls between them: the
  // padding above the drawn rows is always the height of the rows above them, measured or
  // estimated, and the column as high as all the rows.
  it('places the rows after the measured heights of those drawn (seeded)', () => {
    const observers: { report: ResizeObserverCallback; observed: Set<Element> }[] = []
    vi.stubGlobal(
      'ResizeObserver',
      class {
        observed = new Set<Element>()
        constructor(readonly report: ResizeObserverCallback) {
          observers.push(this)
        }
        observe(el: Element) {
          this.observed.add(el)
        }
        unobserve(el: Element) {
          this.observed.delete(el)
        }
        disconnect() {
          this.observed.clear()
        }
      },
    )
    let scroller: HTMLElement | null = null
    layOut(() => scroller)
    const view = render(<List onScroller={(el) => (scroller = el)} />)
    const seed = testSeed()
    const random = seededRandom(seed)
    const sizes: number[] = ROWS.map((_r, i) => estimateOf(i))
    const above = (n: number) => sizes.slice(0, n).reduce((a, b) => a + b, 0) + 2 * n
    for (let round = 0; round < 300; round++) {
      const where = `seed ${seed}, round ${round}`
      if (random() < 0.3) {
        act(() => {
          scroller!.scrollTop = Math.floor(random() * above(ROWS.length))
          scroller!.dispatchEvent(new Event('scroll'))
        })
      } else {
        const rows = [...view.container.querySelectorAll('[data-row]')].filter(() => random() < 0.2)
        const entries = rows.map((el) => {
          // A row is as high as estimated as often as not.
          const i = Number(el.getAttribute('data-row')!.slice(1))
          const height = random() < 0.5 ? estimateOf(i) : 10 + Math.floor(random() * 80)
          sizes[i] = height
          return { target: el, borderBoxSize: [{ blockSize: height, inlineSize: 0 }] } as unknown as ResizeObserverEntry
        })
        const rowObserver = observers.find((o) => rows.every((el) => o.observed.has(el)))!
        act(() => rowObserver.report(entries, rowObserver as unknown as ResizeObserver))
      }
      const column = scroller!.firstElementChild as HTMLElement
      const first = Number(drawn(view.container)[0]!.slice(1))
      const last = Number(drawn(view.container).at(-1)!.slice(1))
      expect(parseFloat(column.style.paddingTop), where).toBe(above(first))
      expect(parseFloat(column.style.paddingTop) + above(last + 1) - above(first) - 2 + parseFloat(column.style.paddingBottom), where).toBe(above(ROWS.length) - 2)
    }
  })
})
