import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it, vi } from 'vitest'
import { decodeActivityEvent, decodeThreadEvent } from '../src/api'
import { ApiError } from '../src/errors'
import type { ActivityEvent, ThreadEvent } from '../src/types'
import { API, api, makeRepo, suite } from './harness'

// The page's API client against the real server.

const s = suite()

// The events of a server stream as the server wrote them, each parsed JSON, while it is open.
function listen(path: string) {
  const events: Record<string, unknown>[] = []
  const abort = new AbortController()
  void (async () => {
    const res = await fetch(API + path, { signal: abort.signal })
    const text = new TextDecoder()
    let buffer = ''
    const reader = res.body!.getReader()
    for (let read = await reader.read(); !read.done; read = await reader.read()) {
      buffer += text.decode(read.value, { stream: true })
      for (let end = buffer.indexOf('\n\n'); end >= 0; end = buffer.indexOf('\n\n')) {
        for (const line of buffer.slice(0, end).split('\n')) if (line.startsWith('data: ')) events.push(JSON.parse(line.slice(6)))
        buffer = buffer.slice(end + 2)
      }
    }
  })().catch(() => {})
  return { events, types: () => new Set(events.map((e) => e.type)), close: () => abort.abort() }
}

const ACTIVITY_TYPES: ActivityEvent['type'][] = [
  'workspace.updated', 'tab.updated', 'pane.updated', 'thread.updated', 'tab.deleted', 'pane.deleted', 'notification',
  'engines.updated', 'git.changed',
]
const THREAD_TYPES: ThreadEvent['type'][] = ['message', 'status']

