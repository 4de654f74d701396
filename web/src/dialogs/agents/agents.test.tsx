import { act, fireEvent, render, screen } from '@testing-library/react'
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { TerminalCallbacks } from '../../api'
import { useStore } from '../../store'
import { fakeApi, settle, type FakeApi } from '../../test/fakeApi'
import type { HostInputs } from '../../terminal/cache'
import type { EngineDescriptor } from '../../types'
import { DialogHost } from '../DialogHost'
import { loadDialogs } from '../../test/views'

beforeAll(loadDialogs)

// The terminal widget needs a real browser; the stub connects as the host does and reports the exit.
vi.mock('../../terminal/TerminalHost', async () => {
  const { useEffect } = await import('react')
  return {
    TerminalHost: (p: HostInputs) => {
      useEffect(() => {
        const socket = p.connect({ onData() {}, onExit: (code) => p.onExit?.(code) })
        return () => socket.close()
      }, [])
      return <div data-testid="terminal" data-session={p.sessionKey} data-focused={String(p.focused)} />
    },
  }
})

let f: FakeApi
const st = () => useStore.getState()

beforeEach(() => {
  f = fakeApi()
})

const engine = (id: string, name: string, over: Partial<EngineDescriptor> = {}): EngineDescriptor => ({
  id, name, models: [], defaultModel: '', efforts: [], installed: true, auth: null,
  installCommand: 'install it', loginCommand: 'log in', version: null, ...over,
})

async function open(request: Parameters<ReturnType<typeof st>['openDialog']>[0]) {
  render(<DialogHost />)
  await act(async () => {
    st().openDialog(request)
    await settle()
  })
}

describe('Agents', () => {
  it('asks for a fresh list on opening and shows each agent with its version, status and action', async () => {
    f.listEngines.mockResolvedValue([
      engine('claude', 'Claude Code', { version: 'vtest engine' }),
      engine('codex', 'Codex', { installed: false }),
    ])
    await open({ kind: 'agents' })
    expect(f.listEngines).toHaveBeenCalledTimes(1)
    const [claude, codex] = [...document.querySelectorAll<HTMLElement>('[data-engine-row]')]
    expect(claude!.textContent).toContain('vvtest engine')
    expect(claude!.textContent).toContain('Ready')
    expect(codex!.textContent).toContain('Not installed')
    fireEvent.click(screen.getByRole('button', { name: /Install/ }))
    expect(st().dialog).toEqual({ kind: 'setup', engine: 'codex', action: 'install' })
  })
})

describe('set-up', () => {
  it('shows a refused start in red and keeps Running… and Close', async () => {
    f.startSetup.mockRejectedValue(new Error('Test setup requires an explicit command override'))
    useStore.setState({ engines: [engine('gemini', 'Gemini', { installed: false })] })
    await open({ kind: 'setup', engine: 'gemini', action: 'install' })
    expect(screen.getByRole('dialog', { name: 'Install Gemini' })).toBeTruthy()
    expect(screen.getByText('Test setup requires an explicit command override').className).toContain('text-bad')
    expect(document.querySelector('[data-setup-status]')!.textContent).toBe('Running…')
    expect(screen.getAllByRole('button', { name: 'Close' })).toHaveLength(2)
    expect(screen.queryByTestId('terminal')).toBeNull()
  })

  it('ignores an answer that arrives after it closed', async () => {
    let answer: (v: { id: string; command: string }) => void = () => {}
    f.startSetup.mockImplementation(() => new Promise((r) => (answer = r)))
    await open({ kind: 'setup', engine: 'codex', action: 'install' })
    act(() => st().openDialog(null))
    await act(async () => {
      answer({ id: 's1', command: 'npm i -g x' })
      await settle()
    })
    expect(f.openSetupTerminal).not.toHaveBeenCalled()
  })

  it.each<[string, 'install' | 'login', number | null, boolean, string]>([
    ['an install that exits with 0', 'install', 0, true, 'Installed.'],
    ['an install that exits with 127', 'install', 127, true, ' Exited with code 127. Check the output above.'],
    ['a log-in without a code, still signed out', 'login', null, false, 'Finished, but it still looks signed out.'],
    ['a log-in that exits with 0, signed in', 'login', 0, true, 'Signed in.'],
  ])('%s: %s, then shows its result and offers Done', async (_, action, code, loggedIn, text) => {
    let callbacks: TerminalCallbacks | undefined
    f.startSetup.mockResolvedValue({ id: 's1', command: 'the command' })
    f.openSetupTerminal.mockImplementation((_id, cb) => {
      callbacks = cb
      return { write() {}, answer() {}, resize() {}, ack() {}, close() {}, handOver: () => undefined }
    })
    f.listEngines.mockResolvedValue([engine('codex', 'Codex', { auth: { loggedIn } })])
    useStore.setState({ engines: [engine('codex', 'Codex', { auth: { loggedIn: false } })] })
    await open({ kind: 'setup', engine: 'codex', action })
    expect(document.querySelector('[data-setup-command]')!.textContent).toBe('the command')
    expect(screen.getByTestId('terminal').dataset).toMatchObject({ session: 's1', focused: 'true' })
    expect(f.openSetupTerminal).toHaveBeenCalledWith('s1', expect.anything())
    expect(screen.queryByRole('button', { name: 'Done' })).toBeNull()
    await act(async () => {
      callbacks!.onExit?.(code)
      await settle()
    })
    expect(f.listEngines).toHaveBeenCalled()
    expect(document.querySelector('[data-setup-status]')!.textContent).toBe(text)
    expect(screen.getByRole('button', { name: 'Done' })).toBeTruthy()
    if (action === 'login' && !loggedIn) {
      act(() => useStore.setState({ engines: [engine('codex', 'Codex', { auth: { loggedIn: true } })] }))
      expect(document.querySelector('[data-setup-status]')!.textContent).toBe('Signed in.')
    }
  })
})
