import { act, fireEvent, render, within } from '@testing-library/react'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ShellBridge } from '../bridge'
import { useStore } from '../store'
import { settle } from '../test/fakeApi'
import type { EngineDescriptor } from '../types'
import { DialogHost } from './DialogHost'
import { loadDialogs } from '../test/views'

beforeAll(loadDialogs)

afterEach(() => {
  delete window.__VANTREL_BRIDGE__
})

function install(answers: Record<string, unknown>) {
  const handlers = new Map<string, (p: unknown) => void>()
  const unlistened: string[] = []
  window.__VANTREL_BRIDGE__ = {
    invoke: vi.fn(async (command: string) => {
      if (answers[command] instanceof Error) throw answers[command]
      return answers[command] ?? null
    }),
    listen: async (event, handler) => {
      handlers.set(event, handler)
      return () => unlistened.push(event)
    },
  } satisfies ShellBridge
  return { handlers, unlistened }
}

async function openSettings() {
  const view = render(<DialogHost />)
  act(() => useStore.getState().openDialog({ kind: 'settings' }))
  await act(settle)
  return view
}

describe('settings', () => {
  it('opens on General without version or update row when there is no shell, and again on General after closing', async () => {
    const view = await openSettings()
    expect(view.getByRole('heading', { name: 'General' })).toBeTruthy()
    expect(view.queryByText(/^v\d/)).toBeNull()
    expect(view.queryByText('Updates')).toBeNull()
    fireEvent.click(view.getByRole('button', { name: 'Shortcuts' }))
    fireEvent.keyDown(document.body, { key: 'Escape' })
    expect(useStore.getState().dialog).toBeNull()
    act(() => useStore.getState().openDialog({ kind: 'settings' }))
    expect(view.getByRole('button', { name: 'General' }).getAttribute('aria-current')).toBe('page')
  })

  it('follows the update status from the shell and toasts a failed check', async () => {
    const shell = install({ app_version: '0.9.1', update_status: { running: true, version: null }, check_for_updates: new Error('offline') })
    const view = await openSettings()
    expect(view.getByText('v0.9.1')).toBeTruthy()
    expect(view.getByText('Vantrel checks once a day by itself.')).toBeTruthy()
    fireEvent.click(view.getByRole('button', { name: 'Check for updates' }))
    await act(settle)
    expect(useStore.getState().toastMsg).toMatchObject({ text: "Couldn't check for updates", tone: 'error' })
    act(() => shell.handlers.get('update-changed')!('1.2.3'))
    expect(view.getByText('Update available')).toBeTruthy()
    expect(view.getByText('Vantrel 1.2.3 is ready to install.')).toBeTruthy()
    expect(view.getByRole('button', { name: /Install update/ })).toBeTruthy()
    act(() => useStore.getState().openDialog(null))
    expect(shell.unlistened).toEqual(['update-changed'])
  })

  it.each([
    ['a failed status', new Error('no'), "Updates aren't switched on in this build yet."],
    ['a stopped framework', { running: false, version: null }, "Updates aren't switched on in this build yet."],
  ])('shows %s without a button', async (_name, answer, text) => {
    install({ update_status: answer })
    const view = await openSettings()
    expect(view.getByText(text)).toBeTruthy()
    expect(view.queryByRole('button', { name: /update/i })).toBeNull()
  })

  it('drops an update event that comes before the status', async () => {
    let answer: (v: unknown) => void = () => {}
    const handlers = new Map<string, (p: unknown) => void>()
    window.__VANTREL_BRIDGE__ = {
      invoke: (command: string) => (command === 'update_status' ? new Promise((r) => (answer = r)) : Promise.resolve(null)),
      listen: async (event, handler) => {
        handlers.set(event, handler)
        return () => {}
      },
    }
    const view = await openSettings()
    act(() => handlers.get('update-changed')!('2.0.0'))
    await act(async () => answer({ running: true, version: null }))
    expect(view.getByText('Updates')).toBeTruthy()
    expect(view.queryByText(/2\.0\.0/)).toBeNull()
  })

  it('changes theme, text size and sounds at once', async () => {
    const view = await openSettings()
    fireEvent.click(view.getByRole('button', { name: 'Appearance' }))
    fireEvent.click(view.getByRole('button', { name: /Light/ }))
    expect(useStore.getState().theme).toBe('light')
    expect(view.getByRole('button', { name: /Light/ }).getAttribute('aria-pressed')).toBe('true')
    fireEvent.click(view.getByRole('tab', { name: 'Largest' }))
    expect(useStore.getState().terminalFontSize).toBe(15)
    expect(view.getByTestId('terminal-sample').style.fontSize).toBe('15px')
    fireEvent.click(view.getByRole('button', { name: 'Notifications' }))
    fireEvent.click(view.getByRole('switch', { name: 'Sounds' }))
    expect(useStore.getState().sounds).toBe(false)
    expect(view.getByText(/A desktop notification when an agent finishes/)).toBeTruthy()
  })

  it('plays the chime as two oscillators', async () => {
    const oscillators = vi.fn()
    const node = () => ({ connect: () => {}, start: () => {}, stop: () => {}, frequency: {}, gain: { setValueAtTime() {}, linearRampToValueAtTime() {}, exponentialRampToValueAtTime() {} } })
    class FakeContext {
      state = 'running'
      currentTime = 0
      destination = {}
      createOscillator() {
        oscillators()
        return node()
      }
      createGain() {
        return node()
      }
    }
    vi.stubGlobal('AudioContext', FakeContext)
    const view = await openSettings()
    fireEvent.click(view.getByRole('button', { name: 'Notifications' }))
    fireEvent.click(view.getByRole('button', { name: 'Play the chime' }))
    expect(oscillators).toHaveBeenCalledTimes(2)
    vi.unstubAllGlobals()
  })

  it('lists alternatives joined by "or" in the platform form', async () => {
    const view = await openSettings()
    fireEvent.click(view.getByRole('button', { name: 'Shortcuts' }))
    const row = view.getByText('Previous / next pane').parentElement!
    expect(row.textContent).toBe('Previous / next paneCtrlShift[orCtrlShift]')
  })

  describe('default engine', () => {
    const engine = (id: string, name: string, defaultModel: string) =>
      ({ id, name, installed: true, auth: null, models: [{ id: defaultModel, name: defaultModel }], efforts: ['high'], defaultModel }) as unknown as EngineDescriptor
    const choose = async () => {
      const view = await openSettings()
      fireEvent.click(view.getByRole('button', { name: /Codex/ }))
      fireEvent.click(within(view.getByRole('listbox')).getByText('Claude Code'))
    }
    beforeEach(() =>
      useStore.setState({
        defaultEngine: 'codex',
        engines: [engine('claude', 'Claude Code', 'opus'), engine('codex', 'Codex', 'gpt-5')],
        composer: { engine: 'codex', model: 'gpt-5', effort: 'high', mode: 'build' },
      }),
    )
    it('moves a draft composer to the engine and its default model', async () => {
      await choose()
      expect(useStore.getState().defaultEngine).toBe('claude')
      expect(useStore.getState().composer).toMatchObject({ engine: 'claude', model: 'opus' })
    })
    it('leaves an active thread on its engine', async () => {
      const setComposer = vi.fn()
      useStore.setState({ activeThreadId: 'h1', setComposer })
      await choose()
      expect(useStore.getState().defaultEngine).toBe('claude')
      expect(setComposer).not.toHaveBeenCalled()
    })
  })
})
