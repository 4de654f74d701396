import { useCallback } from 'react'
import { api, type TerminalCallbacks } from '../api'
import { useStore } from '../store'
import type { Pane } from '../types'
import { workspaceRelative } from './links'
import { TerminalHost } from './TerminalHost'

// The session key of a pane's terminal: a pane gets a new session whenever its process starts or
// ends.
export const paneSessionKey = (pane: Pane) => `${pane.id}:${pane.alive}`

export const OUTSIDE_WORKSPACE = 'That file is outside this workspace.'

// Opens a clicked file link of a pane in the side panel's file view, once the file reads.
export async function openFileLink(pane: Pane, path: string, line?: number): Promise<void> {
  const s = useStore.getState()
  const root = s.workspaces.find((w) => w.id === pane.workspaceId)?.path
  const rel = workspaceRelative(path, pane.cwd, root)
  if (rel === null) {
    s.toast(OUTSIDE_WORKSPACE, 'error')
    return
  }
  try {
    await api.readFile(pane.workspaceId, rel)
  } catch (e) {
    const message = e instanceof Error ? e.message : ''
    useStore.getState().toast(message ? `${rel}: ${message}` : `Could not open ${rel}`, 'error')
    return
  }
  useStore.getState().openFileInSide(pane.workspaceId, rel, line)
}

// The terminal of a shell or agent pane, connected to the pane's terminal socket.
export function TerminalPane({ pane }: { pane: Pane }) {
  const focused = useStore((s) => s.focusedPaneId === pane.id)
  const focusTick = useStore((s) => s.focusTick)
  const { id, alive } = pane
  const connect = useCallback((cb: TerminalCallbacks) => api.openTerminal(id, cb), [id])
  return (
    <TerminalHost
      sessionKey={paneSessionKey(pane)}
      registryKey={id}
      connect={connect}
      alive={alive}
      focused={focused}
      focusTick={focusTick}
      newlineOnShiftEnter={pane.kind === 'agent'}
      keep={() => useStore.getState().panes.some((p) => p.id === id && p.alive === alive)}
      onLink={(url) =>
        void useStore.getState().openPane({ workspaceId: pane.workspaceId, kind: 'browser', url, tabId: pane.tabId, besidePaneId: id })
      }
      onFileLink={(path, line) => void openFileLink(pane, path, line)}
    />
  )
}
