import type {
  ActivityEvent, BranchEntry, Conversation, DirEntry, EngineDescriptor, FileContent, FolderSuggestion, GitStatus,
  Message, NotificationRecord, OpenTarget, PageCheck, Pane, PaneRequest, Preset, PresetSeat, Tab,
  Thread, ThreadEvent, ThreadStatus, UsageReport, UserProfile, Workspace,
} from './types'
import { ApiError } from './errors'
import { PASTE_END, PASTE_START } from './terminal/paste'

// The one client of the local API server. It keeps no state beyond the fixed base address: no
// cache, no retry, no time limit. A failed request rejects with an ApiError holding the answer's
// status, whose message is the server's "error" text, or "{METHOD} {path} failed with {status}"
// when the answer has none.

export const API_BASE = 'http://127.0.0.1:8787'
export const WS_BASE = API_BASE.replace(/^http/, 'ws')

// The server's notice to a terminal viewer that fell behind: an error frame with this message and
// no status, after which it sends nothing more on that connection.
export const LAG_NOTICE = 'Terminal client fell behind; reconnect to replay scrollback.'

// The most UTF-16 code units of typed or pasted text that one input frame carries. The server takes
// at most 131,072 bytes of text in a frame and 262,144 bytes of frame: a code unit is at most 3
// bytes of UTF-8 (a surrogate pair, two units, is 4) and at most 6 bytes once written as JSON
// ("\u001b"), so 43,680 units fit both with room for the frame's own members. A longer text goes
// as several frames, in order, a surrogate pair never split between two.
export const INPUT_PIECE = 43_680

// Text for a terminal given a part at a time: each call answers the next part, null while the next
// part is not there yet (it is asked for again a moment later, and nothing written after it is sent
// meanwhile), or undefined once there is no more. A long paste is made this way while it is sent,
// so the page never works on the whole of it at once nor holds it twice.
export type TextSource = () => string | null | undefined

// The parts of `text` of at most `INPUT_PIECE` code units, in order.
export function textSource(text: string): TextSource {
  let at = 0
  let done = false
  return () => {
    if (done) return undefined
    const part = text.slice(at, at + INPUT_PIECE)
    at += INPUT_PIECE
    done = at >= text.length
    return part
  }
}

// While the socket holds more than this many bytes not yet sent, no more input is handed to it: the
// rest of a paste waits in the page, which stays free, while the server holds back a program that
// reads slowly.
export const SEND_BUFFER = 1024 * 1024
// The longest the page's thread gives to sending input at a time, and the pause before it looks at
// the socket's buffer again, in milliseconds.
const SEND_SLICE_MS = 8
const SEND_WAIT_MS = 10

export interface TerminalCallbacks {
  onData: (text: string) => void
  onExit?: (code: number | null) => void
  // An error frame: its message, and the status of a refused client frame (409 while the
  // terminal has no process); a lost connection and the server's notices carry none.
  onError?: (message: string, status?: number) => void
  // The connection ended: closed by the server, lost, or closed here at the server's notice that
  // the viewer fell behind (`LAG_NOTICE`; the server applies what was sent on the connection until
  // it is closed). Not called for `close`.
  onClose?: () => void
}

export interface TerminalSocket {
  // Sends text as input, after all input written before it. A short text with nothing waiting
  // goes at once; a long one goes a frame at a time as the socket's buffer drains, never holding
  // the page's thread for long.
  write: (text: string | TextSource) => void
  // Sends the widget's answer to a query in the output (`answerFrame`), in order with the input
  // written before and after it. Not handed over to another connection: its query was asked on
  // this one.
  answer: (text: string) => void
  resize: (cols: number, rows: number) => void
  // Tells the server that `frames` more of the output frames this connection delivered (`onData`,
  // the replay first) are drawn. The server paces the connection's output by these: it sends
  // little more than the terminal has drawn, so a flood never piles up in the page.
  ack: (frames: number) => void
  close: () => void
  // Stops sending and answers the input written and not yet sent, in order, for another
  // connection to send; undefined when none waits.
  handOver: () => TextSource | undefined
}

const enc = encodeURIComponent
const ws = (id: string) => `/workspaces/${enc(id)}`

async function errorText(res: Response, fallback: string): Promise<string> {
  try {
    const body: unknown = await res.json()
    if (body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string') {
      return (body as { error: string }).error
    }
  } catch {
    // Not JSON: the fallback text names the request.
  }
  return fallback
}

