import { act, fireEvent, render } from '@testing-library/react'
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { useStore } from '../store'
import { fakeApi, settle, type FakeApi } from '../test/fakeApi'
import { pane, workspace } from '../test/records'
import type { Conversation } from '../types'
import { DialogHost } from './DialogHost'
import { loadDialogs } from '../test/views'

beforeAll(loadDialogs)

let api: FakeApi
beforeEach(() => {
  useStore.setState({ workspaces: [workspace('w1', { name: 'api' })] })
  api = fakeApi()
})

const ago = (ms: number) => new Date(Date.now() - ms).toISOString()
const DAY = 86_400_000
const entries: Conversation[] = [
  { engine: 'codex', id: 'x1', title: 'Rename the loader', messages: 1, updatedAt: ago(21 * DAY) },
  { engine: 'claude', id: 'c1', title: 'Fix this [Image #1] please', messages: 4, updatedAt: ago(20_000) },
  { engine: 'claude', id: 'c2', title: 'Add tests', messages: 2, updatedAt: ago(DAY + 1000) },
]

async function openDialog(list: Conversation[] | Error = entries) {
  if (list instanceof Error) api.listConversations.mockRejectedValue(list)
  else api.listConversations.mockResolvedValue(list)
  const view = render(<DialogHost />)
  act(() => useStore.getState().openDialog({ kind: 'conversations', workspaceId: 'w1' }))
  await act(settle)
  const field = view.getByPlaceholderText('Resume a conversation in api')
  const rows = () => view.queryAllByRole('option')
  return { view, field, rows }
}

describe('resume conversation', () => {
  it('lists the rows newest first under their day groups, with the filter and the count', async () => {
    const { view, rows } = await openDialog()
    expect(api.listConversations).toHaveBeenCalledTimes(1)
    expect(rows().map((r) => r.textContent)).toEqual([
      expect.stringMatching(/^Fix this please.*4 messages.*↵$/),
      expect.stringMatching(/^Add tests.*2 messages.*ago$/),
      expect.stringMatching(/^Rename the loader.*1 message.*ago$/),
    ])
    fireEvent.keyDown(view.getByPlaceholderText('Resume a conversation in api'), { key: 'ArrowDown' })
    expect(rows()[0]!.textContent).toMatch(/now$/)
    expect(view.getAllByText('Today')).toHaveLength(1)
    expect(view.getByText('3 conversations')).toBeTruthy()
    fireEvent.click(view.getByRole('button', { name: 'codex' }))
    expect(rows().map((r) => r.textContent)).toEqual([expect.stringMatching(/^Rename the loader.*↵$/)])
    expect(view.getByText('1 conversation')).toBeTruthy()
  })

  it('searches the display title only and resumes the chosen entry in a new pane', async () => {
    const openPane = vi.fn(() => Promise.resolve(undefined))
    useStore.setState({ openPane })
    const { field, rows } = await openDialog()
    fireEvent.change(field, { target: { value: 'image' } })
    expect(rows()).toHaveLength(0)
    fireEvent.change(field, { target: { value: 'TESTS' } })
    fireEvent.keyDown(field, { key: 'Enter' })
    expect(useStore.getState().dialog).toBeNull()
    expect(openPane).toHaveBeenCalledWith({ workspaceId: 'w1', kind: 'agent', engine: 'claude', resumeId: 'c2' })
  })

  it.each([
    [true, 'Open'],
    [false, 'Paused'],
  ])('goes to the open pane (alive %s shows %s) without a new pane', async (alive, badge) => {
    const openPane = vi.fn()
    const focusPane = vi.fn()
    useStore.setState({
      openPane, focusPane,
      panes: [pane('p9', 'w2', 't2', { kind: 'agent', resumeId: 'c1' }), pane('p1', 'w1', 't1', { kind: 'agent', resumeId: 'c1', alive })],
    })
    const { view, field, rows } = await openDialog()
    expect(rows()[0]!.textContent).toContain(badge)
    expect(view.getByText('go to pane')).toBeTruthy()
    fireEvent.keyDown(field, { key: 'Enter' })
    expect(focusPane).toHaveBeenCalledWith('p1', true)
    expect(openPane).not.toHaveBeenCalled()
    expect(useStore.getState().activeWorkspaceId).toBe('w1')
  })

  it.each([
    ['an empty list', [], 'No conversations yet', '0 conversations'],
    ['a failure', new Error('Folder is gone'), 'Folder is gone', null],
  ])('shows %s as its line, with its count', async (_name, list, text, count) => {
    const { view } = await openDialog(list)
    expect(view.getByText(text)).toBeTruthy()
    expect(view.queryByText(/^\d+ conversations?$/)?.textContent ?? null).toBe(count)
  })

  it('has no engine filter with one engine, and ignores an answer after closing', async () => {
    let answer: (list: Conversation[]) => void = () => {}
    api.listConversations.mockReturnValue(new Promise((r) => (answer = r)))
    const view = render(<DialogHost />)
    act(() => useStore.getState().openDialog({ kind: 'conversations', workspaceId: 'w1' }))
    act(() => useStore.getState().openDialog(null))
    await act(async () => answer(entries))
    act(() => useStore.getState().openDialog({ kind: 'conversations', workspaceId: 'w1' }))
    expect(api.listConversations).toHaveBeenCalledTimes(2)
    view.unmount()
    const { view: second } = await openDialog(entries.filter((e) => e.engine === 'claude'))
    expect(second.queryByRole('button', { name: 'All agents' })).toBeNull()
  })
})
