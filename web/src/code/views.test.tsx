import { beforeEach, describe, expect, it, vi } from 'vitest'
import { act, fireEvent, render, screen } from '@testing-library/react'
import { useStore } from '../store'
import { fakeApi, settle, type FakeApi } from '../test/fakeApi'
import { leaf, pane, row, tab, workspace } from '../test/records'
import type { Pane } from '../types'
import { OpenInSection, forgetOpenTargets, openTargetName } from './OpenInSection'
import { PaneFrame } from './PaneFrame'

let f: FakeApi

beforeEach(() => {
  f = fakeApi()
})

function show(panes: Pane[], focused?: string) {
  useStore.setState({
    workspaces: [workspace('w')],
    tabs: [tab('t', 'w', 0, row(panes.map(() => 1 / panes.length), ...panes.map((p) => leaf(p.id))))],
    panes,
    activeWorkspaceId: 'w',
    activeTabByWorkspace: { w: 't' },
    focusedPaneId: focused,
  })
  const body = vi.fn((p: Pane) => <div className="terminal-host" data-testid={`term-${p.id}`} tabIndex={-1} />)
  render(
    <>
      {panes.map((p) => (
        <PaneFrame key={p.id} pane={p} body={body} />
      ))}
    </>,
  )
  return body
}

describe('dead pane', () => {
  it('restarts once for two quick presses of Enter while focused', async () => {
    const dead = pane('s', 'w', 't', { alive: false })
    show([dead], 's')
    let answer: (p: Pane) => void = () => {}
    f.restartPane.mockImplementation(() => new Promise((r) => (answer = r)))
    const enter = () => fireEvent.keyDown(document.body, { key: 'Enter' })
    enter()
    enter()
    expect(f.restartPane).toHaveBeenCalledTimes(1)
    expect(screen.getByRole('button', { name: /^Restart/ })).toHaveProperty('disabled', true)
    await act(async () => {
      answer({ ...dead, alive: true })
      await settle()
    })
    expect(f.restartPane).toHaveBeenCalledTimes(1)
  })

  it.each<[string, (frame: HTMLElement) => Element, object, boolean]>([
    ['the terminal', (frame) => frame.querySelector('.terminal-host')!, {}, true],
    ['the frame', (frame) => frame, {}, true],
    ['a button in the header', (frame) => frame.querySelector('button')!, {}, false],
    ['the terminal with Shift', (frame) => frame.querySelector('.terminal-host')!, { shiftKey: true }, false],
    ['the terminal during composition', (frame) => frame.querySelector('.terminal-host')!, { isComposing: true }, false],
  ])('takes Enter aimed at %s: %s', (_name, target, keys, taken) => {
    show([pane('s', 'w', 't', { alive: false })], 's')
    f.restartPane.mockImplementation(() => new Promise(() => {}))
    const frame = document.querySelector<HTMLElement>('[data-pane-id="s"]')!
    const seen = vi.fn()
    frame.addEventListener('keydown', seen)
    fireEvent.keyDown(target(frame), { key: 'Enter', ...keys })
    expect(f.restartPane).toHaveBeenCalledTimes(taken ? 1 : 0)
    expect(seen).toHaveBeenCalledTimes(taken ? 0 : 1)
  })

  it('listens for Enter only while its pane is focused', () => {
    show([pane('s', 'w', 't', { alive: false })], 'other')
    fireEvent.keyDown(document.body, { key: 'Enter' })
    expect(f.restartPane).not.toHaveBeenCalled()
  })

  it('creates no terminal for a finished agent that can resume', () => {
    const body = show([
      pane('a', 'w', 't', { kind: 'agent', engine: 'claude', alive: false, exitCode: 0, resumeId: 'r' }),
      pane('s', 'w', 't', { alive: false, exitCode: 2 }),
    ])
    expect(body.mock.calls.map(([p]) => p.id)).not.toContain('a')
    expect(screen.queryByTestId('term-s')).not.toBeNull()
    expect(document.querySelector('[data-pane-id="a"] [data-dead-pane]')?.getAttribute('data-dead-pane')).toBe('centred')
    expect(screen.getByText('Exited with code 2').className).toContain('text-bad')
    expect(screen.getAllByRole('button', { name: 'Restart all 2' })).toHaveLength(2)
  })
})