// A JSON request. `body` undefined sends neither body nor content type; members whose value is
// undefined are left out of the text. Completes with undefined for a 204 answer.
async function request<T>(method: string, path: string, body?: object): Promise<T> {
  const init: RequestInit = { method, credentials: 'include' }
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' }
    init.body = JSON.stringify(body)
  }
  const res = await fetch(API_BASE + path, init)
  if (!res.ok) throw new ApiError(await errorText(res, `${method} ${path} failed with ${res.status}`), res.status)
  if (res.status === 204) return undefined as T
  return (await res.json()) as T
}

const get = <T>(path: string) => request<T>('GET', path)
const post = <T>(path: string, body?: object) => request<T>('POST', path, body)

type Fields = Record<string, unknown>
const isObject = (value: unknown): value is Fields => typeof value === 'object' && value !== null && !Array.isArray(value)
const isRecord = (value: unknown): value is { id: string } => isObject(value) && typeof value.id === 'string'
const isText = (value: unknown): value is string => typeof value === 'string'
const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null)
const isThreadStatus = (value: unknown): value is ThreadStatus =>
  value === 'idle' || value === 'working' || value === 'done' || value === 'error'
const isMessage = (value: unknown): value is Message =>
  isRecord(value) && isText((value as Fields).threadId) && Array.isArray((value as Fields).parts)

// The type of an event the decoders below do not know, logged once per event.
function unknownEvent(stream: string, e: Fields): null {
  console.warn(`Dropped an event of unknown type ${JSON.stringify(e.type)} from the ${stream} stream`)
  return null
}

// One activity event, or null for a value that is not one: an unknown type (logged) or a known
// type without the member it carries.
export function decodeActivityEvent(value: unknown): ActivityEvent | null {
  if (!isObject(value)) return null
  const e = value
  switch (e.type) {
    case 'workspace.updated':
      return isRecord(e.workspace) ? { type: e.type, workspace: e.workspace as Workspace } : null
    case 'tab.updated':
      return isRecord(e.tab) ? { type: e.type, tab: e.tab as Tab } : null
    case 'pane.updated':
      return isRecord(e.pane) ? { type: e.type, pane: e.pane as Pane } : null
    case 'thread.updated':
      return isRecord(e.thread) ? { type: e.type, thread: e.thread as Thread } : null
    case 'tab.deleted':
      return isText(e.tabId) ? { type: e.type, tabId: e.tabId, workspaceId: textOrNull(e.workspaceId) } : null
    case 'pane.deleted':
      return isText(e.paneId) ? { type: e.type, paneId: e.paneId, tabId: textOrNull(e.tabId) } : null
    case 'notification':
      return isRecord(e.notification) ? { type: e.type, notification: e.notification as NotificationRecord } : null
    case 'engines.updated':
      return Array.isArray(e.engines) ? { type: e.type, engines: e.engines as EngineDescriptor[] } : null
    case 'git.changed':
      return isText(e.workspaceId) ? { type: e.type, workspaceId: e.workspaceId } : null
    default:
      return unknownEvent('activity', e)
  }
}

// One thread stream event, or null for a value that is not one: an unknown type (logged), a
// message without its id, thread id or parts, or a status outside the thread statuses.
export function decodeThreadEvent(value: unknown): ThreadEvent | null {
  if (!isObject(value)) return null
  const e = value
  switch (e.type) {
    case 'message':
      return isMessage(e.message) ? { type: e.type, threadId: e.message.threadId, message: e.message } : null
    case 'status':
      return isText(e.threadId) && isThreadStatus(e.status) ? { type: e.type, threadId: e.threadId, status: e.status } : null
    default:
      return unknownEvent('thread', e)
  }
}

// An event stream whose data are JSON values, each decoded before it reaches `handler`; values
// that are not JSON or that `decode` refuses are dropped.
function subscribe<E>(path: string, decode: (value: unknown) => E | null, handler: (event: E) => void): () => void {
  const source = new EventSource(API_BASE + path, { withCredentials: true })
  source.onmessage = (e: MessageEvent<string>) => {
    let value: unknown
    try {
      value = JSON.parse(e.data)
    } catch {
      return
    }
    const event = decode(value)
    if (event === null) return
    try {
      handler(event)
    } catch {
      // One bad event never stops the stream.
    }
  }
  return () => source.close()
}

// Whether a UTF-16 code unit is the first of a surrogate pair.
const highSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff

// An input frame of `d`. A text sent as several frames says `more` in each but its last: the
// server then writes it whole, taking no other viewer's input into the terminal between its
// frames (and it ends a text whose connection goes before its last frame, closing it with the
// paste's end marker when it began with the start marker).
const inputFrame = (d: string, more: boolean) => JSON.stringify(more ? { t: 'i', d, more } : { t: 'i', d })

