import { act, fireEvent, render, within } from '@testing-library/react'
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { useStore } from '../store'
import { fakeApi, settle, type FakeApi } from '../test/fakeApi'
import { workspace } from '../test/records'
import type { EngineDescriptor, Preset, PresetSeat } from '../types'
import { DialogHost } from './DialogHost'
import { chooseKind, seatsToSave } from './presets/seats'
import { loadDialogs } from '../test/views'

beforeAll(loadDialogs)

const T0 = '2026-01-01T00:00:00Z'
const pair: Preset = {
  id: 'pr1', name: 'Pair', worktreePerAgent: false, createdAt: T0,
  seats: [{ kind: 'agent', engine: 'claude', copies: 1 }, { kind: 'agent', engine: 'codex', copies: 1 }],
}
const devServer: Preset = {
  id: 'pr2', name: 'Agent + dev server', worktreePerAgent: false, createdAt: T0,
  seats: [{ kind: 'agent', engine: 'claude', copies: 1 }, { kind: 'shell', prompt: 'pnpm dev', copies: 1 }],
}
const engine = (id: string, name: string, installed: boolean) => ({ id, name, installed, auth: null, models: [], efforts: [] }) as unknown as EngineDescriptor

let api: FakeApi
beforeEach(() => {
  useStore.setState({ presets: [pair, devServer], engines: [engine('gemini', 'Gemini', false), engine('codex', 'Codex', true)] })
  api = fakeApi()
})

function open(request: Parameters<ReturnType<typeof useStore.getState>['openDialog']>[0]) {
  const view = render(<DialogHost />)
  act(() => useStore.getState().openDialog(request))
  return view
}

describe('seat rules', () => {
  const agent: PresetSeat = { kind: 'agent', engine: 'claude', prompt: 'Review', copies: 2 }
  it.each<[string, PresetSeat, string, PresetSeat]>([
    ['an agent seat to a browser keeps its prompt', agent, 'browser', { kind: 'browser', prompt: 'Review', copies: 2 }],
    ['a browser seat to a terminal keeps its address', { kind: 'browser', url: 'http://x', copies: 1 }, 'shell', { kind: 'shell', url: 'http://x', copies: 1 }],
    ['a browser seat to an engine drops its address', { kind: 'browser', url: 'http://x', prompt: 'p', copies: 1 }, 'agent:codex', { kind: 'agent', engine: 'codex', prompt: 'p', copies: 1 }],
  ])('%s', (_name, seat, value, expected) => {
    expect(chooseKind(seat, value)).toEqual(expected)
  })
  it('saves seats without empty members and empty prompts, keeping an emptied address', () => {
    expect(seatsToSave([
      { kind: 'agent', engine: 'claude', prompt: '', copies: 1 },
      { kind: 'shell', prompt: '  ', copies: 2 },
      { kind: 'browser', url: '', copies: 1 },
    ])).toEqual([
      { kind: 'agent', engine: 'claude', copies: 1 },
      { kind: 'shell', prompt: '  ', copies: 2 },
      { kind: 'browser', url: '', copies: 1 },
    ])
  })
})

describe('launch preset', () => {
  it('launches into the chosen workspace, one launch at a time', async () => {
    let answer: () => void = () => {}
    const launchPreset = vi.fn(() => new Promise<void>((r) => (answer = r)))
    useStore.setState({ launchPreset, workspaces: [workspace('w1', { name: 'api' }), workspace('w2', { name: 'web' })], activeWorkspaceId: 'w2' })
    const view = open({ kind: 'launch' })
    expect(view.getAllByText('2 panes')).toHaveLength(2)
    const row = within(view.getByRole('group', { name: 'Pair' }))
    fireEvent.click(row.getByRole('button', { name: 'Launch' }))
    expect(launchPreset).toHaveBeenCalledWith('pr1', 'w2')
    expect(row.getByRole('button', { name: 'Launching…' })).toBeTruthy()
    expect(within(view.getByRole('group', { name: 'Agent + dev server' })).getByRole('button', { name: 'Launch' }).hasAttribute('disabled')).toBe(true)
    await act(async () => answer())
    expect(row.getByRole('button', { name: 'Launch' }).hasAttribute('disabled')).toBe(false)
  })

  it('disables every Launch without a workspace', () => {
    const view = open({ kind: 'launch' })
    expect(view.getAllByRole('button', { name: 'Launch' }).every((b) => b.hasAttribute('disabled'))).toBe(true)
  })

  it('deletes after the confirmation, leaving no dialog', async () => {
    api.deletePreset.mockResolvedValue(undefined as never)
    const view = open({ kind: 'launch' })
    fireEvent.click(within(view.getByRole('group', { name: 'Pair' })).getByRole('button', { name: 'Delete' }))
    expect(useStore.getState().dialog).toMatchObject({ kind: 'confirm', title: 'Delete “Pair”?', action: 'Delete preset' })
    fireEvent.click(view.getByRole('button', { name: /Delete preset/ }))
    await act(settle)
    expect(useStore.getState().dialog).toBeNull()
    expect(useStore.getState().presets.map((p) => p.id)).toEqual(['pr2'])
  })
})

