import { api } from '../api'
import { layoutOrder, removePane, reorderPanes as reorderLayout, replaceSizes, swapPanes } from '../layout/ops'
import type { Layout, Pane, PaneRequest, PresetSeat, Preset, Tab, Workspace } from '../types'
import { removeById, upsert } from './merge'
import { workspaceTabs } from './select'
import type { GetState, SetState } from './types'
import { errorText } from '../errors'

// Workspace, tab, pane, preset and side-document actions. "Rejects": the action changes nothing
// before the server answered and fails with the client's error. "Toasts": it reports a failure
// itself with an error toast. Optimistic actions change the store first and keep the change when
// the server refuses.

// A pane request; members left undefined are not sent, and a missing workspace is the active one.
export type OpenPaneRequest = Omit<PaneRequest, 'workspaceId'> & { workspaceId?: string }

export interface OpenTargetRef {
  type: string
  id: string
}

export interface WorkspaceActions {
  createWorkspace: (name: string, path: string) => Promise<Workspace>
  refreshEngines: () => Promise<void>
  togglePin: (workspaceId: string) => Promise<void>
  removeWorkspace: (workspaceId: string) => Promise<void>
  selectWorkspace: (workspaceId: string) => void
  selectTab: (tabId: string) => void
  newTab: (workspaceId?: string) => Promise<Tab | undefined>
  renameTab: (tabId: string, title: string) => Promise<void>
  moveTab: (tabId: string, index: number) => void
  closeTab: (tabId: string) => Promise<void>
  cycleTab: (step: 1 | -1) => void
  openPane: (request: OpenPaneRequest) => Promise<Pane | undefined>
  focusPane: (paneId: string, keyboard?: boolean) => void
  focusNeighbor: (step: 1 | -1) => void
  toggleZoom: (paneId?: string) => void
  setSearchPane: (paneId: string | undefined) => void
  insertIntoComposer: (text: string, replace: boolean, files: string[]) => void
  closePane: (paneId: string, options?: { removeWorktree?: boolean }) => void
  restartPane: (paneId: string) => Promise<void>
  renamePane: (paneId: string, label: string) => Promise<void>
  setPaneUrl: (paneId: string, url: string) => Promise<void>
  resizeSplit: (tabId: string, path: number[], sizes: number[], commit: boolean) => void
  swap: (tabId: string, a: string, b: string) => void
  reorderPanes: (tabId: string, ids: string[]) => void
  openTarget: (target: OpenTargetRef | null | undefined) => void
  launchPreset: (presetId: string, workspaceId: string) => Promise<void>
  savePreset: (body: { id?: string; name: string; seats: PresetSeat[]; worktreePerAgent: boolean }) => Promise<Preset>
  deletePreset: (presetId: string) => Promise<void>
  openFileInSide: (workspaceId: string, path: string, line?: number) => void
  openDiffInSide: (workspaceId: string, path: string, staged: boolean) => void
  closeSideDoc: () => void
}

// How long a committed split resize waits before it is stored.
export const SPLIT_SAVE_MS = 250


// The request without the members whose value is undefined.
function defined<T extends object>(o: T): T {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as T
}

export function workspaceActions(set: SetState, get: GetState): WorkspaceActions {
  const pendingSaves = new Map<string, ReturnType<typeof setTimeout>>()
  const fail = (e: unknown) => get().toast(errorText(e), 'error')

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

  const actions: WorkspaceActions = {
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
      const list = workspaceTabs(get().tabs, tab.workspaceId)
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

    insertIntoComposer(text, replace, files) {
      set((s) => ({ composerInsert: { text, replace, files, n: (s.composerInsert?.n ?? 0) + 1 } }))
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

    openTarget(target) {
      if (!target) return
      if (target.type === 'pane') {
        set({ mode: 'code' })
        get().focusPane(target.id)
      } else {
        get().openThread(target.id)
      }
    },

    async launchPreset(presetId, workspaceId) {
      const previous = get().tabs.find((t) => t.id === get().activeTabByWorkspace[workspaceId])
      let answer: { tab: Tab; panes: Pane[] }
      try {
        answer = await api.launchPreset(presetId, workspaceId)
      } catch (e) {
        fail(e)
        return
      }
      if (previous && !previous.layout) get().closeTab(previous.id).catch(() => {})
      const { tab, panes } = answer
      set((s) => ({
        mode: 'code',
        tabs: upsert(s.tabs, tab),
        panes: panes.reduce(upsert, s.panes),
        activeWorkspaceId: workspaceId,
        activeTabByWorkspace: { ...s.activeTabByWorkspace, [workspaceId]: tab.id },
        expanded: { ...s.expanded, [workspaceId]: true },
        dialog: null,
      }))
      if (panes[0]) get().focusPane(panes[0].id)
    },

    async savePreset(body) {
      const preset = await api.savePreset(body)
      set((s) => ({ presets: upsert(s.presets, preset) }))
      return preset
    },

    async deletePreset(presetId) {
      await api.deletePreset(presetId)
      set((s) => ({ presets: removeById(s.presets, presetId) }))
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
  }
  return actions
}
