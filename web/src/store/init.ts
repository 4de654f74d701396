import { api } from '../api'
import type { ActivityEvent, Pane, Tab, Workspace } from '../types'
import { ListEdits, mergeNotification, sameJson } from './merge'
import { loadPrefs } from './prefs'
import { fixComposer, workspaceTabs } from './select'
import type { Data } from '.'
import type { GetState, SetState } from './types'
import { errorText } from '../errors'

// How often the usage report is fetched again after start-up.
export const USAGE_POLL_MS = 60_000

type Lists = Pick<Data, 'workspaces' | 'tabs' | 'panes' | 'threads' | 'notifications' | 'engines' | 'gitTick'>

// The store change of activity events applied in order: only the members they changed, each a
// new value; nothing for events that change nothing (a record equal to the one listed, a removal
// of what is not listed), so that they redraw nothing. No event touches the selection, the focus,
// zoom, search, dialogs or loaded messages.
export function applyActivities(s: Lists, events: readonly ActivityEvent[]): Partial<Lists> {
  const workspaces = new ListEdits(s.workspaces)
  const tabs = new ListEdits(s.tabs)
  const panes = new ListEdits(s.panes)
  const threads = new ListEdits(s.threads)
  let { notifications, engines, gitTick } = s
  for (const e of events) {
    switch (e.type) {
      case 'workspace.updated':
        workspaces.upsert(e.workspace)
        break
      case 'tab.updated':
        tabs.upsert(e.tab)
        break
      case 'tab.deleted':
        tabs.remove((t) => t.id === e.tabId)
        panes.remove((p) => p.tabId === e.tabId)
        break
      case 'pane.updated':
        panes.upsert(e.pane)
        break
      case 'pane.deleted':
        panes.remove((p) => p.id === e.paneId)
        break
      case 'thread.updated':
        threads.upsert(e.thread)
        break
      case 'notification': {
        const listed = notifications.find((n) => n.id === e.notification.id)
        if (!listed || !sameJson(listed, e.notification)) notifications = mergeNotification(notifications, e.notification)
        break
      }
      case 'git.changed':
        gitTick += 1
        break
      case 'engines.updated':
        if (!sameJson(engines, e.engines)) engines = e.engines
        break
    }
  }
  const change: Partial<Lists> = {}
  if (workspaces.list !== s.workspaces) change.workspaces = workspaces.list
  if (tabs.list !== s.tabs) change.tabs = tabs.list
  if (panes.list !== s.panes) change.panes = panes.list
  if (threads.list !== s.threads) change.threads = threads.list
  if (notifications !== s.notifications) change.notifications = notifications
  if (engines !== s.engines) change.engines = engines
  if (gitTick !== s.gitTick) change.gitTick = gitTick
  return change
}

// Hands `apply` the events pushed before the next task runs, at once and in order. The events of
// one read of a stream are delivered in one task, so a snapshot, or any burst, is one call. `apply`
// answers how many of them it took, at least one (all when it answers nothing; an answer below one
// counts as one, so that every call takes an event); the rest go to it again in a later task.
export function inBursts<E>(apply: (events: E[]) => number | void): { push: (event: E) => void; cancel: () => void } {
  let pending: E[] = []
  let timer: ReturnType<typeof setTimeout> | undefined
  const flush = () => {
    timer = undefined
    const events = pending
    pending = []
    const taken = apply(events) ?? events.length
    if (taken < events.length) {
      pending = events.slice(Math.max(taken, 1)).concat(pending)
      timer = setTimeout(flush)
    }
  }
  return {
    push(event) {
      pending.push(event)
      timer ??= setTimeout(flush)
    },
    cancel() {
      clearTimeout(timer)
      timer = undefined
      pending = []
    },
  }
}

// How many of `events` to apply as one store change: up to and including the first that starts or
// ends a pane's process. Each such change is drawn on its own, as the terminal of a pane gets a
// new connection at each: a burst that started a process again right after its end (a restart
// of the server, then "Restart all") must not look as if nothing happened.
export function uptoProcessChange(panes: readonly Pane[], events: readonly ActivityEvent[]): number {
  const alive = new Map(panes.map((p) => [p.id, p.alive]))
  const at = events.findIndex((e) => e.type === 'pane.updated' && alive.has(e.pane.id) && alive.get(e.pane.id) !== e.pane.alive)
  return at < 0 ? events.length : at + 1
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
  // A burst of events is one store change, but for a process that starts or ends, which ends its
  // change; an event that changes nothing changes nothing.
  const bursts = inBursts<ActivityEvent>((events) => {
    const taken = uptoProcessChange(get().panes, events)
    const change = applyActivities(get(), events.slice(0, taken))
    if (Object.keys(change).length > 0) set(change)
    return taken
  })
  const unsubscribe = api.subscribeActivity(bursts.push)
  const poll = setInterval(() => {
    api.getUsage().then(
      (usage) => set({ usage }),
      () => {},
    )
  }, USAGE_POLL_MS)
  return () => {
    unsubscribe()
    bursts.cancel()
    clearInterval(poll)
  }
}
