import type { TextSource } from '../api'
import type { TerminalEntry } from '../terminal/registry'
import type { Layout, NotificationRecord, Pane, Tab, Thread, Workspace } from '../types'

// Small records for the store's tests.

const T0 = '2026-01-01T00:00:00Z'

export const workspace = (id: string, extra: Partial<Workspace> = {}): Workspace => ({
  id, name: id, path: `/home/u/${id}`, pinned: false, createdAt: T0, ...extra,
})

export const tab = (id: string, workspaceId: string, position: number, layout: Layout | null = null): Tab => ({
  id, workspaceId, title: id, position, layout, createdAt: T0, updatedAt: T0,
})

export const pane = (id: string, workspaceId: string, tabId: string, extra: Partial<Pane> = {}): Pane => ({
  id, workspaceId, tabId, kind: 'shell', label: id, title: id, status: 'idle', alive: true, createdAt: T0, updatedAt: T0, ...extra,
})

export const thread = (id: string, workspaceId: string, extra: Partial<Thread> = {}): Thread => ({
  id, workspaceId, title: 'New thread', status: 'idle', engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build',
  createdAt: T0, updatedAt: T0, ...extra,
})

export const note = (id: string, at: string, read = false): NotificationRecord => ({
  id, kind: 'waiting', title: id, body: '', at, read, target: { type: 'pane', id: 'p' },
})

export const leaf = (paneId: string): Layout => ({ type: 'pane', paneId })
export const row = (sizes: number[], ...children: Layout[]): Layout => ({ type: 'split', direction: 'row', sizes, children })
export const col = (sizes: number[], ...children: Layout[]): Layout => ({ type: 'split', direction: 'column', sizes, children })

// A registry entry of which only `paste` is used.
export const pasteEntry = (paste: (text: string) => void) => ({ paste }) as unknown as TerminalEntry

// The parts of a text source that has every part at hand, in order.
export function partsOf(source: TextSource): string[] {
  const parts: string[] = []
  for (let part = source(); part !== undefined; part = source()) {
    if (part === null) throw new Error('the source is waiting for its text')
    parts.push(part)
  }
  return parts
}