describe('api client against the server', () => {
  it('creates, lists, pins and deletes a workspace, answering nothing for 204', async () => {
    const path = makeRepo(join(s.server.home, 'projects', 'alpha'), 'alpha')
    const ws = await api.createWorkspace({ name: 'alpha', path })
    expect(ws).toMatchObject({ name: 'alpha', path, pinned: false, branch: 'main' })
    expect((await api.listWorkspaces()).map((w) => w.id)).toContain(ws.id)
    expect(await api.updateWorkspace(ws.id, { pinned: true })).toMatchObject({ id: ws.id, pinned: true })
    await expect(api.deleteWorkspace(ws.id)).resolves.toBeUndefined()
    expect((await api.listWorkspaces()).map((w) => w.id)).not.toContain(ws.id)
  })

  it('creates, renames, moves and deletes tabs', async () => {
    const path = makeRepo(join(s.server.home, 'projects', 'beta'), 'beta')
    const ws = await api.createWorkspace({ name: 'beta', path })
    const first = await api.createTab({ workspaceId: ws.id })
    const second = await api.createTab({ workspaceId: ws.id, title: 'Second' })
    expect([first.title, first.position, first.layout]).toEqual(['New tab', 0, null])
    expect([second.title, second.position]).toEqual(['Second', 1])
    expect(await api.updateTab(first.id, { title: 'Renamed' })).toMatchObject({ id: first.id, title: 'Renamed' })
    expect(await api.updateTab(first.id, { position: 2 })).toMatchObject({ position: 2 })
    const mine = (await api.listTabs()).filter((t) => t.workspaceId === ws.id)
    expect(mine.map((t) => t.id)).toEqual([second.id, first.id])
    await expect(api.deleteTab(first.id)).resolves.toBeUndefined()
    expect((await api.listTabs()).map((t) => t.id)).not.toContain(first.id)
  })

  it('fails tab calls with the server error texts', async () => {
    await expect(api.updateTab('no-such-tab', { title: 'x' })).rejects.toThrow(new ApiError('Not found', 404))
    await expect(api.createTab({ workspaceId: 'no-such-workspace' })).rejects.toThrow(new ApiError('Not found', 404))
    const ws = await api.createWorkspace({ name: 'gamma', path: makeRepo(join(s.server.home, 'projects', 'gamma')) })
    const tab = await api.createTab({ workspaceId: ws.id })
    await expect(api.updateTab(tab.id, { position: -1 })).rejects.toThrow(new ApiError('Invalid position', 400))
    await expect(api.updateTab(tab.id, { layout: { type: 'pane', paneId: 'ghost' } })).rejects.toThrow(
      new ApiError('Layout must contain each pane in this tab exactly once', 400),
    )
  })

  it('fails workspace and file calls with the server error texts', async () => {
    await expect(api.updateWorkspace('no-such-workspace', { pinned: true })).rejects.toThrow(new ApiError('Not found', 404))
    await expect(api.gitStatus('no-such-workspace')).rejects.toThrow(new ApiError('Not found', 404))
    const missing = join(s.server.home, 'projects', 'missing')
    const refused = await api.createWorkspace({ name: 'missing', path: missing }).catch((e: Error) => e)
    expect(refused).toBeInstanceOf(Error)
    expect((refused as Error).message).not.toMatch(/failed with/)
    mkdirSync(missing, { recursive: true })
    await expect(api.createWorkspace({ name: 'missing', path: missing })).resolves.toMatchObject({ name: 'missing' })
  })

  it('reads and writes a file with its version, and git status', async () => {
    const path = makeRepo(join(s.server.home, 'projects', 'delta'), 'delta')
    const ws = await api.createWorkspace({ name: 'delta', path })
    const file = await api.readFile(ws.id, 'README.md')
    expect(file).toMatchObject({ path: 'README.md', binary: false, tooLarge: false, language: 'markdown' })
    expect(file.content).toContain('# delta')
    const saved = await api.writeFile(ws.id, 'README.md', '# changed\n', file.version)
    expect(saved.content).toBe('# changed\n')
    await expect(api.writeFile(ws.id, 'README.md', 'again\n', file.version)).rejects.toThrow()
    const status = await api.gitStatus(ws.id)
    expect(status).toMatchObject({ isRepo: true, branch: 'main' })
    expect(status.files.map((f) => [f.path, f.status, f.staged])).toEqual([['README.md', 'M', false]])
    await expect(api.gitStage(ws.id, ['README.md'])).resolves.toBeUndefined()
    expect(await api.gitDiff(ws.id, 'README.md', true)).toContain('+# changed')
  })

  it('reads the engine list, the user and the notifications', async () => {
    expect(Array.isArray(await api.listEngines())).toBe(true)
    expect(Array.isArray(await api.listEngines(true))).toBe(true)
    expect(await api.getMe()).toMatchObject({ id: 'local', email: '' })
    await expect(api.markNotificationsRead()).resolves.toBeUndefined()
    expect(await api.listNotifications()).toEqual([])
  })

  it('lists the stock presets', async () => {
    expect((await api.listPresets()).map((p) => p.name).sort()).toEqual(['Agent + dev server', 'Pair'])
  })

  it('decodes every event of both streams exactly as the server sends it', async () => {
    const warn = vi.spyOn(console, 'warn')
    const activity = listen('/activity/stream')
    try {
      const ws = await api.createWorkspace({ name: 'events', path: makeRepo(join(s.server.home, 'projects', 'events')) })
      await api.updateWorkspace(ws.id, { pinned: true })
      const kept = await api.createTab({ workspaceId: ws.id })
      const { pane } = await api.createPane({ workspaceId: ws.id, kind: 'shell', tabId: kept.id })
      await api.deletePane(pane.id)
      await api.deleteTab((await api.createTab({ workspaceId: ws.id })).id)
      await api.writeFile(ws.id, 'README.md', '# changed\n', (await api.readFile(ws.id, 'README.md')).version)
      await api.gitStage(ws.id, ['README.md'])
      const thread = await api.createThread({ workspaceId: ws.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
      const stream = listen(`/threads/${encodeURIComponent(thread.id)}/stream`)
      try {
        await api.sendThreadMessage(thread.id, { text: 'hello' })
        await expect.poll(() => [...activity.types()].sort()).toEqual([...ACTIVITY_TYPES].sort())
        await expect.poll(() => [...stream.types()].sort()).toEqual([...THREAD_TYPES].sort())
        await expect.poll(() => stream.events.some((e) => e.type === 'status' && e.status === 'done')).toBe(true)
        for (const raw of stream.events) expect(decodeThreadEvent(raw)).toEqual(raw)
      } finally {
        stream.close()
      }
      for (const raw of activity.events) expect(decodeActivityEvent(raw)).toEqual(raw)
      expect(warn).not.toHaveBeenCalled()
    } finally {
      activity.close()
      warn.mockRestore()
    }
  })
})
