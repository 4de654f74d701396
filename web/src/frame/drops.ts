import { hasBridge } from '../bridge'
import { folderName, pickProjectFolder } from '../dialogs/folders'
import { toastError, useStore } from '../store'
import { terminalRegistry } from '../terminal/registry'

// Files and folders dropped on the window, and the folder pick of ⌘O.

export type DropTarget =
  | { kind: 'pane'; paneId: string; label: string; rect: DOMRect }
  | { kind: 'composer'; rect: DOMRect }
  | { kind: 'workspace' }

const SAFE_PATH = /^[A-Za-z0-9_@%+=:,./-]+$/

// A path as one shell word: unchanged when it holds only safe characters, else in single quotes
// with each single quote written as '\''.
export function shellQuote(path: string): string {
  return SAFE_PATH.test(path) ? path : `'${path.replace(/'/g, "'\\''")}'`
}

// Whether a dropped path counts as a file: its last segment ends with a dot and 1 to 8 letters or
// digits.
export function countsAsFile(path: string): boolean {
  const last = path.replace(/\/+$/, '').split('/').pop() ?? ''
  return /\.[A-Za-z0-9]{1,8}$/.test(last)
}

// The drop target at a point of the window: a live pane that is not a browser pane, else the
// composer's drop area, else the workspace.
export function dropTargetAt(x: number, y: number): DropTarget {
  const el = document.elementFromPoint(x, y)
  const frame = el?.closest<HTMLElement>('[data-pane-id]')
  if (frame) {
    const pane = useStore.getState().panes.find((p) => p.id === frame.dataset.paneId)
    if (pane && pane.kind !== 'browser' && pane.alive) {
      return { kind: 'pane', paneId: pane.id, label: pane.label, rect: frame.getBoundingClientRect() }
    }
  }
  const composer = el?.closest<HTMLElement>('[data-drop-composer]')
  if (composer) return { kind: 'composer', rect: composer.getBoundingClientRect() }
  return { kind: 'workspace' }
}

// Adds dropped or picked folders as workspaces, one after the other; each success or failure
// replaces the toast. A drop made only of files adds nothing and says where files go.
export async function addFolders(paths: readonly string[]): Promise<void> {
  const s = useStore.getState()
  if (paths.every(countsAsFile)) {
    s.toast('Drop files onto a terminal pane or the message box to use them.', 'info')
    return
  }
  for (const path of paths) {
    const name = folderName(path)
    try {
      await useStore.getState().createWorkspace(name, path)
      useStore.getState().toast(`Added ${name}`)
      useStore.getState().setPrefs({ mode: 'code' })
    } catch (e) {
      toastError(e)
    }
  }
}

// Hands dropped paths to the target under the drop point.
export function dropPaths(target: DropTarget, paths: readonly string[]): void {
  const s = useStore.getState()
  if (target.kind === 'pane') {
    terminalRegistry.get(target.paneId)?.paste(paths.map(shellQuote).join(' ') + ' ')
    s.focusPane(target.paneId)
  } else if (target.kind === 'composer') {
    s.insertIntoComposer('', false, [...paths])
  } else {
    void addFolders(paths)
  }
}

// ⌘O: the system folder dialog; a chosen folder is added like a dropped one. Without the shell
// bridge the Add workspace dialog opens instead; a cancelled dialog does nothing.
export async function pickAndAddFolder(): Promise<void> {
  try {
    const path = await pickProjectFolder()
    if (path) await addFolders([path])
    else if (!hasBridge()) useStore.getState().openDialog({ kind: 'newWorkspace' })
  } catch (e) {
    toastError(e)
  }
}
