import { act, fireEvent, render } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { useStore, type DialogRequest } from '../store'
import { DialogFrame } from './DialogFrame'
import { DialogHost } from './DialogHost'
import { ListDialogFrame } from './ListDialogFrame'

const confirmRequest = (onConfirm: () => void): DialogRequest => ({
  kind: 'confirm', title: 'Close “Claude”?', body: 'This agent is still working. Closing the pane stops it.', action: 'Stop and close', danger: true, onConfirm,
})

function openConfirm() {
  const order: string[] = []
  const onConfirm = vi.fn(() => order.push(useStore.getState().dialog === null ? 'closed first' : 'still open'))
  const view = render(
    <>
      <DialogHost />
      <textarea data-testid="editor" />
    </>,
  )
  act(() => useStore.getState().openDialog(confirmRequest(onConfirm)))
  return { view, onConfirm, order }
}

describe('modal frame', () => {
  // A pane's own key listener on the window, as the dead-pane view has one: registered after the
  // page's code loaded.
  function page() {
    const paneKey = vi.fn()
    window.addEventListener('keydown', paneKey, true)
    const view = render(
      <>
        <button type="button">Opener</button>
        <DialogHost />
        <textarea data-testid="terminal" />
      </>,
    )
    const opener = view.getByRole('button', { name: 'Opener' })
    opener.focus()
    return { view, opener, paneKey, done: () => window.removeEventListener('keydown', paneKey, true) }
  }
  const open = (title: string) => act(() => useStore.getState().openDialog({ ...(confirmRequest(() => {}) as Extract<DialogRequest, { kind: 'confirm' }>), title }))
  const settle = () => act(async () => {})

  it('moves the focus in, holds every key aimed outside, and gives the focus back on Escape', async () => {
    const { view, opener, paneKey, done } = page()
    open('First')
    const panel = view.getByRole('alertdialog', { name: 'First' })
    expect(panel.getAttribute('aria-modal')).toBe('true')
    expect(document.activeElement).toBe(panel)
    view.getByTestId('terminal').focus()
    expect(document.activeElement).toBe(panel)
    ;(document.activeElement as HTMLElement).blur()
    expect(document.activeElement).toBe(document.body)
    fireEvent.keyDown(document.body, { key: 'a' })
    expect(paneKey).not.toHaveBeenCalled()
    expect(document.activeElement).toBe(panel)
    fireEvent.keyDown(document.body, { key: 'k', code: 'KeyK', ctrlKey: true, shiftKey: true })
    expect(paneKey).toHaveBeenCalledTimes(1)
    fireEvent.keyDown(panel, { key: 'Escape' })
    expect(paneKey).toHaveBeenCalledTimes(1)
    await settle()
    expect(useStore.getState().dialog).toBeNull()
    expect(document.activeElement).toBe(opener)
    done()
  })

  it('keeps Tab and Shift+Tab inside, going round at both ends', () => {
    vi.spyOn(Element.prototype, 'getClientRects').mockReturnValue([{}] as unknown as DOMRectList)
    const { view, paneKey, done } = page()
    open('First')
    const cancel = view.getByRole('button', { name: 'Cancel' })
    const action = view.getByRole('button', { name: /Stop and close/ })
    const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey })
    const seen = [1, 2, 3].map(() => (tab(), document.activeElement))
    expect(seen).toEqual([cancel, action, cancel])
    tab(true)
    expect(document.activeElement).toBe(action)
    expect(paneKey).not.toHaveBeenCalled()
    done()
  })

  it('gives the focus back to the first opener after a dialog replaced another', async () => {
    const { view, opener, done } = page()
    open('First')
    open('Second')
    expect(document.activeElement).toBe(view.getByRole('alertdialog', { name: 'Second' }))
    fireEvent.click(view.getByRole('button', { name: 'Cancel' }))
    await settle()
    expect(document.activeElement).toBe(opener)
    done()
  })
})

describe('confirmation', () => {
  it('confirms on Enter from another part of the page, closing first, before the focused element sees it', () => {
    const { view, onConfirm, order } = openConfirm()
    const editor = view.getByTestId('editor')
    const seen = vi.fn()
    editor.addEventListener('keydown', seen)
    editor.focus()
    fireEvent.keyDown(editor, { key: 'Enter' })
    expect(onConfirm).toHaveBeenCalledTimes(1)
    expect(order).toEqual(['closed first'])
    expect(seen).not.toHaveBeenCalled()
  })

  it.each<[string, (view: ReturnType<typeof render>) => void]>([
    ['Cancel', (v) => fireEvent.click(v.getByRole('button', { name: 'Cancel' }))],
    ['Enter on the focused Cancel', (v) => {
      const cancel = v.getByRole('button', { name: 'Cancel' })
      cancel.focus()
      fireEvent.keyDown(cancel, { key: 'Enter' })
    }],
    ['Escape in an editor', (v) => fireEvent.keyDown(v.getByTestId('editor'), { key: 'Escape' })],
    ['a press outside', (v) => fireEvent.mouseDown(v.getByTestId('editor'))],
  ])('%s closes without confirming', (_name, act_) => {
    const { view, onConfirm } = openConfirm()
    act(() => act_(view))
    expect(useStore.getState().dialog).toBeNull()
    expect(onConfirm).not.toHaveBeenCalled()
  })

  it('ignores Enter of an ongoing composition and a press inside the panel', () => {
    const { view, onConfirm } = openConfirm()
    fireEvent.keyDown(view.getByTestId('editor'), { key: 'Enter', isComposing: true })
    fireEvent.mouseDown(view.getByRole('alertdialog'))
    expect(onConfirm).not.toHaveBeenCalled()
    expect(useStore.getState().dialog).not.toBeNull()
  })

  it('a newer request unmounts the older dialog, whose listeners go with it', () => {
    const { view, onConfirm } = openConfirm()
    const second = vi.fn()
    act(() => useStore.getState().openDialog(confirmRequest(second)))
    fireEvent.keyDown(view.getByTestId('editor'), { key: 'Enter' })
    expect([onConfirm.mock.calls.length, second.mock.calls.length]).toEqual([0, 1])
    act(() => useStore.getState().openDialog({ kind: 'agents' }))
    expect(view.container.querySelector('[role="alertdialog"]')).toBeNull()
  })
})

