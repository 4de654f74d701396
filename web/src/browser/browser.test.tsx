import { act, fireEvent, render, screen } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { useStore } from '../store'
import { fakeApi, type FakeApi } from '../test/fakeApi'
import { pane } from '../test/records'
import type { PageCheck, Pane } from '../types'
import { BrowserPane, RECHECK_MS } from './BrowserPane'
import { problemTexts } from './PageProblem'

let f: FakeApi
const st = () => useStore.getState()

beforeEach(() => {
  vi.useFakeTimers()
  f = fakeApi()
})

const browser = (url?: string): Pane => pane('b', 'w', 't', { kind: 'browser', label: 'Browser', ...(url ? { url } : {}) })

// Check answers handed out by the test, in request order.
function checks() {
  const pending: ((c: PageCheck) => void)[] = []
  f.checkPage.mockImplementation(() => new Promise<PageCheck>((resolve) => pending.push(resolve)))
  return {
    pending,
    answer: async (i: number, c: PageCheck) => {
      await act(async () => pending[i]!(c))
    },
  }
}

const frames = () => document.querySelectorAll('iframe')
const field = () => screen.getByRole<HTMLInputElement>('textbox', { name: 'Address' })
const enter = (text: string) => {
  fireEvent.change(field(), { target: { value: text } })
  fireEvent.keyDown(field(), { key: 'Enter' })
}

describe('browser pane', () => {
  it('re-checks an unreachable local address every 2 s without flashing, and shows the page once it answers', async () => {
    const c = checks()
    render(<BrowserPane pane={browser('http://localhost:3000')} />)
    expect(frames()[0]!.className).toContain('invisible')
    await c.answer(0, { state: 'unreachable' })
    expect(screen.getByText('Nothing is running on localhost:3000')).toBeTruthy()
    expect(screen.getByText('Waiting for localhost:3000')).toBeTruthy()
    expect(c.pending).toHaveLength(1)
    await act(async () => vi.advanceTimersByTime(RECHECK_MS))
    expect(c.pending).toHaveLength(2)
    // The re-check keeps the load key: the problem view stays while it runs.
    expect(screen.getByText('Nothing is running on localhost:3000')).toBeTruthy()
    await c.answer(1, { state: 'ok' })
    expect(frames()).toHaveLength(1)
    expect(frames()[0]!.className).not.toContain('invisible')
    expect(frames()[0]!.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-forms allow-popups allow-modals allow-downloads')
    await act(async () => vi.advanceTimersByTime(RECHECK_MS * 3))
    expect(c.pending).toHaveLength(2)
  })

  it('does not re-check a remote address; a failed check shows the page', async () => {
    const c = checks()
    const { unmount } = render(<BrowserPane pane={browser('https://example.com')} />)
    await c.answer(0, { state: 'unreachable' })
    expect(screen.getByText('Can’t reach example.com')).toBeTruthy()
    await act(async () => vi.advanceTimersByTime(RECHECK_MS * 3))
    expect(c.pending).toHaveLength(1)
    unmount()
    f.checkPage.mockRejectedValue(new Error('down'))
    render(<BrowserPane pane={browser('https://example.com')} />)
    await act(async () => {})
    expect(frames()[0]!.className).not.toContain('invisible')
  })

  it('reload cancels a pending re-check, drops the late answer and makes a new frame', async () => {
    const c = checks()
    render(<BrowserPane pane={browser('http://127.0.0.1:9')} />)
    await c.answer(0, { state: 'ok' })
    const first = frames()[0]
    fireEvent.click(screen.getByRole('button', { name: 'Reload' }))
    expect(c.pending).toHaveLength(2)
    await c.answer(1, { state: 'unreachable' })
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }))
    expect(c.pending).toHaveLength(3)
    await act(async () => vi.advanceTimersByTime(RECHECK_MS * 2))
    expect(c.pending).toHaveLength(3)
    await c.answer(2, { state: 'ok' })
    expect(frames()).toHaveLength(1)
    expect(frames()[0]).not.toBe(first)
  })

  it('address entry: the shown address reloads, a new one is stored, blank and non-web ones do nothing', async () => {
    const c = checks()
    f.updatePane.mockImplementation(async (_id, patch) => ({ ...browser('http://localhost:3000'), ...patch }))
    useStore.setState({ panes: [browser('http://localhost:3000')] })
    const { rerender } = render(<BrowserPane pane={browser('http://localhost:3000')} />)
    enter('  http://localhost:3000 ')
    expect(c.pending).toHaveLength(2)
    expect(f.updatePane).not.toHaveBeenCalled()
    enter('   ')
    enter('file:///etc/hosts')
    expect(st().toastMsg).toMatchObject({ text: 'URL must use http or https', tone: 'error' })
    enter('javascript:alert(1)')
    expect(f.updatePane).not.toHaveBeenCalled()
    expect(c.pending).toHaveLength(2)
    enter('localhost:5173')
    expect(f.updatePane).toHaveBeenCalledWith('b', { url: 'http://localhost:5173' })
    expect(st().panes[0]!.url).toBe('http://localhost:5173')
    rerender(<BrowserPane pane={browser('http://localhost:5173')} />)
    expect(field().value).toBe('http://localhost:5173')
    expect(c.pending).toHaveLength(3)
  })

  it('shows the hint without an address, and the blocked view with its detail', async () => {
    const c = checks()
    const { rerender } = render(<BrowserPane pane={browser()} />)
    expect(screen.getByText('Type an address above.')).toBeTruthy()
    expect(c.pending).toHaveLength(0)
    rerender(<BrowserPane pane={browser('http://localhost:4000')} />)
    await c.answer(0, { state: 'blocked', detail: 'X-Frame-Options: DENY' })
    expect(screen.getByText('localhost:4000 can’t be shown in a pane')).toBeTruthy()
    expect(screen.getByText('X-Frame-Options: DENY')).toBeTruthy()
    f.openExternal.mockRejectedValue(new Error('No browser'))
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /Open in browser/ })))
    expect(f.openExternal).toHaveBeenCalledWith('http://localhost:4000')
    expect(st().toastMsg?.text).toBe('No browser')
  })
})

describe('page problem texts', () => {
  it.each([
    ['http://localhost:3000', 'unreachable', 'Nothing is running on localhost:3000', 'Waiting for localhost:3000'],
    ['https://www.example.com/a', 'unreachable', 'Can’t reach example.com', undefined],
    ['http://0.0.0.0:8000', 'blocked', '0.0.0.0:8000 can’t be shown in a pane', undefined],
    ['https://example.com', 'blocked', 'example.com can’t be shown in a pane', undefined],
  ] as const)('%s %s', (url, state, headline, waiting) => {
    const t = problemTexts(url, state)
    expect([t.headline, t.waiting]).toEqual([headline, waiting])
  })
})
