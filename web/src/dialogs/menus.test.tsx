import { act, fireEvent, render } from '@testing-library/react'
import { beforeAll, describe, expect, it } from 'vitest'
import { useStore } from '../store'
import { pane, workspace } from '../test/records'
import { DialogHost } from './DialogHost'
import { loadDialogs } from '../test/views'

beforeAll(loadDialogs)

function openMenu() {
  const view = render(<DialogHost />)
  act(() => useStore.getState().openDialog({ kind: 'palette' }))
  const field = view.getByPlaceholderText('Open a pane, jump to an agent, run an action')
  const type = (text: string) => fireEvent.change(field, { target: { value: text } })
  const rows = () => view.queryAllByRole('option').map((r) => r.textContent)
  return { view, field, type, rows }
}

describe('command menu', () => {
  it('runs the active row on Enter, closing first', () => {
    const { field, type } = openMenu()
    type('switch theme')
    fireEvent.keyDown(field, { key: 'Enter' })
    expect(useStore.getState().theme).toBe('light')
    expect(useStore.getState().dialog).toBeNull()
  })

  it('shows the trimmed query when nothing matches, and Enter changes nothing', () => {
    const { view, field, type, rows } = openMenu()
    type('  zzz ')
    expect(rows()).toEqual([])
    expect(view.getByText('No results for “zzz”')).toBeTruthy()
    fireEvent.keyDown(field, { key: 'Enter' })
    expect(useStore.getState().dialog).toEqual({ kind: 'palette' })
    expect(useStore.getState().theme).toBe('dark')
  })

  it('makes the first shown row active on a new query and follows pane status at once', () => {
    act(() =>
      useStore.setState({
        workspaces: [workspace('w1', { name: 'api' })],
        panes: [pane('p1', 'w1', 't1', { kind: 'agent', engine: 'claude', label: 'Agent 2', title: 'Fix the build' })],
      }),
    )
    const { view, field, type } = openMenu()
    fireEvent.keyDown(field, { key: 'ArrowDown' })
    type('fix')
    const row = view.getByRole('option', { selected: true })
    expect(row.textContent).toContain('Agent 2: Fix the build')
    expect(row.querySelector('[aria-label="Idle"]')).not.toBeNull()
    act(() => useStore.setState({ panes: [{ ...useStore.getState().panes[0]!, status: 'working' }] }))
    expect(view.getByRole('option', { selected: true }).querySelector('[aria-label="Working"]')).not.toBeNull()
  })

  it('opens another dialog in place of the menu', () => {
    const { view, type } = openMenu()
    type('launch')
    fireEvent.click(view.getByRole('option', { name: /Launch preset/ }))
    expect(useStore.getState().dialog).toEqual({ kind: 'launch' })
  })
})
