import { api } from '../api'
import { layoutOrder, reorderPanes as reorderLayout, replaceSizes, swapPanes } from '../layout/ops'
import type { Layout, Tab } from '../types'
import { removeById, upsert } from './merge'
import { workspaceTabs } from './select'
import { failureToast, type GetState, type SetState } from './types'

// Tab actions: selection, the tab records and their split layouts. "Rejects" and "toasts" as for
// the workspace actions.

export interface TabActions {
  selectTab: (tabId: string) => void
  newTab: (workspaceId?: string) => Promise<Tab | undefined>
  renameTab: (tabId: string, title: string) => Promise<void>
  moveTab: (tabId: string, index: number) => void
  closeTab: (tabId: string) => Promise<void>
  cycleTab: (step: 1 | -1) => void
  resizeSplit: (tabId: string, path: number[], sizes: number[], commit: boolean) => void
  swap: (tabId: string, a: string, b: string) => void
  reorderPanes: (tabId: string, ids: string[]) => void
}

// How long a committed split resize waits before it is stored.
export const SPLIT_SAVE_MS = 250

export function tabActions(set: SetState, get: GetState): TabActions {
  const pendingSaves = new Map<string, ReturnType<typeof setTimeout>>()
  const fail = failureToast(get)

  // Stores a tab's layout; a failure is ignored.
  const storeLayout = (tabId: string, layout: Layout | null) => {
    api.updateTab(tabId, { layout }).catch(() => {})
  }

  // Replaces the layout of a stored tab at once; the new layout, or undefined when the tab is not
  // in the store or has no layout.
  const changeLayout = (tabId: string, change: (layout: Layout) => Layout): Layout | undefined => {
    const tab = get().tabs.find((t) => t.id === tabId)
    if (!tab?.layout) return undefined
    const layout = change(tab.layout)
    set({ tabs: upsert(get().tabs, { ...tab, layout }) })
    return layout
  }

  return {
    selectTab(tabId) {
      const tab = get().tabs.find((t) => t.id === tabId)
      if (!tab) return
      set((s) => ({
        activeWorkspaceId: tab.workspaceId,
        activeTabByWorkspace: { ...s.activeTabByWorkspace, [tab.workspaceId]: tab.id },
      }))
      const first = layoutOrder(tab.layout)[0]
      if (first) get().focusPane(first)
    },

    async newTab(workspaceId) {
      const wsId = workspaceId ?? get().activeWorkspaceId
      if (!wsId) return undefined
      const tab = await api.createTab({ workspaceId: wsId, title: 'New tab' })
      set((s) => ({
        tabs: upsert(s.tabs, tab),
        activeWorkspaceId: tab.workspaceId,
        activeTabByWorkspace: { ...s.activeTabByWorkspace, [tab.workspaceId]: tab.id },
        mode: 'code',
      }))
      return tab
    },

    async renameTab(tabId, title) {
      const tab = await api.updateTab(tabId, { title })
      set((s) => ({ tabs: upsert(s.tabs, tab) }))
    },

    moveTab(tabId, index) {
      const tab = get().tabs.find((t) => t.id === tabId)
      if (!tab) return
      const list = [...workspaceTabs(get().tabs, tab.workspaceId)]
      const from = list.findIndex((t) => t.id === tabId)
      if (from === index) return
      list.splice(from, 1)
      list.splice(index, 0, tab)
      const moved = list.flatMap((t, i) => (t.position === i ? [] : [{ ...t, position: i }]))
      set((s) => ({ tabs: moved.reduce(upsert, s.tabs) }))
      for (const t of moved) api.updateTab(t.id, { position: t.position }).catch(fail)
    },

    async closeTab(tabId) {
      await api.deleteTab(tabId)
      set((s) => {
        const tab = s.tabs.find((t) => t.id === tabId)
        const tabs = removeById(s.tabs, tabId)
        const panes = s.panes.filter((p) => p.tabId !== tabId)
        if (!tab || s.activeTabByWorkspace[tab.workspaceId] !== tabId) return { tabs, panes }
        const byWorkspace = { ...s.activeTabByWorkspace }
        const next = workspaceTabs(tabs, tab.workspaceId)[0]
        if (next) byWorkspace[tab.workspaceId] = next.id
        else delete byWorkspace[tab.workspaceId]
        return { tabs, panes, activeTabByWorkspace: byWorkspace }
      })
    },

    cycleTab(step) {
      const s = get()
      if (!s.activeWorkspaceId) return
      const list = workspaceTabs(s.tabs, s.activeWorkspaceId)
      if (list.length < 2) return
      const current = Math.max(0, list.findIndex((t) => t.id === s.activeTabByWorkspace[s.activeWorkspaceId!]))
      s.selectTab(list[(current + step + list.length) % list.length]!.id)
    },

    resizeSplit(tabId, path, sizes, commit) {
      const layout = changeLayout(tabId, (l) => replaceSizes(l, path, sizes))
      if (!layout || !commit) return
      clearTimeout(pendingSaves.get(tabId))
      pendingSaves.set(
        tabId,
        setTimeout(() => {
          pendingSaves.delete(tabId)
          storeLayout(tabId, layout)
        }, SPLIT_SAVE_MS),
      )
    },

    swap(tabId, a, b) {
      const layout = changeLayout(tabId, (l) => swapPanes(l, a, b))
      if (layout) storeLayout(tabId, layout)
    },

    reorderPanes(tabId, ids) {
      const layout = changeLayout(tabId, (l) => reorderLayout(l, ids))
      if (layout) api.updateTab(tabId, { layout }).catch(fail)
    },
  }
}
