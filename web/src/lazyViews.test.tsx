import { render } from '@testing-library/react'
import { Suspense } from 'react'
import { describe, expect, it, vi } from 'vitest'
import { useStore } from './store'
import { HANG_MS } from './test/hang'
import { pane } from './test/records'
import { ThreadView, preloadTerminals, preloadThreadView } from './lazyViews'

// Counts the loads of the modules that load on first use.
const loads = vi.hoisted(() => ({ terminal: 0, thread: 0 }))
vi.mock('./terminal/TerminalPane', () => {
  loads.terminal++
  return { TerminalPane: () => null }
})
vi.mock('./thread/ThreadView', () => {
  loads.thread++
  return { ThreadView: () => <p>thread view</p> }
})

// A few turns of the module loader.
const turns = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0))
}

describe('preloads', () => {
  it('waits while the store holds no terminal pane, and starts at the first one, once', async () => {
    useStore.setState({ panes: [pane('b', 'w', 't', { kind: 'browser' })] })
    const stop = preloadTerminals(useStore)
    await turns()
    expect(loads.terminal).toBe(0)
    useStore.setState({ panes: [pane('b', 'w', 't', { kind: 'browser' }), pane('s', 'w', 't', { kind: 'shell' })] })
    await vi.waitFor(() => expect(loads.terminal).toBe(1), { timeout: HANG_MS })
    useStore.setState({ panes: [pane('a', 'w', 't', { kind: 'agent' })] })
    await turns()
    expect(loads.terminal).toBe(1)
    stop()
  })

  it('loads the thread view when the store turns to thread mode, once; a preloaded view draws at once', async () => {
    const stop = preloadThreadView(useStore)
    await turns()
    expect(loads.thread).toBe(0)
    useStore.setState({ mode: 'thread' })
    await vi.waitFor(() => expect(loads.thread).toBe(1), { timeout: HANG_MS })
    await ThreadView.load()
    const view = render(
      <Suspense fallback={<p>loading</p>}>
        <ThreadView />
      </Suspense>,
    )
    expect(view.container.textContent).toBe('thread view')
    useStore.setState({ mode: 'code' })
    useStore.setState({ mode: 'thread' })
    await turns()
    expect(loads.thread).toBe(1)
    stop()
  })
})
