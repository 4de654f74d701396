import type { Pane } from '../../types'

// The notes of each workspace, kept in local storage on this computer and never sent to the server.

export const NOTES_PREFIX = 'corvelane.notes.'

export const noteKey = (workspaceId: string) => NOTES_PREFIX + workspaceId

// The stored note of a workspace; a missing key or storage that cannot be read gives "".
export function loadNote(workspaceId: string, storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): string {
  try {
    return storage?.getItem(noteKey(workspaceId)) ?? ''
  } catch {
    return ''
  }
}

// Stores the note of a workspace; a failure to store is ignored.
export function saveNote(workspaceId: string, text: string, storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(noteKey(workspaceId), text)
  } catch {
    // Storage full or unavailable: the note stays in the view.
  }
}

// The pane a note is sent to: the focused pane while it is an alive agent pane of the workspace.
export function targetAgent(panes: readonly Pane[], focusedPaneId: string | undefined, workspaceId: string): Pane | undefined {
  const pane = focusedPaneId === undefined ? undefined : panes.find((p) => p.id === focusedPaneId)
  return pane && pane.kind === 'agent' && pane.alive && pane.workspaceId === workspaceId ? pane : undefined
}

// What Send sends: the selection when it is not empty, else the whole note, trimmed at both ends.
export function textToSend(note: string, selectionStart: number, selectionEnd: number): string {
  const selected = note.slice(selectionStart, selectionEnd)
  return (selected !== '' ? selected : note).trim()
}
