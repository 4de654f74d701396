import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { initialData, useStore } from '../store'
import { note, pane } from '../test/records'
import type { ShellBridge } from '../bridge'
import { watchNotifications } from './watcher'

const flush = () => new Promise((r) => setTimeout(r, 0))

describe('notification watcher in the store', () => {
  let calls: [string, unknown?][]
  let stop: () => void
  beforeEach(() => {
    calls = []
    useStore.setState({ ...initialData(), sounds: false })
    const fake: ShellBridge = {
      invoke: async (command, args) => {
        calls.push(args === undefined ? [command] : [command, args])
        return false
      },
      listen: async () => () => {},
    }
    window.__VANTREL_BRIDGE__ = fake
    vi.spyOn(document, 'hasFocus').mockReturnValue(false)
    stop = watchNotifications()
  })
  afterEach(() => {
    stop()
    delete window.__VANTREL_BRIDGE__
  })

  it('watches from the start-up load on, asks a refused permission once, and keeps the badge', async () => {
    // Before the load completes nothing is watched, not even the badge.
    useStore.setState({ notifications: [note('early', '2026-01-01T00:00:00Z')] })
    expect(calls).toEqual([])
    useStore.setState({ loaded: true, notifications: [note('old', '2026-01-01T00:00:00Z')] })
    await flush()
    expect(calls).toEqual([['set_badge', { count: null }]])

    const waiting = pane('p', 'w', 't', { kind: 'agent', status: 'waiting' })
    useStore.setState({ notifications: [note('a', '2026-01-01T00:01:00Z'), ...useStore.getState().notifications], panes: [waiting] })
    await flush()
    useStore.setState({ notifications: [note('b', '2026-01-01T00:02:00Z'), ...useStore.getState().notifications] })
    await flush()
    expect(calls.filter(([c]) => c !== 'set_badge').map(([c]) => c)).toEqual([
      'notification_permitted', 'notification_request', 'request_attention', 'notification_permitted', 'request_attention',
    ])
    expect(calls.filter(([c]) => c === 'set_badge')).toEqual([
      ['set_badge', { count: null }],
      ['set_badge', { count: 1 }],
    ])
  })
})