describe('standard frame', () => {
  it.each([
    [true, true],
    [false, false],
  ])('dismissable %s: Escape and a press outside close: %s; Close always closes', (dismissable, closes) => {
    const onClose = vi.fn()
    const view = render(
      <>
        <DialogFrame title="Agents" onClose={onClose} dismissable={dismissable}>
          <input data-testid="inside" />
        </DialogFrame>
        <div data-testid="outside" />
      </>,
    )
    expect(view.getByRole('dialog').getAttribute('aria-label')).toBe('Agents')
    fireEvent.mouseDown(view.getByTestId('inside'))
    fireEvent.keyDown(view.getByTestId('inside'), { key: 'Escape' })
    fireEvent.mouseDown(view.getByTestId('outside'))
    expect(onClose).toHaveBeenCalledTimes(closes ? 2 : 0)
    fireEvent.click(view.getByRole('button', { name: 'Close' }))
    expect(onClose).toHaveBeenCalledTimes(closes ? 3 : 1)
    view.unmount()
    fireEvent.keyDown(document.body, { key: 'Escape' })
    expect(onClose).toHaveBeenCalledTimes(closes ? 3 : 1)
  })
})

describe('list frame', () => {
  function List({ count, active, onActive, onEnter }: { count: number; active: number; onActive: (i: number) => void; onEnter: () => void }) {
    return (
      <ListDialogFrame
        label="Command menu"
        onClose={() => {}}
        query=""
        onQuery={() => {}}
        placeholder="Search"
        rows={Array.from({ length: count }, (_, i) => i)}
        keyOf={String}
        estimate={32}
        renderRow={(i) => <div key={i} data-row-index={i}>row {i}</div>}
        empty="No rows"
        active={active}
        onActive={onActive}
        onEnter={onEnter}
        enterLabel="open"
      />
    )
  }

  it.each([
    ['ArrowUp on the first row makes the last active', 3, 0, 'ArrowUp', 2],
    ['ArrowDown on the last row makes the first active', 3, 2, 'ArrowDown', 0],
    ['ArrowDown moves by one', 3, 0, 'ArrowDown', 1],
  ])('%s', (_name, count, active, key, expected) => {
    const onActive = vi.fn()
    const view = render(<List count={count} active={active} onActive={onActive} onEnter={() => {}} />)
    const field = view.getByPlaceholderText('Search')
    expect(document.activeElement).toBe(field)
    const event = fireEvent.keyDown(field, { key })
    expect(event).toBe(false)
    expect(onActive).toHaveBeenCalledWith(expected)
  })

  it('without rows the arrows and Enter do nothing', () => {
    const onActive = vi.fn()
    const onEnter = vi.fn()
    const view = render(<List count={0} active={0} onActive={onActive} onEnter={onEnter} />)
    const field = view.getByPlaceholderText('Search')
    expect(fireEvent.keyDown(field, { key: 'ArrowDown' })).toBe(false)
    fireEvent.keyDown(field, { key: 'Enter' })
    expect([onActive.mock.calls.length, onEnter.mock.calls.length]).toEqual([0, 0])
  })
})

describe('modal focus edges', () => {
  const settle = () => act(async () => {})

  it('brings a stray focus back to the field that took it as the dialog mounted, not to the panel', async () => {
    const view = render(
      <>
        <DialogHost />
        <textarea data-testid="terminal" />
      </>,
    )
    act(() => useStore.getState().openDialog({ kind: 'palette' }))
    const field = await view.findByRole('textbox', { name: /^Open a pane/ })
    expect(document.activeElement).toBe(field)
    view.getByTestId('terminal').focus()
    expect(document.activeElement).toBe(field)
  })

  it('goes round on a Shift+Tab known by its physical key only', () => {
    vi.spyOn(Element.prototype, 'getClientRects').mockReturnValue([{}] as unknown as DOMRectList)
    const view = render(<DialogHost />)
    act(() => useStore.getState().openDialog(confirmRequest(() => {})))
    const cancel = view.getByRole('button', { name: 'Cancel' })
    const action = view.getByRole('button', { name: /Stop and close/ })
    cancel.focus()
    const event = fireEvent.keyDown(cancel, { key: 'Unidentified', code: 'Tab', shiftKey: true })
    expect(event).toBe(false)
    expect(document.activeElement).toBe(action)
  })

  it('gives the focus back to the control a press opened the dialog from when the press did not focus it', async () => {
    const view = render(
      <>
        <button type="button">Discard</button>
        <DialogHost />
      </>,
    )
    const discard = view.getByRole('button', { name: 'Discard' })
    fireEvent.pointerDown(discard, { button: 0 })
    expect(document.activeElement).toBe(document.body)
    act(() => useStore.getState().openDialog(confirmRequest(() => {})))
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' })
    await settle()
    expect(useStore.getState().dialog).toBeNull()
    expect(document.activeElement).toBe(discard)
  })
})
