import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { useStore } from '../store'
import { fakeApi, settle, type FakeApi } from '../test/fakeApi'
import { workspace } from '../test/records'
import type { EngineDescriptor, FolderSuggestion } from '../types'
import { WelcomeScreen } from '../welcome/WelcomeScreen'
import { CodeView } from '../code/CodeView'
import { DialogHost } from './DialogHost'
import { suggestionAge } from './AddWorkspaceDialog'
import { loadDialogs } from '../test/views'

beforeAll(loadDialogs)

let f: FakeApi
const st = () => useStore.getState()

beforeEach(() => {
  f = fakeApi()
})
afterEach(() => {
  delete window.__VANTREL_BRIDGE__
})

const suggestion = (name: string, path = `/home/me/Projects/${name}`): FolderSuggestion => ({
  name, path, isRepo: true, modifiedAt: new Date().toISOString(),
})
const suggestions = (n: number) => Array.from({ length: n }, (_, i) => suggestion(`app${i + 1}`))

const engine = (id: string, over: Partial<EngineDescriptor> = {}): EngineDescriptor => ({
  id, name: id === 'claude' ? 'Claude Code' : id, models: [], defaultModel: '', efforts: [], installed: true, auth: null,
  installCommand: 'install it', loginCommand: 'log in', version: null, ...over,
})

async function openAdd(list: FolderSuggestion[] = []) {
  f.suggestFolders.mockResolvedValue(list)
  render(<DialogHost />)
  await act(async () => {
    st().openDialog({ kind: 'newWorkspace' })
    await settle()
  })
}

describe('Add workspace', () => {
  it('adds a typed path trimmed, named by its folder, and closes', async () => {
    await openAdd()
    const field = screen.getByPlaceholderText('~/Projects/myapp')
    expect(document.activeElement).toBe(field)
    expect(screen.queryByText('Choose folder…')).toBeNull()
    f.createWorkspace.mockResolvedValue(workspace('app1'))
    fireEvent.change(field, { target: { value: '  ~/Projects/app1/  ' } })
    await act(async () => {
      fireEvent.submit(field.closest('form')!)
      await settle()
    })
    expect(f.createWorkspace).toHaveBeenCalledWith({ name: 'app1', path: '~/Projects/app1/' })
    expect(st().dialog).toBeNull()
  })

  it('keeps Add disabled for blank text and shows a refusal with every control usable again', async () => {
    await openAdd(suggestions(2))
    const field = screen.getByPlaceholderText('~/Projects/myapp')
    const addButton = screen.getByRole('button', { name: 'Add' })
    fireEvent.change(field, { target: { value: '   ' } })
    expect(addButton).toHaveProperty('disabled', true)
    let refuse: (e: Error) => void = () => {}
    f.createWorkspace.mockImplementation(() => new Promise((_, r) => (refuse = r)))
    fireEvent.click(screen.getByText('app1'))
    expect(screen.getByText('Adding…')).toBeTruthy()
    const rows = document.querySelectorAll<HTMLButtonElement>('[data-suggestion]')
    expect([...rows].every((r) => r.disabled)).toBe(true)
    await act(async () => {
      refuse(new Error('Workspace path must be an existing directory'))
      await settle()
    })
    expect(screen.getByText('Workspace path must be an existing directory').className).toContain('text-bad')
    expect([...rows].some((r) => r.disabled)).toBe(false)
    expect(st().dialog).toEqual({ kind: 'newWorkspace' })
  })

  it.each([
    [6, false],
    [7, true],
  ])('with %i suggestions shows a filter: %s', async (n, filter) => {
    await openAdd(suggestions(n))
    expect(document.querySelectorAll('[data-suggestion]')).toHaveLength(n)
    expect(screen.queryByPlaceholderText('Filter') !== null).toBe(filter)
  })

  it('filters on the name or the full path, lower-cased, and shows paths under the home folder with ~', async () => {
    useStore.setState({ user: { id: 'u', name: 'Me', email: 'me@example.test', home: '/home/me' } })
    await openAdd([...suggestions(6), suggestion('site', '/srv/www/site')])
    expect(screen.getByText('~/Projects/app1')).toBeTruthy()
    const filter = screen.getByPlaceholderText('Filter')
    fireEvent.change(filter, { target: { value: ' PROJ ' } })
    expect(document.querySelectorAll('[data-suggestion]')).toHaveLength(6)
    fireEvent.change(filter, { target: { value: 'site' } })
    expect(document.querySelectorAll('[data-suggestion]')).toHaveLength(1)
  })

  it('with the shell bridge offers the folder dialog and hides the typed path until asked', async () => {
    const invoke = vi.fn(async () => '/home/me/picked')
    window.__VANTREL_BRIDGE__ = { invoke, listen: () => () => {} }
    await openAdd()
    expect(screen.queryByPlaceholderText('~/Projects/myapp')).toBeNull()
    f.createWorkspace.mockResolvedValue(workspace('picked'))
    await act(async () => {
      fireEvent.click(screen.getByText('Choose folder…'))
      await settle()
      await settle()
    })
    expect(invoke).toHaveBeenCalledWith('pick_folder', { title: 'Choose a project folder' })
    expect(f.createWorkspace).toHaveBeenCalledWith({ name: 'picked', path: '/home/me/picked' })
  })

  it('with the shell bridge gives the focus to the typed path once it is asked for', async () => {
    window.__VANTREL_BRIDGE__ = { invoke: vi.fn(), listen: () => () => {} }
    await openAdd()
    fireEvent.click(screen.getByText('Type a path instead'))
    expect(document.activeElement).toBe(screen.getByPlaceholderText('~/Projects/myapp'))
  })

  it.each([
    [30, 'now'],
    [90, '2m ago'],
  ])('a suggestion modified %i s ago reads %s', (seconds, text) => {
    const now = Date.parse('2026-01-01T00:00:00Z')
    expect(suggestionAge(new Date(now - seconds * 1000).toISOString(), now)).toBe(text)
  })
})