describe('preset editor', () => {
  const copies = (view: ReturnType<typeof render>, i = 0) => within(view.getByRole('group', { name: `Seat ${i + 1}` })).getByRole('spinbutton')

  it('starts a new preset with two copies of the first installed engine and keeps copies whole and within 1…6', () => {
    const view = open({ kind: 'preset' })
    expect(view.getByText('2 of 12 panes')).toBeTruthy()
    expect(view.getByRole('group', { name: 'Seat 1' }).textContent).toContain('Codex')
    for (const [typed, shown] of [['9', '6'], ['2.5', '2'], ['', '1'], ['0', '1']]) {
      fireEvent.change(copies(view), { target: { value: typed } })
      expect((copies(view) as HTMLInputElement).value).toBe(shown)
    }
  })

  it('refuses more than twelve panes and no seats', () => {
    const view = open({ kind: 'preset' })
    fireEvent.change(view.getByPlaceholderText('Pair review'), { target: { value: 'Crowd' } })
    const save = view.getByRole('button', { name: 'Save preset' })
    expect(save.hasAttribute('disabled')).toBe(false)
    fireEvent.click(view.getByRole('button', { name: /Add seat/ }))
    fireEvent.click(view.getByRole('button', { name: /Add seat/ }))
    fireEvent.change(copies(view, 1), { target: { value: '5' } })
    fireEvent.change(copies(view, 2), { target: { value: '5' } })
    const counter = view.getByText('12 of 12 panes')
    fireEvent.change(copies(view, 0), { target: { value: '6' } })
    expect(counter.textContent).toBe('16 of 12 panes')
    expect(counter.className).toContain('text-bad')
    expect(save.hasAttribute('disabled')).toBe(true)
    while (view.queryAllByRole('button', { name: 'Remove seat' }).length > 0) fireEvent.click(view.getAllByRole('button', { name: 'Remove seat' })[0]!)
    expect(view.getByText('0 of 12 panes')).toBeTruthy()
    expect(save.hasAttribute('disabled')).toBe(true)
  })

  it('edits a preset, saving it by Enter and returning to Launch preset', async () => {
    api.savePreset.mockImplementation((body) => Promise.resolve({ ...devServer, ...body } as Preset))
    const view = open({ kind: 'preset', preset: devServer })
    expect(view.getByRole('dialog', { name: 'Edit preset' })).toBeTruthy()
    const command = view.getByPlaceholderText('Command to run, e.g. pnpm dev') as HTMLInputElement
    expect(command.value).toBe('pnpm dev')
    fireEvent.submit(command.form!)
    await act(settle)
    expect(api.savePreset).toHaveBeenCalledWith({
      id: 'pr2', name: 'Agent + dev server', worktreePerAgent: false,
      seats: [{ kind: 'agent', engine: 'claude', copies: 1 }, { kind: 'shell', prompt: 'pnpm dev', copies: 1 }],
    })
    expect(useStore.getState().dialog).toEqual({ kind: 'launch' })
  })

  it('toasts a refusal and stays open with its content', async () => {
    api.savePreset.mockRejectedValue(new Error('URL must use http or https'))
    const view = open({ kind: 'preset' })
    fireEvent.change(view.getByPlaceholderText('Pair review'), { target: { value: 'Web' } })
    fireEvent.submit(view.getByPlaceholderText('Pair review').closest('form')!)
    await act(settle)
    expect(useStore.getState().toastMsg).toMatchObject({ text: 'URL must use http or https', tone: 'error' })
    expect(useStore.getState().dialog).toEqual({ kind: 'preset' })
    expect(view.getByRole('button', { name: 'Save preset' }).hasAttribute('disabled')).toBe(false)
  })
})
