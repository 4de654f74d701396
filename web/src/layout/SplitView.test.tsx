import { act, fireEvent, render } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SPLIT_SAVE_MS, useStore } from '../store'
import { fakeApi, type FakeApi } from '../test/fakeApi'
import { col, leaf, pane, row, tab } from '../test/records'
import type { Layout } from '../types'
import { SplitView } from './SplitView'

let f: FakeApi
const sizesOf = () => (useStore.getState().tabs[0]!.layout as Extract<Layout, { type: 'split' }>).sizes

function mount(layout: Layout, length = 1008) {
  useStore.setState({ tabs: [tab('t1', 'w1', 0, layout)], panes: ['a', 'b', 'c'].map((id) => pane(id, 'w1', 't1')) })
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ width: length, height: length, left: 0, top: 0, right: length, bottom: length, x: 0, y: 0, toJSON: () => ({}) })
  const view = render(<Tree />)
  return view
}

function Tree() {
  const layout = useStore((s) => s.tabs[0]!.layout)!
  return <SplitView tabId="t1" node={layout} />
}

beforeEach(() => {
  f = fakeApi()
  f.updateTab.mockImplementation((id) => Promise.resolve(useStore.getState().tabs.find((t) => t.id === id)!))
  vi.useFakeTimers()
})
afterEach(() => {
  document.body.className = ''
})

describe('split layout view', () => {
  it('moving a divider 100.8 px of 1008 gives 0.6 and 0.4, sent once after release', async () => {
    const view = mount(row([0.5, 0.5], leaf('a'), leaf('b')))
    const divider = view.getByRole('separator')
    expect([divider.getAttribute('aria-orientation'), divider.title]).toEqual(['vertical', 'Drag to resize, double click to even out'])
    fireEvent.pointerDown(divider, { clientX: 500 })
    expect(document.body.classList.contains('resizing')).toBe(true)
    fireEvent.pointerMove(window, { clientX: 560 })
    fireEvent.pointerMove(window, { clientX: 600.8 })
    sizesOf().forEach((s, i) => expect(s).toBeCloseTo([0.6, 0.4][i]!, 10))
    await vi.advanceTimersByTimeAsync(SPLIT_SAVE_MS * 2)
    expect(f.updateTab).not.toHaveBeenCalled()
    fireEvent.pointerUp(window, { clientX: 600.8 })
    expect(document.body.classList.contains('resizing')).toBe(false)
    await vi.advanceTimersByTimeAsync(SPLIT_SAVE_MS)
    expect(f.updateTab).toHaveBeenCalledTimes(1)
    fireEvent.pointerMove(window, { clientX: 900 })
    expect(sizesOf()[0]).toBeCloseTo(0.6, 10)
  })

  it.each<[string, (divider: HTMLElement) => void]>([
    ['pointercancel', () => fireEvent.pointerCancel(window)],
    ['lostpointercapture', (divider) => fireEvent(divider, new Event('lostpointercapture'))],
  ])('%s ends the drag, puts the sizes back and saves nothing', async (_name, cancel) => {
    const view = mount(row([0.5, 0.5], leaf('a'), leaf('b')))
    const divider = view.getByRole('separator')
    fireEvent.pointerDown(divider, { clientX: 500 })
    fireEvent.pointerMove(window, { clientX: 600.8 })
    expect(sizesOf()[0]).toBeCloseTo(0.6, 10)
    cancel(divider)
    expect(document.body.classList.contains('resizing')).toBe(false)
    expect(document.body.style.cursor).toBe('')
    expect(sizesOf()).toEqual([0.5, 0.5])
    fireEvent.pointerMove(window, { clientX: 700 })
    fireEvent.pointerUp(window, { clientX: 700 })
    expect(sizesOf()).toEqual([0.5, 0.5])
    await vi.advanceTimersByTimeAsync(SPLIT_SAVE_MS * 2)
    expect(f.updateTab).not.toHaveBeenCalled()
  })

  it('clamps a drag as far as it goes to 0.88 and 0.12', () => {
    const view = mount(row([0.5, 0.5], leaf('a'), leaf('b')))
    fireEvent.pointerDown(view.getByRole('separator'), { clientX: 500 })
    fireEvent.pointerUp(window, { clientX: 5000 })
    sizesOf().forEach((s, i) => expect(s).toBeCloseTo([0.88, 0.12][i]!, 10))
  })

  it('moves only the two children next to the second divider of three', () => {
    const view = mount(row([0.5, 0.25, 0.25], leaf('a'), leaf('b'), leaf('c')))
    const second = view.getAllByRole('separator')[1]!
    fireEvent.pointerDown(second, { clientX: 750 })
    fireEvent.pointerUp(window, { clientX: 850.8 })
    sizesOf().forEach((s, i) => expect(s).toBeCloseTo([0.5, 0.35, 0.15][i]!, 10))
  })

  it('evens out a three-way split on double click and stores it 250 ms later', async () => {
    const view = mount(row([0.5, 0.25, 0.25], leaf('a'), leaf('b'), leaf('c')))
    fireEvent.doubleClick(view.getAllByRole('separator')[0]!)
    expect(sizesOf()).toEqual([1 / 3, 1 / 3, 1 / 3])
    await vi.advanceTimersByTimeAsync(SPLIT_SAVE_MS - 1)
    expect(f.updateTab).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(f.updateTab).toHaveBeenCalledWith('t1', { layout: row([1 / 3, 1 / 3, 1 / 3], leaf('a'), leaf('b'), leaf('c')) })
  })

  it('zooming hides every other pane and all dividers, and un-zooming restores the sizes', () => {
    const view = mount(row([0.7, 0.3], leaf('a'), col([0.4, 0.6], leaf('b'), leaf('c'))))
    const frame = (id: string) => view.container.querySelector(`[data-pane-id="${id}"]`)!.parentElement!
    expect(view.getAllByRole('separator')).toHaveLength(2)
    act(() => useStore.setState({ zoomedPaneId: 'c' }))
    expect(view.queryAllByRole('separator')).toHaveLength(0)
    expect([frame('a').style.display, frame('b').style.display, frame('c').style.display]).toEqual(['none', 'none', ''])
    expect(frame('c').parentElement!.parentElement!.style.flex).toBe('1 1 0px')
    act(() => useStore.setState({ zoomedPaneId: undefined }))
    expect(view.getAllByRole('separator')).toHaveLength(2)
    expect([frame('a').style.flex, frame('b').style.flex]).toEqual(['0.7 1 0px', '0.4 1 0px'])
  })

  it('keeps a pane view when panes swap places, and draws a placeholder for an unknown pane', () => {
    const view = mount(row([0.5, 0.5], leaf('a'), leaf('ghost')))
    const before = view.container.querySelector('[data-pane-id="a"]')
    expect(view.container.querySelector('[data-placeholder-pane="ghost"]')).not.toBeNull()
    act(() => useStore.getState().swap('t1', 'a', 'ghost'))
    expect(view.container.querySelector('[data-pane-id="a"]')).toBe(before)
  })
})
