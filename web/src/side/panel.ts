import { recordById, type SideTab, type State } from '../store'
import { isImagePath } from './files/files'

export { isImagePath }

// The side panel's rules over the store: which workspace it serves, how wide it is drawn, and what
// each tab shows.

export const SIDE_WIDTH_DEFAULT = 380
export const SIDE_WIDTH_MIN = 300
export const SIDE_WIDTH_MAX = 760
// Below this window width only the selected tab shows its label.
export const TAB_LABELS_MIN_WINDOW = 1360

// Which tabs show their label. The selected tab always does. The others do while the window is wide
// enough and the strip holds their labels; labels that do not fit drop from the last tab backwards,
// so no tab is ever pushed out of the strip. `bare` is the strip's width with only the selected
// label, `labels[i]` the width that tab i's label adds (the label and its gap), `room` the strip's.
export function tabLabelsShown(selected: number, wide: boolean, bare: number, labels: number[], room: number): boolean[] {
  const shown = labels.map((_, i) => wide || i === selected)
  let used = bare + labels.reduce((sum, w, i) => (shown[i] && i !== selected ? sum + w : sum), 0)
  for (let i = labels.length - 1; i >= 0 && used > room; i--) {
    if (i === selected || !shown[i]) continue
    shown[i] = false
    used -= labels[i] ?? 0
  }
  return shown
}

type WorkspaceInputs = Pick<State, 'mode' | 'activeWorkspaceId' | 'activeThreadId' | 'draftWorkspaceId' | 'threads'>

// The workspace whose files, changes and notes the panel shows: the active workspace in Code mode;
// in Thread mode the workspace of the active thread, else the draft workspace of a new thread.
export function sidePanelWorkspace(s: WorkspaceInputs): string | undefined {
  if (s.mode === 'code') return s.activeWorkspaceId
  const thread = recordById(s.threads, s.activeThreadId)
  return thread ? thread.workspaceId : s.draftWorkspaceId
}

// The drawn width: the stored width, capped at 33 % of the window. The stored width is kept.
export function shownWidth(sideWidth: number, windowWidth: number): number {
  return Math.min(sideWidth, windowWidth * 0.33)
}

// The stored width a drag gives: the width at the start plus how far the pointer moved left,
// within 300 … 760 pixels.
export function dragWidth(startWidth: number, startX: number, x: number): number {
  return Math.min(SIDE_WIDTH_MAX, Math.max(SIDE_WIDTH_MIN, startWidth + (startX - x)))
}

// What a tab shows. Views of documents carry their path in `key`, so another path makes a new view.
export type SideContent =
  | { view: 'dashboard' }
  | { view: 'text'; text: string }
  | { view: 'fileBrowser'; workspaceId: string }
  | { view: 'image'; workspaceId: string; path: string; key: string }
  | { view: 'editor'; workspaceId: string; path: string; line?: number; key: string }
  | { view: 'changes'; workspaceId: string }
  | { view: 'diff'; workspaceId: string; path: string; staged: boolean; key: string }
  | { view: 'notes'; workspaceId: string; key: string }

export const NO_WORKSPACE_TEXT: Record<Exclude<SideTab, 'dashboard'>, string> = {
  files: 'Pick a workspace to browse its files.',
  changes: 'Pick a workspace to see its changes.',
  notes: 'Pick a workspace to keep notes for it.',
}

type ContentInputs = Pick<State, 'sideTab' | 'openFile' | 'openDiff'>

// The content of the selected tab. An open document replaces its tab's list only while it belongs
// to the side panel workspace; a document of another workspace stays in the store meanwhile.
export function sideContent(s: ContentInputs, workspaceId: string | undefined): SideContent {
  if (s.sideTab === 'dashboard') return { view: 'dashboard' }
  if (workspaceId === undefined) return { view: 'text', text: NO_WORKSPACE_TEXT[s.sideTab] }
  if (s.sideTab === 'notes') return { view: 'notes', workspaceId, key: workspaceId }
  if (s.sideTab === 'files') {
    const file = s.openFile
    if (!file || file.workspaceId !== workspaceId) return { view: 'fileBrowser', workspaceId }
    const key = `${workspaceId}:${file.path}`
    if (isImagePath(file.path)) return { view: 'image', workspaceId, path: file.path, key }
    return { view: 'editor', workspaceId, path: file.path, line: file.line, key }
  }
  const diff = s.openDiff
  if (!diff || diff.workspaceId !== workspaceId) return { view: 'changes', workspaceId }
  return { view: 'diff', workspaceId, path: diff.path, staged: diff.staged, key: `${workspaceId}:${diff.staged}:${diff.path}` }
}
