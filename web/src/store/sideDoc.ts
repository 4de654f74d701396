import { sideContent, sidePanelWorkspace } from '../side/panel'
import type { State } from '.'
import type { ThreadActions } from './threadActions'
import type { GetState, SetState } from './types'
import type { WorkspaceActions } from './workspaceActions'
import { recordById } from './select'

// The side document with unsaved edits, and the one guard that asks before a user navigation
// removes it. The editor registers its path while its text differs from the file; every guarded
// action first works out the state it would leave, and when that state no longer shows the
// editor of the registered path it asks "Discard unsaved changes?" and runs only on Discard.
// Cancel changes nothing. Changes the server causes (a removed workspace or thread) go through
// `set` directly and are not held.

export interface DirtyDoc {
  workspaceId: string
  path: string
}

export interface SideDocActions {
  // Registers the editor's document as holding unsaved edits, or clears the registration.
  setDirtyDoc: (doc: DirtyDoc | undefined) => void
  // Runs `run` at once when the state `next` (the current state with the action's changes) still
  // shows the dirty document, or when there is none; otherwise asks first. `next` undefined
  // stands for a navigation that always leaves the document.
  guardSideDoc: (next: Partial<State> | undefined, run: () => void) => void
  // Code mode on the workspace (`setPrefs` {mode "code"}, then `selectWorkspace`) as one guarded
  // navigation: at most one question, and on Discard both steps.
  showWorkspaceInCode: (workspaceId: string) => void
}

type Guarded = Pick<WorkspaceActions, 'selectWorkspace' | 'focusPane' | 'openTarget' | 'openFileInSide' | 'openDiffInSide'> &
  Pick<ThreadActions, 'openThread' | 'newThread'> & { setPrefs: State['setPrefs'] }

type SideInputs = Pick<
  State,
  'sideOpen' | 'sideTab' | 'openFile' | 'openDiff' | 'mode' | 'activeWorkspaceId' | 'activeThreadId' | 'draftWorkspaceId' | 'threads'
>

// Whether the side panel of state `s` shows the editor of `doc`.
export function showsDoc(s: SideInputs, doc: DirtyDoc): boolean {
  if (!s.sideOpen) return false
  const content = sideContent(s, sidePanelWorkspace(s))
  return content.view === 'editor' && content.workspaceId === doc.workspaceId && content.path === doc.path
}

// The draft workspace a new thread gets: the given workspace, else the active one, else the draft
// one, each only while it exists, else the first workspace.
export function draftWorkspace(s: Pick<State, 'workspaces' | 'activeWorkspaceId' | 'draftWorkspaceId'>, workspaceId?: string): string | undefined {
  const ids = new Set(s.workspaces.map((w) => w.id))
  const exists = (id?: string) => (id !== undefined && ids.has(id) ? id : undefined)
  return exists(workspaceId) ?? exists(s.activeWorkspaceId) ?? exists(s.draftWorkspaceId) ?? s.workspaces[0]?.id
}

export function sideDocActions(set: SetState, get: GetState, inner: Guarded): SideDocActions & Guarded {
  const guardSideDoc = (next: Partial<State> | undefined, run: () => void) => {
    const s = get()
    const doc = s.dirtyDoc
    if (!doc || (next !== undefined && showsDoc({ ...s, ...next }, doc))) {
      run()
      return
    }
    s.openDialog({
      kind: 'confirm',
      title: 'Discard unsaved changes?',
      body: `Your edits to ${doc.path} have not been saved.`,
      action: 'Discard',
      danger: true,
      onConfirm: () => {
        set({ dirtyDoc: undefined })
        run()
      },
    })
  }
  const threadPatch = (threadId: string): Partial<State> => {
    const s = get()
    const thread = recordById(s.threads, threadId)
    return { mode: 'thread', activeThreadId: threadId, draftWorkspaceId: thread ? thread.workspaceId : s.draftWorkspaceId }
  }
  const selectPatch = (workspaceId: string): Partial<State> => {
    const open = get().openFile
    return {
      activeWorkspaceId: workspaceId,
      draftWorkspaceId: workspaceId,
      openFile: open?.workspaceId === workspaceId ? open : undefined,
    }
  }
  const panePatch = (paneId: string): Partial<State> => {
    const pane = get().panes.find((p) => p.id === paneId)
    return pane ? { activeWorkspaceId: pane.workspaceId } : {}
  }
  return {
    setDirtyDoc: (doc) => set({ dirtyDoc: doc }),
    guardSideDoc,
    setPrefs: (patch) => guardSideDoc(patch, () => inner.setPrefs(patch)),
    selectWorkspace: (workspaceId) => guardSideDoc(selectPatch(workspaceId), () => inner.selectWorkspace(workspaceId)),
    showWorkspaceInCode: (workspaceId) =>
      guardSideDoc({ mode: 'code', ...selectPatch(workspaceId) }, () => {
        inner.setPrefs({ mode: 'code' })
        inner.selectWorkspace(workspaceId)
      }),
    focusPane: (paneId, keyboard) => guardSideDoc(panePatch(paneId), () => inner.focusPane(paneId, keyboard)),
    openThread: (threadId) => guardSideDoc(threadPatch(threadId), () => inner.openThread(threadId)),
    newThread: (workspaceId) => {
      const next: Partial<State> = { mode: 'thread', activeThreadId: undefined, draftWorkspaceId: draftWorkspace(get(), workspaceId) }
      guardSideDoc(next, () => inner.newThread(workspaceId))
    },
    openTarget: (target) => {
      if (!target) return
      const next = target.type === 'pane' ? { mode: 'code' as const, ...panePatch(target.id) } : threadPatch(target.id)
      guardSideDoc(next, () => inner.openTarget(target))
    },
    openFileInSide: (workspaceId, path, line) => {
      const next: Partial<State> = { sideOpen: true, sideTab: 'files', openFile: { workspaceId, path, line } }
      guardSideDoc(next, () => inner.openFileInSide(workspaceId, path, line))
    },
    openDiffInSide: (workspaceId, path, staged) => {
      const next: Partial<State> = { sideOpen: true, sideTab: 'changes', openDiff: { workspaceId, path, staged } }
      guardSideDoc(next, () => inner.openDiffInSide(workspaceId, path, staged))
    },
  }
}
