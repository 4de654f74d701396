import type { EngineDescriptor, Model, NotificationRecord, Pane, Tab } from '../types'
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

// A workspace's tabs by ascending position.
export function workspaceTabs(tabs: readonly Tab[], workspaceId: string): Tab[] {
  return tabs.filter((t) => t.workspaceId === workspaceId).sort((a, b) => a.position - b.position)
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