describe('Welcome screen', () => {
  async function showWelcome(list: FolderSuggestion[]) {
    f.suggestFolders.mockResolvedValue(list)
    render(<WelcomeScreen />)
    await act(settle)
  }

  it('shows cards for Claude Code and Codex only, each opening its set-up or the Agents dialog', async () => {
    useStore.setState({
      engines: [engine('claude'), engine('codex', { installed: false }), engine('gemini', { installed: false }), engine('opencode')],
    })
    await showWelcome([])
    const cards = [...document.querySelectorAll<HTMLElement>('[data-welcome-engine]')]
    expect(cards.map((c) => c.dataset.welcomeEngine)).toEqual(['claude', 'codex'])
    expect(cards[1]!.textContent).toContain('Install')
    expect(cards[0]!.textContent).not.toMatch(/Install|Log in/)
    fireEvent.click(cards[1]!)
    expect(st().dialog).toEqual({ kind: 'setup', engine: 'codex', action: 'install' })
    fireEvent.click(cards[0]!)
    expect(st().dialog).toEqual({ kind: 'agents' })
    expect(document.querySelector('[data-suggestion]')).toBeNull()
  })

  it('keeps six suggestions and turns a refused add into an error toast with the buttons enabled', async () => {
    await showWelcome(suggestions(10))
    const buttons = [...document.querySelectorAll<HTMLButtonElement>('[data-suggestion]')]
    expect(buttons).toHaveLength(6)
    f.createWorkspace.mockRejectedValue(new Error('Workspace path must be an existing directory'))
    await act(async () => {
      fireEvent.click(buttons[0]!)
      await settle()
    })
    expect(st().toastMsg).toMatchObject({ text: 'Workspace path must be an existing directory', tone: 'error' })
    expect(buttons.some((b) => b.disabled)).toBe(false)
  })

  it('takes the Code view back when the last workspace is removed', async () => {
    f.suggestFolders.mockResolvedValue([])
    f.deleteWorkspace.mockResolvedValue(undefined)
    useStore.setState({ workspaces: [workspace('w')], activeWorkspaceId: 'w' })
    render(<CodeView />)
    expect(document.querySelector('[data-welcome]')).toBeNull()
    await act(() => st().removeWorkspace('w'))
    expect(document.querySelector('[data-welcome]')).not.toBeNull()
  })

  it('opens Add workspace from the Choose button without the shell bridge', async () => {
    await showWelcome([])
    expect(screen.getByText('Type the path to a folder on your computer.')).toBeTruthy()
    fireEvent.click(screen.getByText('Choose a project folder…'))
    expect(st().dialog).toEqual({ kind: 'newWorkspace' })
  })
})

describe('Add workspace closed while adding', () => {
  it('still adds, and closes no dialog opened since', async () => {
    await openAdd()
    let accept: (w: ReturnType<typeof workspace>) => void = () => {}
    f.createWorkspace.mockImplementation(() => new Promise((r) => (accept = r)))
    const field = screen.getByPlaceholderText('~/Projects/myapp')
    fireEvent.change(field, { target: { value: '/srv/site' } })
    fireEvent.submit(field.closest('form')!)
    act(() => st().openDialog({ kind: 'palette' }))
    await act(async () => {
      accept(workspace('site'))
      await settle()
    })
    expect(st().workspaces.map((w) => w.id)).toContain('site')
    expect(st().dialog).toEqual({ kind: 'palette' })
  })
})
