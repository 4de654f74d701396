import { pickFolder } from '../bridge'

// Folders named as workspaces: the folder dialog, the workspace name of a path and the path as shown.

// The system folder dialog for a project folder: the chosen path, or null when cancelled or without
// the shell bridge. A failure of the dialog rejects.
export function pickProjectFolder(): Promise<string | null> {
  return pickFolder('Choose a project folder')
}

// The name of a folder added as a workspace: its last segment once trailing "/" are removed, or the
// whole path when that leaves nothing.
export function folderName(path: string): string {
  return path.replace(/\/+$/, '').split('/').pop() || path
}

// A path as shown to the user: a leading home folder becomes "~". The home folder is the server's
// (`home`, whatever it is, "/root" included); "/Users/{name}" is read as one as well. Only what is
// shown changes; the full path is what is added and searched.
export function displayPath(path: string, home?: string): string {
  const prefix = home?.replace(/\/+$/, '')
  if (prefix && (path === prefix || path.startsWith(prefix + '/'))) return '~' + path.slice(prefix.length)
  return path.replace(/^\/Users\/[^/]+(?=\/|$)/, '~')
}