// The input frame of what the widget answered, by itself, to a query in the output (the cursor
// position, device attributes, a mode, status string or colour report). Every page that shows a
// terminal answers each query; the server passes the answers of one of them to the program (the
// one whose user last typed into it or resized it), and the program reads no second answer as
// typed keys.
export const answerFrame = (d: string) => JSON.stringify({ t: 'i', d, answer: true })

function terminal(path: string, cb: TerminalCallbacks): TerminalSocket {
  const socket = new WebSocket(WS_BASE + path)
  // What waits to be sent, in order: frames made while connecting, and input texts. `carry` is
  // the part of the first input text given and not yet sent; `opened` says that frames of it went
  // (each saying `more`), and `bracketed` that the last paste marker in them is a start marker.
  let waiting: (string | TextSource)[] = []
  let carry = ''
  let opened = false
  let bracketed = false
  let timer: ReturnType<typeof setTimeout> | undefined
  let closed = false

  // The next frame: a waiting frame, or an input frame of at most INPUT_PIECE code units of the
  // first input text, never cut between the two units of a surrogate pair nor inside the paste's
  // end marker; null while the first input text has no next part yet (what it gave until then
  // goes first). The last frame of a text is the one that finds it ended, empty when nothing of it
  // was left.
  const nextFrame = (): string | null | undefined => {
    for (;;) {
      const head = waiting[0]
      if (head === undefined) return undefined
      if (typeof head === 'string') {
        waiting.shift()
        return head
      }
      let part: string | null | undefined = ''
      while (carry.length <= INPUT_PIECE && typeof (part = head()) === 'string') carry += part
      if (carry.length > INPUT_PIECE || (part === null && carry !== '' && !highSurrogate(carry.charCodeAt(carry.length - 1)))) {
        let end = Math.min(carry.length, INPUT_PIECE)
        if (highSurrogate(carry.charCodeAt(end - 1))) end -= 1
        const marker = carry.indexOf(PASTE_END, end - PASTE_END.length + 1)
        if (marker > 0 && marker < end) end = marker
        const d = carry.slice(0, end)
        carry = carry.slice(end)
        if (!opened) bracketed = false
        opened = true
        const start = d.lastIndexOf(PASTE_START)
        const stop = d.lastIndexOf(PASTE_END)
        if (start >= 0 || stop >= 0) bracketed = start > stop
        return inputFrame(d, true)
      }
      if (part === null) return null
      waiting.shift()
      const d = carry
      const last = opened
      carry = ''
      opened = false
      if (d !== '' || last) return inputFrame(d, false)
    }
  }

  // Sends what waits while the socket is open and its buffer below SEND_BUFFER, for at most
  // SEND_SLICE_MS at a time; the rest goes in later turns of the event loop.
  const pump = () => {
    clearTimeout(timer)
    timer = undefined
    if (closed || socket.readyState !== WebSocket.OPEN) return
    const start = performance.now()
    while (waiting.length > 0) {
      if (socket.bufferedAmount > SEND_BUFFER) {
        timer = setTimeout(pump, SEND_WAIT_MS)
        return
      }
      if (performance.now() - start > SEND_SLICE_MS) {
        timer = setTimeout(pump, 0)
        return
      }
      const frame = nextFrame()
      if (frame === null) {
        timer = setTimeout(pump, SEND_WAIT_MS)
        return
      }
      if (frame !== undefined) socket.send(frame)
    }
  }
  const stop = () => {
    closed = true
    clearTimeout(timer)
    timer = undefined
  }

  // The first frame asks the server to pace the output (see `ack`).
  socket.onopen = () => {
    socket.send(JSON.stringify({ t: 'a', n: 0 }))
    pump()
  }
  socket.onmessage = (e: MessageEvent) => {
    if (typeof e.data !== 'string') return
    let frame: { t?: unknown; d?: unknown; code?: unknown; message?: unknown; status?: unknown }
    try {
      frame = JSON.parse(e.data)
    } catch {
      return
    }
    if (!frame || typeof frame !== 'object') return
    if (frame.t === 'o' && typeof frame.d === 'string') cb.onData(frame.d)
    else if (frame.t === 'x') cb.onExit?.(typeof frame.code === 'number' ? frame.code : null)
    else if (frame.t === 'e') {
      const status = typeof frame.status === 'number' ? frame.status : undefined
      cb.onError?.(String(frame.message ?? ''), status)
      // Only the notice ends the connection; any other error frame leaves it open.
      if (frame.message === LAG_NOTICE && frame.status === undefined) {
        socket.onclose = null
        socket.close()
        stop()
        cb.onClose?.()
      }
    }
  }
  socket.onerror = () => cb.onError?.('Terminal connection failed')
  socket.onclose = () => {
    stop()
    cb.onClose?.()
  }
  return {
    write: (text) => {
      if (closed) return
      waiting.push(typeof text === 'string' ? textSource(text) : text)
      pump()
    },
    answer: (text) => {
      if (closed) return
      waiting.push(answerFrame(text))
      pump()
    },
    resize: (cols, rows) => {
      if (closed) return
      const frame = JSON.stringify({ t: 'r', cols, rows })
      // Once open, a new size goes at once, ahead of the rest of a paste.
      if (socket.readyState === WebSocket.OPEN) socket.send(frame)
      else if (socket.readyState === WebSocket.CONNECTING) waiting.push(frame)
    },
    // Goes at once, ahead of the rest of a paste; the frames it counts came on the open socket.
    ack: (frames) => {
      if (!closed && frames > 0 && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ t: 'a', n: frames }))
    },
    close: () => {
      stop()
      waiting = []
      carry = ''
      opened = false
      socket.onclose = null
      socket.close()
    },
    handOver: () => {
      stop()
      const texts = waiting.filter((w): w is TextSource => typeof w !== 'string')
      // The server ends a text that this connection cut short, with the paste's end marker when
      // its frames left a paste open: the rest of that paste is a paste of its own, between the
      // markers again.
      const rest = (opened && bracketed ? PASTE_START : '') + carry
      if (rest !== '') texts.unshift(textSource(rest))
      waiting = []
      carry = ''
      opened = false
      if (texts.length === 0) return undefined
      return () => {
        for (; texts.length > 0; texts.shift()) {
          const part = texts[0]!()
          if (part !== undefined) return part
        }
        return undefined
      }
    },
  }
}

