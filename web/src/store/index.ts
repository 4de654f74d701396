import { create } from 'zustand'
import type {
  EngineDescriptor, Message, NotificationRecord, Pane, Preset, Tab, Thread, UsageReport, UserProfile, Workspace,
} from '../types'
import { DEFAULT_PREFS, savePrefs, type Prefs, type SideTab } from './prefs'
import type { ComposerSettings } from './select'
import { init } from './init'
import { sideDocActions, type DirtyDoc, type SideDocActions } from './sideDoc'
import { threadActions, type ThreadActions } from './threadActions'
import { failureToast } from './types'
import { workspaceActions, type WorkspaceActions } from './workspaceActions'
import { DEFAULT_ENGINE } from '../engines'

export * from './prefs'
export * from './merge'
export * from './select'
export { applyActivities, inBursts, newestPane, startSelection, uptoProcessChange, USAGE_POLL_MS } from './init'
export { showsDoc, type DirtyDoc } from './sideDoc'
export { SPLIT_SAVE_MS } from './tabActions'
export type { OpenPaneRequest, OpenTargetRef } from './paneActions'

export type DialogRequest =
  | { kind: 'newWorkspace' }
  | { kind: 'launch'; workspaceId?: string }
  | { kind: 'preset'; preset?: Preset }
  | { kind: 'conversations'; workspaceId: string }
  | { kind: 'settings' }
  | { kind: 'agents' }
  | { kind: 'setup'; engine: string; action: 'install' | 'login' }
  | { kind: 'palette' }
  | { kind: 'confirm'; title: string; body: string; action: string; danger: boolean; onConfirm: () => void | Promise<void> }

export type DashFilter = 'all' | 'waiting' | 'working' | 'done'
export type DashGroupBy = 'project' | 'status'

export interface DashSettings {
  groupBy: DashGroupBy
  filter: DashFilter
  query: string
}

export type ToastTone = 'info' | 'error'

export interface Data {
  loaded: boolean
  error?: string
  dialog: DialogRequest | null
  engines: EngineDescriptor[]
  workspaces: Workspace[]
  tabs: Tab[]
  panes: Pane[]
  presets: Preset[]
  threads: Thread[]
  notifications: NotificationRecord[]
  threadMessages: Record<string, Message[]>
  user?: UserProfile
  usage?: UsageReport
  activeWorkspaceId?: string
  activeTabByWorkspace: Record<string, string>
  focusedPaneId?: string
  focusTick: number
  expanded: Record<string, boolean>
  gitTick: number
  composer: ComposerSettings
  dash: DashSettings
  activeThreadId?: string
  draftWorkspaceId?: string
  openFile?: { workspaceId: string; path: string; line?: number }
  openDiff?: { workspaceId: string; path: string; staged: boolean }
  // The side document holding unsaved edits, registered by the editor.
  dirtyDoc?: DirtyDoc
  zoomedPaneId?: string
  searchPaneId?: string
  paneDrag?: { paneId: string; tabId: string; x: number; y: number; overId?: string }
  composerInsert?: { text: string; replace: boolean; files: string[]; n: number }
  toastMsg?: { id: number; text: string; tone: ToastTone }
}

export interface Actions extends WorkspaceActions, ThreadActions, SideDocActions {
  // Loads the store and starts the live updates; completes with the function that stops them.
  init: () => Promise<() => void>
  setPrefs: (patch: Partial<State>) => void
  toggleSidebar: () => void
  toggleSide: (tab?: SideTab) => void
  openDialog: (request: DialogRequest | null) => void
  toast: (text: string, tone?: ToastTone) => void
  setDash: (patch: Partial<DashSettings>) => void
  toggleExpanded: (workspaceId: string) => void
}

export type State = Prefs & Data & Actions

export const TOAST_MS = 4000

export function initialData(): Prefs & Data {
  return {
    ...DEFAULT_PREFS,
    loaded: false,
    dialog: null,
    engines: [],
    workspaces: [],
    tabs: [],
    panes: [],
    presets: [],
    threads: [],
    notifications: [],
    threadMessages: {},
    activeTabByWorkspace: {},
    focusTick: 0,
    expanded: {},
    gitTick: 0,
    composer: { engine: DEFAULT_ENGINE, model: 'sonnet', effort: 'high', mode: 'build' },
    dash: { groupBy: 'project', filter: 'all', query: '' },
  }
}

let toastCounter = 0

export const useStore = create<State>()((set, get) => {
  const workspace = workspaceActions(set, get)
  const thread = threadActions(set, get)
  const setPrefs = (patch: Partial<State>) => {
    set(patch)
    savePrefs(get())
  }
  return {
    ...initialData(),
    ...workspace,
    ...thread,
    ...sideDocActions(set, get, { ...workspace, ...thread, setPrefs }),

    init: () => init(set, get),

    toggleSidebar: () => get().setPrefs({ sidebarOpen: !get().sidebarOpen }),

    toggleSide: (tab) => {
      const { sideOpen, sideTab, setPrefs } = get()
      if (tab && (!sideOpen || sideTab !== tab)) setPrefs({ sideOpen: true, sideTab: tab })
      else setPrefs({ sideOpen: !sideOpen })
    },

    openDialog: (dialog) => set({ dialog }),

    toast: (text, tone = 'info') => {
      const id = ++toastCounter
      set({ toastMsg: { id, text, tone } })
      setTimeout(() => {
        if (get().toastMsg?.id === id) set({ toastMsg: undefined })
      }, TOAST_MS)
    },

    setDash: (patch) => set({ dash: { ...get().dash, ...patch } }),

    toggleExpanded: (workspaceId) => {
      const expanded = get().expanded
      set({ expanded: { ...expanded, [workspaceId]: !expanded[workspaceId] } })
    },
  }
})

// Shows a failure as an error toast; fits a promise's catch.
export const toastError = failureToast(() => useStore.getState())