describe('pane frame', () => {
  it.each<[string, string, string | null]>([
    ['a new name', '  api  ', 'api'],
    ['blanks', '   ', null],
    ['the same name', 's', null],
  ])('stores %s on blur only when it changes', async (_name, typed, stored) => {
    show([pane('s', 'w', 't')], 's')
    f.updatePane.mockResolvedValue(pane('s', 'w', 't', { label: stored ?? 's' }))
    fireEvent.doubleClick(screen.getByText('s', { selector: '[data-pane-label]' }))
    const field = screen.getByRole('textbox', { name: 'Pane name' })
    fireEvent.change(field, { target: { value: typed } })
    fireEvent.keyDown(field, { key: 'Enter' })
    fireEvent.blur(field)
    await act(settle)
    if (stored === null) expect(f.updatePane).not.toHaveBeenCalled()
    else expect(f.updatePane).toHaveBeenCalledWith('s', { label: stored })
  })

  it('focuses an unfocused pane on a press without a focus tick', () => {
    show([pane('a', 'w', 't'), pane('b', 'w', 't')], 'a')
    const tick = useStore.getState().focusTick
    fireEvent.mouseDown(screen.getByTestId('term-b'))
    expect(useStore.getState().focusedPaneId).toBe('b')
    expect(useStore.getState().focusTick).toBe(tick)
  })

  it('shows no status dot, restart or Open in for a browser pane', () => {
    show([pane('b', 'w', 't', { kind: 'browser', label: 'Browser', url: 'http://localhost:3000' })])
    expect(screen.queryByRole('img', { name: 'Idle' })).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Pane menu' }))
    expect(screen.getAllByRole('menuitem').map((m) => m.textContent)).toEqual(['Rename', 'Copy address'])
  })
})

describe('open-in section', () => {
  beforeEach(() => forgetOpenTargets())

  it('fetches the targets once for every section', async () => {
    f.listOpenTargets.mockResolvedValue([{ id: 'vscode', name: 'Visual Studio Code' }])
    render(
      <>
        <OpenInSection workspaceId="w" onClose={() => {}} />
        <OpenInSection workspaceId="w" path="/wt" onClose={() => {}} />
      </>,
    )
    await act(settle)
    expect(screen.getAllByRole('menuitem', { name: 'Visual Studio Code' })).toHaveLength(2)
    render(<OpenInSection workspaceId="w" onClose={() => {}} />)
    expect(screen.getAllByRole('menuitem', { name: 'Visual Studio Code' })).toHaveLength(3)
    expect(f.listOpenTargets).toHaveBeenCalledTimes(1)
  })

  it('leaves the file manager alone when the fetch fails, and opens the given path', async () => {
    f.listOpenTargets.mockRejectedValue(new Error('offline'))
    f.openIn.mockResolvedValue(undefined)
    const close = vi.fn()
    render(<OpenInSection workspaceId="w" path="/wt" onClose={close} />)
    await act(settle)
    expect(screen.getAllByRole('menuitem').map((m) => m.textContent)).toEqual([openTargetName({ id: 'finder', name: 'Finder' })])
    fireEvent.click(screen.getByRole('menuitem'))
    expect(close).toHaveBeenCalled()
    expect(f.openIn).toHaveBeenCalledWith('w', 'finder', '/wt')
  })

  it('shows nothing for an empty list', async () => {
    f.listOpenTargets.mockResolvedValue([])
    const { container } = render(<OpenInSection workspaceId="w" onClose={() => {}} />)
    await act(settle)
    expect(container.textContent).toBe('')
  })
})
