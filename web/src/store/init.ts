import { api } from '../api'
import type { ActivityEvent, Pane, Tab, Workspace } from '../types'
import { mergeNotification, removeById, upsert } from './merge'
import { loadPrefs } from './prefs'
import { fixComposer, workspaceTabs } from './select'
import type { Data } from '.'
import type { GetState, SetState } from './types'
import { errorText } from '../errors'

// How often the usage report is fetched again after start-up.
export const USAGE_POLL_MS = 60_000

type Lists = Pick<Data, 'workspaces' | 'tabs' | 'panes' | 'threads' | 'notifications' | 'engines' | 'gitTick'>

// The store change of one activity event. No event touches the selection, the focus, zoom, search, dialogs or loaded messages.
export function applyActivity(s: Lists, e: ActivityEvent): Partial<Lists> {
  switch (e.type) {
    case 'workspace.updated':
      return { workspaces: upsert(s.workspaces, e.workspace) }
    case 'tab.updated':
      return { tabs: upsert(s.tabs, e.tab) }
    case 'tab.deleted':
      return { tabs: removeById(s.tabs, e.tabId), panes: s.panes.filter((p) => p.tabId !== e.tabId) }
    case 'pane.updated':
      return { panes: upsert(s.panes, e.pane) }
    case 'pane.deleted':
      return { panes: removeById(s.panes, e.paneId) }
    case 'thread.updated':
      return { threads: upsert(s.threads, e.thread) }
    case 'notification':
      return { notifications: mergeNotification(s.notifications, e.notification) }
    case 'git.changed':
      return { gitTick: s.gitTick + 1 }
    case 'engines.updated':
      return { engines: e.engines }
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
  const unsubscribe = api.subscribeActivity((event) => set(applyActivity(get(), event)))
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
