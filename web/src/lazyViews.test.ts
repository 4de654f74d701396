import { afterEach, describe, expect, it, vi } from 'vitest'
import { useStore } from './store'
import { pane } from './test/records'
import { preloadTerminals } from './lazyViews'

// Counts the loads of the terminal pane's module.
const loads = vi.hoisted(() => ({ terminal: 0 }))
vi.mock('./terminal/TerminalPane', () => {
  loads.terminal++
  return { TerminalPane: () => null }
})

afterEach(() => useStore.setState(useStore.getInitialState(), true))

// A few turns of the module loader.
const turns = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0))
}

describe('terminal preload', () => {
  it('waits while the store holds no terminal pane, and starts at the first one, once', async () => {
    useStore.setState({ panes: [pane('b', 'w', 't', { kind: 'browser' })] })
    const stop = preloadTerminals(useStore)
    await turns()
    expect(loads.terminal).toBe(0)
    useStore.setState({ panes: [pane('b', 'w', 't', { kind: 'browser' }), pane('s', 'w', 't', { kind: 'shell' })] })
    await vi.waitFor(() => expect(loads.terminal).toBe(1))
    useStore.setState({ panes: [pane('a', 'w', 't', { kind: 'agent' })] })
    await turns()
    expect(loads.terminal).toBe(1)
    stop()
  })
})
