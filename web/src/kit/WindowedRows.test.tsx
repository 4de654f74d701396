import { describe, expect, it, vi } from 'vitest'
import { act, render } from '@testing-library/react'
import { useState } from 'react'
import { WindowedRows } from './WindowedRows'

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

function List({ reveal, onScroller }: { reveal?: number; onScroller: (el: HTMLElement | null) => void }) {
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null)
  // One ref function for the list's life, so that a new drawing does not detach the element.
  const [ref] = useState(() => (el: HTMLDivElement | null) => {
    setScroller(el)
    onScroller(el)
  })
  return (
    <div ref={ref}>
      <WindowedRows items={ROWS} keyOf={(r) => r} estimate={(_r, i) => (i % 10 === 0 ? 50 : 30)} gap={2} scroller={scroller} reveal={reveal}>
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
})
