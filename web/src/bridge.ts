// The desktop shell's script bridge. The shell defines `window.__VANTREL_BRIDGE__` in its own
// window only; in a plain browser it is absent, and every function here answers "absent" (null or
// false) or does nothing. The page reaches the shell through this module alone.

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>
  // A handler that returns true takes the event: the shell learns that one did.
  listen(event: string, handler: (payload: unknown) => unknown): (() => void) | Promise<() => void>
}

declare global {
  interface Window {
    __VANTREL_BRIDGE__?: ShellBridge
  }
}

export interface FileDropEvent {
  type: 'enter' | 'over' | 'leave' | 'drop'
  paths: string[]
  // Pointer position in CSS pixels of the window.
  x: number
  y: number
}

export interface UpdateStatus {
  running: boolean
  version: string | null
}

function bridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__VANTREL_BRIDGE__
}

export function hasBridge(): boolean {
  return bridge() !== undefined
}

// Runs a shell command; undefined without a bridge. A refused command rejects.
async function call(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const b = bridge()
  if (!b) return undefined
  return args === undefined ? b.invoke(command) : b.invoke(command, args)
}

// Runs a shell command whose outcome nobody waits for; a failure leaves the feature absent.
function fire(command: string, args?: Record<string, unknown>): void {
  call(command, args).catch(() => {})
}

export async function appVersion(): Promise<string | null> {
  const v = await call('app_version').catch(() => null)
  return typeof v === 'string' ? v : null
}

// The system folder dialog; the chosen folder, or null when cancelled or without a bridge.
export async function pickFolder(title: string): Promise<string | null> {
  const v = await call('pick_folder', { title })
  return typeof v === 'string' ? v : null
}

export async function notificationPermitted(): Promise<boolean> {
  return (await call('notification_permitted').catch(() => false)) === true
}

// The shell answers the request with "granted" or "denied".
export async function requestNotificationPermission(): Promise<boolean> {
  return (await call('notification_request').catch(() => null)) === 'granted'
}

export function sendNotification(title: string, body: string): void {
  fire('notification_send', { title, body })
}

// The dock badge; null clears it.
export function setBadge(count: number | null): void {
  fire('set_badge', { count })
}

export function requestAttention(): void {
  fire('request_attention')
}

export function startDragging(): void {
  fire('start_dragging')
}

export function toggleMaximize(): void {
  fire('toggle_maximize')
}

export async function updateStatus(): Promise<UpdateStatus | null> {
  const v = (await call('update_status').catch(() => null)) as Partial<UpdateStatus> | null | undefined
  if (!v || typeof v !== 'object') return null
  return { running: v.running === true, version: typeof v.version === 'string' ? v.version : null }
}

export async function checkForUpdates(): Promise<void> {
  await call('check_for_updates')
}

// Subscribes to a shell event. The returned function unsubscribes; a failed subscription leaves
// the feature absent.
function listen(event: string, handler: (payload: unknown) => unknown): () => void {
  const b = bridge()
  if (!b) return () => {}
  let stop: (() => void) | undefined
  let stopped = false
  try {
    Promise.resolve(b.listen(event, handler)).then(
      (unlisten) => {
        if (stopped) unlisten()
        else stop = unlisten
      },
      () => {},
    )
  } catch {
    return () => {}
  }
  return () => {
    stopped = true
    stop?.()
  }
}

export function onFileDrop(handler: (event: FileDropEvent) => void): () => void {
  return listen('file-drop', (payload) => {
    const p = payload as Partial<FileDropEvent> | null
    if (!p || typeof p !== 'object') return
    if (p.type !== 'enter' && p.type !== 'over' && p.type !== 'leave' && p.type !== 'drop') return
    handler({
      type: p.type,
      paths: Array.isArray(p.paths) ? p.paths.filter((s): s is string => typeof s === 'string') : [],
      x: typeof p.x === 'number' ? p.x : 0,
      y: typeof p.y === 'number' ? p.y : 0,
    })
  })
}

// The version of the update on offer, or null when none is on offer any more.
export function onUpdateChanged(handler: (version: string | null) => void): () => void {
  return listen('update-changed', (payload) => handler(typeof payload === 'string' ? payload : null))
}

// The shell's paste (the paste key, the Edit menu's Paste, the context menu's Paste): `take`
// answers whether the page pastes it itself, reading the text with `selectionText`; otherwise the
// webview pastes into the element that has the focus.
export function onShellPaste(take: () => boolean): () => void {
  return listen('paste', () => take() === true)
}

// The receivers of the texts that the shell reads, by paste id.
const receivers = new Map<number, (text: string) => boolean>()
let pastes = 0
let receiving = false

// The text of the system clipboard or of the primary selection, which the shell reads without
// holding the page and hands over a piece at a time: each call answers the next piece, null while
// it has not come, undefined once all came (nothing when there is no text or the shell refused).
// Undefined without a bridge.
export function selectionText(selection: 'clipboard' | 'primary'): (() => string | null | undefined) | undefined {
  if (!bridge()) return undefined
  if (!receiving) {
    receiving = true
    listen('paste-text', (payload) => {
      const p = payload as { id?: unknown; text?: unknown } | null
      const receive = p && typeof p === 'object' && typeof p.id === 'number' ? receivers.get(p.id) : undefined
      return receive !== undefined && typeof p?.text === 'string' && receive(p.text)
    })
  }
  const id = ++pastes
  const pieces: string[] = []
  let ended = false
  receivers.set(id, (text) => {
    pieces.push(text)
    return true
  })
  const end = () => {
    ended = true
    receivers.delete(id)
  }
  call('paste_text', { id, selection }).then(end, end)
  return () => (pieces.length > 0 ? pieces.shift() : ended ? undefined : null)
}