export const api = {
  getMe: () => get<UserProfile>('/me'),
  getUsage: () => get<UsageReport>('/usage'),
  listEngines: (refresh?: boolean) => get<EngineDescriptor[]>(refresh ? '/engines?refresh=1' : '/engines'),
  startSetup: (engine: string, action: string) => post<{ id: string; command: string }>('/setup', { engine, action }),
  openSetupTerminal: (id: string, cb: TerminalCallbacks) => terminal(`/setup/${enc(id)}/terminal`, cb),
  suggestFolders: () => get<FolderSuggestion[]>('/fs/suggestions'),
  listOpenTargets: () => get<OpenTarget[]>('/open-targets'),
  openIn: (workspaceId: string, target: string, path?: string) =>
    post<void>(`${ws(workspaceId)}/open`, { target, path }),

  listWorkspaces: () => get<Workspace[]>('/workspaces'),
  createWorkspace: (body: { name: string; path: string }) => post<Workspace>('/workspaces', body),
  updateWorkspace: (id: string, patch: { pinned?: boolean }) => request<Workspace>('PATCH', ws(id), patch),
  deleteWorkspace: (id: string) => request<void>('DELETE', ws(id)),

  listTabs: () => get<Tab[]>('/tabs'),
  createTab: (body: { workspaceId: string; title?: string }) => post<Tab>('/tabs', body),
  updateTab: (id: string, patch: Partial<Pick<Tab, 'title' | 'position' | 'layout'>>) =>
    request<Tab>('PATCH', `/tabs/${enc(id)}`, patch),
  deleteTab: (id: string) => request<void>('DELETE', `/tabs/${enc(id)}`),

  listPanes: () => get<Pane[]>('/panes'),
  createPane: (body: PaneRequest) => post<{ pane: Pane; tab: Tab }>('/panes', body),
  updatePane: (id: string, patch: { label?: string; url?: string }) => request<Pane>('PATCH', `/panes/${enc(id)}`, patch),
  restartPane: (id: string) => post<Pane>(`/panes/${enc(id)}/restart`),
  deletePane: (id: string, options?: { removeWorktree?: boolean }) =>
    request<void>('DELETE', `/panes/${enc(id)}${options?.removeWorktree ? '?removeWorktree=1' : ''}`),
  checkPage: (url: string) => post<PageCheck>('/browser/check', { url }),
  openExternal: (url: string) => post<void>('/browser/open', { url }),
  openTerminal: (id: string, cb: TerminalCallbacks) => terminal(`/panes/${enc(id)}/terminal`, cb),
  listConversations: (workspaceId: string) => get<Conversation[]>(`${ws(workspaceId)}/conversations`),

  listPresets: () => get<Preset[]>('/presets'),
  savePreset: (body: { id?: string; name: string; seats: PresetSeat[]; worktreePerAgent: boolean }) =>
    post<Preset>('/presets', body),
  deletePreset: (id: string) => request<void>('DELETE', `/presets/${enc(id)}`),
  launchPreset: (id: string, workspaceId: string) =>
    post<{ tab: Tab; panes: Pane[] }>(`/presets/${enc(id)}/launch`, { workspaceId }),

  listDir: (workspaceId: string, path: string) => get<DirEntry[]>(`${ws(workspaceId)}/dir?path=${enc(path)}`),
  readFile: (workspaceId: string, path: string) => get<FileContent>(`${ws(workspaceId)}/file?path=${enc(path)}`),
  writeFile: (workspaceId: string, path: string, content: string, version: string) =>
    request<FileContent>('PUT', `${ws(workspaceId)}/file`, { path, content, version }),
  readImage: async (workspaceId: string, path: string): Promise<Blob> => {
    const res = await fetch(`${API_BASE}${ws(workspaceId)}/file/image?path=${enc(path)}`, { credentials: 'include' })
    if (!res.ok) throw new ApiError(await errorText(res, `Could not open ${path}`), res.status)
    return res.blob()
  },
  searchFiles: (workspaceId: string, q: string) => get<string[]>(`${ws(workspaceId)}/files?q=${enc(q)}`),
  revealFile: (workspaceId: string, path: string) => post<void>(`${ws(workspaceId)}/reveal`, { path }),

  gitStatus: (workspaceId: string) => get<GitStatus>(`${ws(workspaceId)}/git/status`),
  gitDiff: async (workspaceId: string, path: string, staged: boolean) =>
    (await get<{ diff: string }>(`${ws(workspaceId)}/git/diff?path=${enc(path)}&staged=${staged ? '1' : '0'}`)).diff,
  gitStage: (workspaceId: string, paths: string[]) => post<void>(`${ws(workspaceId)}/git/stage`, { paths }),
  gitUnstage: (workspaceId: string, paths: string[]) => post<void>(`${ws(workspaceId)}/git/unstage`, { paths }),
  // The working tree goes back to the index, so a staged side of the paths is kept.
  gitDiscard: (workspaceId: string, paths: string[]) => post<void>(`${ws(workspaceId)}/git/discard`, { paths, keepStaged: true }),
  gitCommit: (workspaceId: string, message: string) => post<void>(`${ws(workspaceId)}/git/commit`, { message }),
  gitPush: (workspaceId: string) => post<void>(`${ws(workspaceId)}/git/push`),
  gitPull: (workspaceId: string) => post<void>(`${ws(workspaceId)}/git/pull`),
  gitBranches: (workspaceId: string) => get<BranchEntry[]>(`${ws(workspaceId)}/git/branches`),
  gitCheckout: (workspaceId: string, branch: string, create?: boolean) =>
    post<void>(`${ws(workspaceId)}/git/checkout`, { branch, create: create ?? false }),
  gitSuggestMessage: async (workspaceId: string) =>
    (await post<{ message: string }>(`${ws(workspaceId)}/git/message`)).message,

  listThreads: () => get<Thread[]>('/threads'),
  createThread: (body: Pick<Thread, 'workspaceId' | 'engine' | 'model' | 'effort' | 'mode'>) => post<Thread>('/threads', body),
  updateThread: (id: string, patch: Partial<Pick<Thread, 'engine' | 'model' | 'effort' | 'mode'>>) =>
    request<Thread>('PATCH', `/threads/${enc(id)}`, patch),
  deleteThread: (id: string) => request<void>('DELETE', `/threads/${enc(id)}`),
  // Every message, oldest first; or only the newest `last` of them.
  getThreadMessages: (id: string, last?: number) =>
    get<Message[]>(`/threads/${enc(id)}/messages${last === undefined ? '' : `?last=${last}`}`),
  sendThreadMessage: (id: string, body: { text: string; attachments?: string[] }) =>
    post<Message>(`/threads/${enc(id)}/messages`, body),
  stopThread: (id: string) => post<void>(`/threads/${enc(id)}/stop`),
  subscribeThread: (id: string, handler: (event: ThreadEvent) => void) =>
    subscribe(`/threads/${enc(id)}/stream`, decodeThreadEvent, handler),

  listNotifications: () => get<NotificationRecord[]>('/notifications'),
  markNotificationsRead: (ids?: string[]) => post<void>('/notifications/read', { ids }),
  subscribeActivity: (handler: (event: ActivityEvent) => void) => subscribe('/activity/stream', decodeActivityEvent, handler),
}

export type Api = typeof api
