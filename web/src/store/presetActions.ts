import { api } from '../api'
import type { Pane, Preset, PresetSeat, Tab } from '../types'
import { removeById, upsert } from './merge'
import { failureToast, type GetState, type SetState } from './types'

// Preset actions: the preset records and launching one into a workspace. "Rejects" and "toasts"
// as for the workspace actions.

export interface PresetActions {
  launchPreset: (presetId: string, workspaceId: string) => Promise<void>
  savePreset: (body: { id?: string; name: string; seats: PresetSeat[]; worktreePerAgent: boolean }) => Promise<Preset>
  deletePreset: (presetId: string) => Promise<void>
}

export function presetActions(set: SetState, get: GetState): PresetActions {
  const fail = failureToast(get)
  return {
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
  }
}
