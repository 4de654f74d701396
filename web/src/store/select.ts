import type { EngineDescriptor, Model, NotificationRecord, Pane, Tab, Thread } from '../types'
import { runsThreads } from '../engines'

// Lookups over store data shared by several views.

export { layoutOrder } from '../layout/ops'

export function engineName(engines: readonly EngineDescriptor[], id: string): string {
  return engines.find((e) => e.id === id)?.name ?? id
}

// The model of exactly that id; else the first model not marked "more" whose lower-cased id holds
// "-{id}-" (an alias such as "sonnet" finds its family's first listed model); else none.
export function findModel(models: readonly Model[], id: string): Model | undefined {
  const exact = models.find((m) => m.id === id)
  if (exact) return exact
  const needle = `-${id.toLowerCase()}-`
  return models.find((m) => !m.more && m.id.toLowerCase().includes(needle))
}

export function modelName(engines: readonly EngineDescriptor[], engineId: string, modelId: string): string {
  const engine = engines.find((e) => e.id === engineId)
  return (engine && findModel(engine.models, modelId)?.name) ?? modelId
}

// What a view or an action derives from a whole record list is made once per list and shared:
// every change of a list makes a new array (no record list is ever changed in place), so a
// derivation kept by the array's identity is made once per store change, however many rows,
// views and keys ask for it. Whatever it answers is shared and never changed by its callers.
export function oncePerList<L extends object, R>(derive: (list: L) => R): (list: L) => R {
  const made = new WeakMap<L, R>()
  return (list) => {
    let r = made.get(list)
    if (r === undefined) made.set(list, (r = derive(list)))
    return r
  }
}

// Where in the list each id first comes.
export function positionsOf(list: readonly { id: string }[]): Map<string, number> {
  const index = new Map<string, number>()
  list.forEach((r, i) => {
    if (!index.has(r.id)) index.set(r.id, i)
  })
  return index
}

// The same, made once per list: for lists that are never changed again.
export const idPositions: (list: readonly { id: string }[]) => ReadonlyMap<string, number> = oncePerList(positionsOf)

// The first record of `list` with that id, looked up in an index of the list.
export function recordById<T extends { id: string }>(list: readonly T[], id: string | undefined): T | undefined {
  const i = id === undefined ? undefined : idPositions(list).get(id)
  return i === undefined ? undefined : list[i]
}

// Groups the records of a list by `keyOf`, in list order, then orders each group by `order` (a
// stable sort: equal records keep the list's order).
function grouped<T>(keyOf: (r: T) => string, order: (a: T, b: T) => number) {
  return oncePerList((list: readonly T[]) => {
    const groups = new Map<string, T[]>()
    for (const r of list) {
      const key = keyOf(r)
      const group = groups.get(key)
      if (group) group.push(r)
      else groups.set(key, [r])
    }
    for (const group of groups.values()) group.sort(order)
    return groups
  })
}

const NONE: readonly never[] = []

const tabsByWorkspace = grouped((t: Tab) => t.workspaceId, (a, b) => a.position - b.position)

// A workspace's tabs by ascending position.
export function workspaceTabs(tabs: readonly Tab[], workspaceId: string): readonly Tab[] {
  return tabsByWorkspace(tabs).get(workspaceId) ?? NONE
}

// Time texts compared as text, the later first.
export const newestFirst = (a: { updatedAt: string }, b: { updatedAt: string }) =>
  a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0

const threadsByWorkspace = grouped((t: Thread) => t.workspaceId, newestFirst)

// A workspace's threads, the most recently updated first.
export function workspaceThreads(threads: readonly Thread[], workspaceId: string): readonly Thread[] {
  return threadsByWorkspace(threads).get(workspaceId) ?? NONE
}

// The tab stored for the workspace when it still exists, else its first tab by position.
export function activeTab(tabs: readonly Tab[], byWorkspace: Readonly<Record<string, string>>, workspaceId: string): Tab | undefined {
  const own = workspaceTabs(tabs, workspaceId)
  return own.find((t) => t.id === byWorkspace[workspaceId]) ?? own[0]
}

export function waitingCount(panes: readonly Pane[]): number {
  return panes.filter((p) => p.kind === 'agent' && p.status === 'waiting').length
}

export function unreadCount(notifications: readonly NotificationRecord[]): number {
  return notifications.filter((n) => !n.read).length
}

export interface ComposerSettings {
  engine: string
  model: string
  effort: string
  mode: 'build' | 'plan'
}

// The composer after the engine list arrived at start-up: the preferred engine when it runs threads
// and is installed, else the first installed one that runs threads; its model and effort kept when
// it offers them, else its default model and its last effort. Unchanged when none is installed.
export function fixComposer(composer: ComposerSettings, engines: readonly EngineDescriptor[], preferred: string): ComposerSettings {
  const usable = engines.filter((e) => e.installed && runsThreads(e.id))
  const engine = usable.find((e) => e.id === preferred) ?? usable[0]
  if (!engine) return composer
  return {
    ...composer,
    engine: engine.id,
    model: engine.models.some((m) => m.id === composer.model) ? composer.model : engine.defaultModel,
    effort: engine.efforts.includes(composer.effort) ? composer.effort : (engine.efforts.at(-1) ?? composer.effort),
  }
}
