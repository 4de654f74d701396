import { api } from '../api'
import { layoutOrder, removePane } from '../layout/ops'
import type { Pane, PaneRequest, Tab } from '../types'
import { removeById, upsert } from './merge'
import { failureToast, type GetState, type SetState } from './types'

// Pane actions: opening, focus, zoom and search, and the pane records. "Rejects" and "toasts" as
// for the workspace actions.

// A pane request; members left undefined are not sent, and a missing workspace is the active one.
export type OpenPaneRequest = Omit<PaneRequest, 'workspaceId'> & { workspaceId?: string }

export interface OpenTargetRef {
  type: string
  id: string
}

export interface PaneActions {
  openPane: (request: OpenPaneRequest) => Promise<Pane | undefined>
  focusPane: (paneId: string, keyboard?: boolean) => void
  focusNeighbor: (step: 1 | -1) => void
  toggleZoom: (paneId?: string) => void
  setSearchPane: (paneId: string | undefined) => void
  closePane: (paneId: string, options?: { removeWorktree?: boolean }) => void
  restartPane: (paneId: string) => Promise<void>
  renamePane: (paneId: string, label: string) => Promise<void>
  setPaneUrl: (paneId: string, url: string) => Promise<void>
  openTarget: (target: OpenTargetRef | null | undefined) => void
}

// The request without the members whose value is undefined.
function defined<T extends object>(o: T): T {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as T
}

export function paneActions(set: SetState, get: GetState): PaneActions {
  const fail = failureToast(get)
  return {
    async openPane(request) {
      const workspaceId = request.workspaceId ?? get().activeWorkspaceId
      if (!workspaceId) {
        get().openDialog({ kind: 'newWorkspace' })
        return undefined
      }
      let answer: { pane: Pane; tab: Tab }
      try {
        answer = await api.createPane(defined({ ...request, workspaceId }))
      } catch (e) {
        fail(e)
        return undefined
      }
      const { pane, tab } = answer
      set((s) => ({
        mode: 'code',
        panes: upsert(s.panes, pane),
        tabs: upsert(s.tabs, tab),
        activeWorkspaceId: pane.workspaceId,
        activeTabByWorkspace: { ...s.activeTabByWorkspace, [pane.workspaceId]: tab.id },
        expanded: { ...s.expanded, [pane.workspaceId]: true },
      }))
      get().focusPane(pane.id)
      return pane
    },

    focusPane(paneId, keyboard = true) {
      const pane = get().panes.find((p) => p.id === paneId)
      if (!pane) return
      set((s) => ({
        focusedPaneId: paneId,
        focusTick: keyboard ? s.focusTick + 1 : s.focusTick,
        activeWorkspaceId: pane.workspaceId,
        activeTabByWorkspace: { ...s.activeTabByWorkspace, [pane.workspaceId]: pane.tabId },
      }))
    },

    focusNeighbor(step) {
      const s = get()
      if (!s.activeWorkspaceId) return
      const tab = s.tabs.find((t) => t.id === s.activeTabByWorkspace[s.activeWorkspaceId!])
      const order = layoutOrder(tab?.layout)
      if (order.length === 0) return
      const current = Math.max(0, order.indexOf(s.focusedPaneId ?? ''))
      s.focusPane(order[(current + step + order.length) % order.length]!)
    },

    toggleZoom(paneId) {
      const target = paneId ?? get().focusedPaneId
      set((s) => ({ zoomedPaneId: s.zoomedPaneId === target ? undefined : target }))
      if (target) get().focusPane(target)
    },

    setSearchPane(paneId) {
      set({ searchPaneId: paneId })
    },

    closePane(paneId, options) {
      const s = get()
      const pane = s.panes.find((p) => p.id === paneId)
      if (!pane) return
      const tab = s.tabs.find((t) => t.id === pane.tabId)
      const order = layoutOrder(tab?.layout)
      const i = order.indexOf(paneId)
      const neighbour = i < 0 ? order[0] : (order[i + 1] ?? order[i - 1])
      set((st) => ({
        panes: removeById(st.panes, paneId),
        tabs: tab ? upsert(st.tabs, { ...tab, layout: removePane(tab.layout, paneId) }) : st.tabs,
        zoomedPaneId: st.zoomedPaneId === paneId ? undefined : st.zoomedPaneId,
        searchPaneId: st.searchPaneId === paneId ? undefined : st.searchPaneId,
      }))
      if (neighbour) get().focusPane(neighbour)
      api.deletePane(paneId, options?.removeWorktree ? { removeWorktree: true } : undefined).catch(fail)
    },

    async restartPane(paneId) {
      try {
        const pane = await api.restartPane(paneId)
        set((s) => ({ panes: upsert(s.panes, pane) }))
        get().focusPane(paneId)
      } catch (e) {
        fail(e)
      }
    },

    async renamePane(paneId, label) {
      const pane = await api.updatePane(paneId, { label })
      set((s) => ({ panes: upsert(s.panes, pane) }))
    },

    async setPaneUrl(paneId, url) {
      const local = get().panes.find((p) => p.id === paneId)
      if (local) set((s) => ({ panes: upsert(s.panes, { ...local, url }) }))
      const pane = await api.updatePane(paneId, { url })
      set((s) => ({ panes: upsert(s.panes, pane) }))
    },

    openTarget(target) {
      if (!target) return
      if (target.type === 'pane') {
        set({ mode: 'code' })
        get().focusPane(target.id)
      } else {
        get().openThread(target.id)
      }
    },
  }
}
