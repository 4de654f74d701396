import { api } from '../api'
import type { EngineDescriptor, NotificationRecord, Pane, Tab, Thread, Workspace } from '../types'
import { mergeNotification, removeById, upsert } from './merge'
import { loadPrefs } from './prefs'
import { fixComposer, workspaceTabs } from './select'
import type { Data } from '.'
import type { GetState, SetState } from './types'
import { errorText } from '../errors'

// How often the usage report is fetched again after start-up.
export const USAGE_POLL_MS = 60_000

type Lists = Pick<Data, 'workspaces' | 'tabs' | 'panes' | 'threads' | 'notifications' | 'engines' | 'gitTick'>

// The store change of one activity event, or null for an event of another type or without its
// member. No event touches the selection, the focus, zoom, search, dialogs or loaded messages.
export function applyActivity(s: Lists, event: unknown): Partial<Lists> | null {
  if (!event || typeof event !== 'object') return null
  const e = event as Record<string, unknown>
  const has = (key: string) => e[key] !== undefined && e[key] !== null
  switch (e.type) {
    case 'workspace.updated':
      return has('workspace') ? { workspaces: upsert(s.workspaces, e.workspace as Workspace) } : null
    case 'tab.updated':
      return has('tab') ? { tabs: upsert(s.tabs, e.tab as Tab) } : null
    case 'tab.deleted':
      return typeof e.tabId === 'string'
        ? { tabs: removeById(s.tabs, e.tabId), panes: s.panes.filter((p) => p.tabId !== e.tabId) }
        : null
    case 'pane.updated':
      return has('pane') ? { panes: upsert(s.panes, e.pane as Pane) } : null
    case 'pane.deleted':
      return typeof e.paneId === 'string' ? { panes: removeById(s.panes, e.paneId) } : null
    case 'thread.updated':
      return has('thread') ? { threads: upsert(s.threads, e.thread as Thread) } : null
    case 'notification':
      return has('notification') ? { notifications: mergeNotification(s.notifications, e.notification as NotificationRecord) } : null
    case 'git.changed':
      return { gitTick: s.gitTick + 1 }
    case 'engines.updated':
      return Array.isArray(e.engines) ? { engines: e.engines as EngineDescriptor[] } : null
    default:
      return null
  }
}

// The pane with the greatest `updatedAt` compared as text; ties go to the first listed.
export function newestPane(panes: readonly Pane[]): Pane | undefined {
  let best: Pane | undefined
  for (const p of panes) if (!best || p.updatedAt > best.updatedAt) best = p
  return best
}

// What start-up shows first: the newest pane's workspace, tab and focus; without panes the first
// workspace; each workspace's lowest-position tab in the tab map.
export function startSelection(workspaces: readonly Workspace[], tabs: readonly Tab[], panes: readonly Pane[]) {
  const newest = newestPane(panes)
  const activeWorkspaceId = newest?.workspaceId ?? workspaces[0]?.id
  const activeTabByWorkspace: Record<string, string> = {}
  for (const w of workspaces) {
    const first = workspaceTabs(tabs, w.id)[0]
    if (first) activeTabByWorkspace[w.id] = first.id
  }
  if (newest) activeTabByWorkspace[newest.workspaceId] = newest.tabId
  return {
    activeWorkspaceId,
    activeTabByWorkspace,
    focusedPaneId: newest?.id,
    expanded: activeWorkspaceId ? { [activeWorkspaceId]: true } : {},
    draftWorkspaceId: activeWorkspaceId,
  }
}

// Loads everything the views need, then keeps the store current from the activity stream and the
// usage poll. Completes with the function that stops both.
export async function init(set: SetState, get: GetState): Promise<() => void> {
  const prefs = loadPrefs()
  set(prefs)
  try {
    const [user, usage, engines, workspaces, tabs, panes, presets, threads, notifications] = await Promise.all([
      api.getMe(),
      api.getUsage(),
      api.listEngines(),
      api.listWorkspaces(),
      api.listTabs(),
      api.listPanes(),
      api.listPresets(),
      api.listThreads(),
      api.listNotifications(),
    ])
    set({
      loaded: true,
      user,
      usage,
      engines,
      workspaces,
      tabs,
      panes,
      presets,
      threads,
      notifications,
      composer: fixComposer(get().composer, engines, prefs.defaultEngine),
      ...startSelection(workspaces, tabs, panes),
    })
  } catch (e) {
    set({ loaded: true, error: errorText(e) })
  }
  const unsubscribe = api.subscribeActivity((event) => {
    const change = applyActivity(get(), event)
    if (change) set(change)
  })
  const poll = setInterval(() => {
    api.getUsage().then(
      (usage) => set({ usage }),
      () => {},
    )
  }, USAGE_POLL_MS)
  return () => {
    unsubscribe()
    clearInterval(poll)
  }
}
