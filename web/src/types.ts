// Records and answers of the local API server, as the interface reads them.

import type { ThreadEngineId } from './engines'

export type PaneStatus = 'idle' | 'working' | 'waiting' | 'done' | 'error'
export type ThreadStatus = 'idle' | 'working' | 'done' | 'error'
export type PaneKind = 'agent' | 'shell' | 'browser'
export type Direction = 'row' | 'column'

export interface Workspace {
  id: string
  name: string
  path: string
  pinned: boolean
  createdAt: string
  branch?: string
}

export type Layout =
  | { type: 'pane'; paneId: string }
  | { type: 'split'; direction: Direction; sizes: number[]; children: Layout[] }

export interface Tab {
  id: string
  workspaceId: string
  title: string
  position: number
  layout: Layout | null
  createdAt: string
  updatedAt: string
}

export interface Pane {
  id: string
  workspaceId: string
  tabId: string
  kind: PaneKind
  engine?: string
  model?: string
  label: string
  title: string
  status: PaneStatus
  alive: boolean
  exitCode?: number | null
  resumeId?: string
  cwd?: string
  url?: string
  worktree?: { path: string; branch: string }
  prompt?: string
  createdAt: string
  updatedAt: string
}

export interface PaneRequest {
  workspaceId: string
  kind: PaneKind
  engine?: string
  model?: string
  prompt?: string
  url?: string
  label?: string
  worktreeBranch?: string
  resumeId?: string
  tabId?: string
  besidePaneId?: string
  direction?: Direction
}

export interface PresetSeat {
  kind: PaneKind
  engine?: string
  model?: string
  prompt?: string
  url?: string
  copies: number
}

export interface Preset {
  id: string
  name: string
  seats: PresetSeat[]
  worktreePerAgent: boolean
  createdAt: string
}

export interface Thread {
  id: string
  workspaceId: string
  title: string
  status: ThreadStatus
  engine: string
  model: string
  effort: string
  mode: 'build' | 'plan'
  createdAt: string
  updatedAt: string
  resumeId?: string
}

export type MessagePart =
  | { type: 'text'; text: string }
  | { type: 'tool'; id: string; name: string; input: string; state: 'running' | 'done' | 'error'; output?: string }
  | { type: 'file_change'; path: string; added: number; removed: number }

export interface Message {
  id: string
  threadId: string
  role: 'user' | 'assistant'
  parts: MessagePart[]
  attachments?: string[]
  createdAt: string
}

export interface NotificationRecord {
  id: string
  kind: 'waiting' | 'done' | 'error'
  title: string
  body: string
  at: string
  read: boolean
  target: { type: 'pane' | 'thread'; id: string }
}

export interface Model {
  id: string
  name: string
  description?: string
  note?: string
  more?: boolean
}

export interface EngineDescriptor {
  id: string
  name: string
  models: Model[]
  defaultModel: string
  efforts: string[]
  installed: boolean
  auth: { loggedIn: boolean; method?: string; account?: string } | null
  installCommand: string | null
  loginCommand: string | null
  version: string | null
}

export interface UserProfile {
  id: string
  name: string
  email: string
  // The server's home folder; empty when it has none.
  home?: string
}

export interface RateLimitWindow {
  engine: string
  label: string
  usedPercent: number
  resetsAt?: string
}

export interface UsageReport {
  percent: number
  byEngine: { engine: string; percent: number }[]
  daily: { date: string; tokens: number }[]
  resetsAt: string
  window: string
  limits?: RateLimitWindow[]
}

export interface FolderSuggestion {
  name: string
  path: string
  isRepo: boolean
  modifiedAt: string
}

export interface OpenTarget {
  id: string
  name: string
}

export interface PageCheck {
  state: 'ok' | 'unreachable' | 'blocked'
  detail?: string
}

export interface DirEntry {
  name: string
  path: string
  dir: boolean
  ignored: boolean
  git?: string
}

export interface FileContent {
  path: string
  content: string
  version: string
  binary: boolean
  tooLarge: boolean
  size: number
  language: string
}

export interface GitFile {
  path: string
  status: 'A' | 'D' | 'R' | 'M' | 'U' | '?'
  staged: boolean
  added: number
  removed: number
  oldPath?: string
}

export interface GitStatus {
  isRepo: boolean
  branch?: string
  upstream?: string
  ahead: number
  behind: number
  files: GitFile[]
  lastCommit?: { hash: string; subject: string; at: string }
}

export interface BranchEntry {
  name: string
  current: boolean
  updatedAt?: string
  worktree?: string
}

export interface Conversation {
  engine: ThreadEngineId
  id: string
  title: string
  messages: number
  updatedAt: string
}

// What the activity stream ("/activity/stream") carries: record changes of every kind, removals,
// notifications, the engine list and a workspace's git change. A removal names the removed
// record's parent, or null when the record had none.
export type ActivityEvent =
  | { type: 'workspace.updated'; workspace: Workspace }
  | { type: 'tab.updated'; tab: Tab }
  | { type: 'pane.updated'; pane: Pane }
  | { type: 'thread.updated'; thread: Thread }
  | { type: 'tab.deleted'; tabId: string; workspaceId: string | null }
  | { type: 'pane.deleted'; paneId: string; tabId: string | null }
  | { type: 'notification'; notification: NotificationRecord }
  | { type: 'engines.updated'; engines: EngineDescriptor[] }
  | { type: 'git.changed'; workspaceId: string }

// What a thread's stream ("/threads/{id}/stream") carries: each stored or grown message, and the
// thread's status.
export type ThreadEvent =
  | { type: 'message'; threadId: string; message: Message }
  | { type: 'status'; threadId: string; status: ThreadStatus }
