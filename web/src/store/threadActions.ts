import { api } from '../api'
import type { Message, ThreadEvent, ThreadStatus } from '../types'
import { mergeThreadMessage, mergeThreadMessages, removeById, upsert } from './merge'
import { savePrefs } from './prefs'
import { draftWorkspace } from './sideDoc'
import type { ComposerSettings } from './select'
import type { GetState, SetState } from './types'
import { errorText } from '../errors'

export interface ThreadActions {
  openThread: (threadId: string) => void
  newThread: (workspaceId?: string) => void
  setComposer: (patch: Partial<ComposerSettings>) => void
  loadThreadMessages: (threadId: string) => Promise<void>
  applyThreadMessage: (message: Message) => void
  setThreadStatus: (threadId: string, status: ThreadStatus) => void
  // Keeps a thread live: loads its messages when the store has no list for it (a failed load is
  // not reported: the stream's snapshot fills the list) and applies its stream's events until
  // the returned function closes the stream. The events that arrive within one frame (a whole
  // snapshot, at best) are applied together before it is painted; closing applies those pending.
  followThread: (threadId: string) => () => void
  // Applies a thread's stream events: every message as one change of the lists, then the last
  // status.
  applyThreadEvents: (threadId: string, events: readonly ThreadEvent[]) => void
  // Completes with whether the message was stored; never rejects (failures are toasted).
  sendThread: (text: string, attachments: string[]) => Promise<boolean>
  stopThread: (threadId: string) => Promise<void>
  deleteThread: (threadId: string) => Promise<void>
  markAllRead: () => Promise<void>
}

const composerOf = (c: ComposerSettings): ComposerSettings => ({ engine: c.engine, model: c.model, effort: c.effort, mode: c.mode })

export function threadActions(set: SetState, get: GetState): ThreadActions {
  return {
    openThread(threadId) {
      const thread = get().threads.find((t) => t.id === threadId)
      set((s) =>
        thread
          ? {
              mode: 'thread',
              activeThreadId: threadId,
              draftWorkspaceId: thread.workspaceId,
              expanded: { ...s.expanded, [thread.workspaceId]: true },
              composer: composerOf(thread),
            }
          : { mode: 'thread', activeThreadId: threadId },
      )
      savePrefs(get())
    },

    newThread(workspaceId) {
      set((s) => {
        const draft = draftWorkspace(s, workspaceId)
        return {
          mode: 'thread',
          activeThreadId: undefined,
          draftWorkspaceId: draft,
          expanded: workspaceId !== undefined ? { ...s.expanded, [workspaceId]: true } : s.expanded,
        }
      })
    },

    setComposer(patch) {
      const s = get()
      let composer: ComposerSettings = { ...s.composer, ...patch }
      const engine = patch.engine !== undefined && patch.model === undefined ? s.engines.find((e) => e.id === patch.engine) : undefined
      if (engine) {
        composer = {
          ...composer,
          model: engine.defaultModel,
          effort: engine.efforts.includes(composer.effort) ? composer.effort : (engine.efforts.at(-1) ?? composer.effort),
        }
      }
      set({ composer })
      const threadId = s.activeThreadId
      if (!threadId) return
      api.updateThread(threadId, composerOf(composer)).then(
        (thread) => set((st) => ({ threads: upsert(st.threads, thread) })),
        () => {},
      )
    },

    async loadThreadMessages(threadId) {
      const messages = await api.getThreadMessages(threadId)
      set((s) => ({ threadMessages: { ...s.threadMessages, [threadId]: messages } }))
    },

    applyThreadMessage(message) {
      set((s) => ({ threadMessages: mergeThreadMessage(s.threadMessages, message) }))
    },

    setThreadStatus(threadId, status) {
      const thread = get().threads.find((t) => t.id === threadId)
      if (!thread) return
      set((s) => ({ threads: upsert(s.threads, { ...thread, status }) }))
    },

    // The list request loads the messages; the stream, whose snapshot repeats every stored message,
    // starts once they are drawn (or the request failed), so the snapshot's parsing does not hold
    // up the list's first drawing and its messages, equal to those loaded, redraw nothing.
    followThread(threadId) {
      let pending: ThreadEvent[] = []
      let frame = 0
      let closed = false
      let close = () => {}
      const flush = () => {
        frame = 0
        const events = pending
        pending = []
        if (events.length > 0) get().applyThreadEvents(threadId, events)
      }
      const subscribe = () => {
        if (closed) return
        close = api.subscribeThread(threadId, (event) => {
          pending.push(event)
          if (frame === 0) frame = requestAnimationFrame(flush)
        })
      }
      if (threadId in get().threadMessages) subscribe()
      else {
        const afterDrawing = () => requestAnimationFrame(() => setTimeout(subscribe))
        get().loadThreadMessages(threadId).then(afterDrawing, afterDrawing)
      }
      return () => {
        closed = true
        close()
        if (frame !== 0) cancelAnimationFrame(frame)
        flush()
      }
    },

    applyThreadEvents(threadId, events) {
      const messages = events.flatMap((e) => (e.type === 'message' ? [e.message] : []))
      if (messages.length > 0) {
        const threadMessages = mergeThreadMessages(get().threadMessages, messages)
        if (threadMessages !== get().threadMessages) set({ threadMessages })
      }
      const status = events.findLast((e) => e.type === 'status')
      if (status) get().setThreadStatus(threadId, status.status)
    },

    async sendThread(text, attachments) {
      try {
        let threadId = get().activeThreadId
        if (!threadId) {
          const workspaceId = get().draftWorkspaceId
          if (!workspaceId) return false
          const thread = await api.createThread({ workspaceId, ...composerOf(get().composer) })
          set((s) => ({
            threads: upsert(s.threads, thread),
            threadMessages: { ...s.threadMessages, [thread.id]: [] },
            activeThreadId: thread.id,
          }))
          threadId = thread.id
        }
        const message = await api.sendThreadMessage(threadId, { text, attachments })
        get().applyThreadMessage(message)
        return true
      } catch (e) {
        get().toast(errorText(e), 'error')
        return false
      }
    },

    async stopThread(threadId) {
      await api.stopThread(threadId)
    },

    async deleteThread(threadId) {
      await api.deleteThread(threadId)
      set((s) => ({
        threads: removeById(s.threads, threadId),
        activeThreadId: s.activeThreadId === threadId ? undefined : s.activeThreadId,
      }))
    },

    async markAllRead() {
      await api.markNotificationsRead()
      set((s) => ({ notifications: s.notifications.map((n) => (n.read ? n : { ...n, read: true })) }))
    },
  }
}
