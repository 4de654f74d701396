import { api } from '../api'
import { layoutOrder } from '../layout/ops'
import type { Workspace } from '../types'
import { removeById, upsert } from './merge'
import { paneActions, type PaneActions } from './paneActions'
import { presetActions, type PresetActions } from './presetActions'
import { tabActions, type TabActions } from './tabActions'
import type { GetState, SetState } from './types'

// Workspace and side-document actions, joined with the tab, pane and preset slices. "Rejects": the
// action changes nothing before the server answered and fails with the client's error. "Toasts":
// it reports a failure itself with an error toast. Optimistic actions change the store first and
// keep the change when the server refuses.

export interface WorkspaceActions extends TabActions, PaneActions, PresetActions {
  createWorkspace: (name: string, path: string) => Promise<Workspace>
  refreshEngines: () => Promise<void>
  togglePin: (workspaceId: string) => Promise<void>
  removeWorkspace: (workspaceId: string) => Promise<void>
  selectWorkspace: (workspaceId: string) => void
  insertIntoComposer: (text: string, replace: boolean, files: string[]) => void
  openFileInSide: (workspaceId: string, path: string, line?: number) => void
  openDiffInSide: (workspaceId: string, path: string, staged: boolean) => void
  closeSideDoc: () => void
}

export function workspaceActions(set: SetState, get: GetState): WorkspaceActions {
  return {
    async createWorkspace(name, path) {
      const ws = await api.createWorkspace({ name, path })
      set((s) => ({
        workspaces: upsert(s.workspaces, ws),
        expanded: { ...s.expanded, [ws.id]: true },
        activeWorkspaceId: ws.id,
        draftWorkspaceId: ws.id,
      }))
      return ws
    },

    async refreshEngines() {
      const engines = await api.listEngines(true)
      set({ engines })
    },

    async togglePin(workspaceId) {
      const ws = get().workspaces.find((w) => w.id === workspaceId)
      if (!ws) return
      const answer = await api.updateWorkspace(workspaceId, { pinned: !ws.pinned })
      set((s) => ({ workspaces: upsert(s.workspaces, answer) }))
    },

    async removeWorkspace(workspaceId) {
      await api.deleteWorkspace(workspaceId)
      set((s) => {
        const workspaces = removeById(s.workspaces, workspaceId)
        const removedThread = s.threads.find((t) => t.id === s.activeThreadId)?.workspaceId === workspaceId
        return {
          workspaces,
          tabs: s.tabs.filter((t) => t.workspaceId !== workspaceId),
          panes: s.panes.filter((p) => p.workspaceId !== workspaceId),
          threads: s.threads.filter((t) => t.workspaceId !== workspaceId),
          activeWorkspaceId: s.activeWorkspaceId === workspaceId ? workspaces[0]?.id : s.activeWorkspaceId,
          activeThreadId: removedThread ? undefined : s.activeThreadId,
        }
      })
    },

    selectWorkspace(workspaceId) {
      set((s) => ({
        activeWorkspaceId: workspaceId,
        draftWorkspaceId: workspaceId,
        expanded: { ...s.expanded, [workspaceId]: true },
        openFile: s.openFile?.workspaceId === workspaceId ? s.openFile : undefined,
        openDiff: s.openDiff?.workspaceId === workspaceId ? s.openDiff : undefined,
      }))
      const s = get()
      const tab = s.tabs.find((t) => t.id === s.activeTabByWorkspace[workspaceId])
      const first = layoutOrder(tab?.layout)[0]
      if (first) s.focusPane(first)
    },

    insertIntoComposer(text, replace, files) {
      set((s) => ({ composerInsert: { text, replace, files, n: (s.composerInsert?.n ?? 0) + 1 } }))
    },

    openFileInSide(workspaceId, path, line) {
      get().setPrefs({ sideOpen: true, sideTab: 'files' })
      set({ openFile: { workspaceId, path, line } })
    },

    openDiffInSide(workspaceId, path, staged) {
      get().setPrefs({ sideOpen: true, sideTab: 'changes' })
      set({ openDiff: { workspaceId, path, staged } })
    },

    closeSideDoc() {
      const tab = get().sideTab
      if (tab === 'files') set({ openFile: undefined })
      else if (tab === 'changes') set({ openDiff: undefined })
    },

    ...tabActions(set, get),
    ...paneActions(set, get),
    ...presetActions(set, get),
  }
}
