import { api } from '../api'
import type { Message, ThreadEvent, ThreadStatus } from '../types'
import { mergeThreadMessage, mergeThreadMessages, removeById, sameJson, upsert } from './merge'
import { savePrefs } from './prefs'
import { draftWorkspace } from './sideDoc'
import { recordById, type ComposerSettings } from './select'
import type { GetState, SetState } from './types'
import { errorText } from '../errors'

export interface ThreadActions {
  openThread: (threadId: string) => void
  newThread: (workspaceId?: string) => void
  setComposer: (patch: Partial<ComposerSettings>) => void
  // Loads the thread's newest `THREAD_TAIL` messages as its list. When there may be more,
  // `followThread` then loads the whole list; failing that, the stream's snapshot brings the older
  // ones (see `applyThreadEvents`).
  loadThreadMessages: (threadId: string) => Promise<void>
  applyThreadMessage: (message: Message) => void
  setThreadStatus: (threadId: string, status: ThreadStatus) => void
  // Keeps a thread live: loads its messages when the store has no list for it (a failed load is
  // not reported: the stream's snapshot fills the list) and applies its stream's events until
  // the returned function closes the stream. The events that arrive within one frame (a whole
  // snapshot, at best) are applied together before it is painted; closing applies those pending.
  followThread: (threadId: string) => () => void
  // Applies a thread's stream events: every message as one change of the lists, then the last
  // status. While the list holds only the thread's newest messages, the messages the list lacks
  // that come before the first one it holds (a snapshot's older messages, oldest first) are kept
  // aside, and go before the list in the change that brings that first listed message.
  applyThreadEvents: (threadId: string, events: readonly ThreadEvent[]) => void
  // Completes with whether the message was stored; never rejects (failures are toasted).
  sendThread: (text: string, attachments: string[]) => Promise<boolean>
  stopThread: (threadId: string) => Promise<void>
  deleteThread: (threadId: string) => Promise<void>
  markAllRead: () => Promise<void>
}

// How many of a thread's newest messages its view loads before it is drawn: what a tall window
// shows, with room to spare. A long thread opens at its end at once; the whole list, loaded once
// those are drawn, brings the rest.
export const THREAD_TAIL = 100

const composerOf = (c: ComposerSettings): ComposerSettings => ({ engine: c.engine, model: c.model, effort: c.effort, mode: c.mode })

export function threadActions(set: SetState, get: GetState): ThreadActions {
  // The threads whose list may lack older messages, each with the older messages kept aside so far
  // (by id, in the order they came).
  const partial = new Map<string, Map<string, Message>>()
  // Makes `all`, the thread's whole list, its list, while the list may still lack older messages.
  // A listed record equal to the loaded one stays, so its row is not drawn again; listed messages
  // that `all` lacks (sent since) stay at the end.
  const takeWhole = (threadId: string, all: Message[]) => {
    if (!partial.delete(threadId)) return
    set((s) => {
      const list = s.threadMessages[threadId] ?? []
      const listed = new Map(list.map((m) => [m.id, m]))
      const loaded = new Set(all.map((m) => m.id))
      const whole = all.map((m) => {
        const kept = listed.get(m.id)
        return kept && sameJson(kept, m) ? kept : m
      })
      for (const m of list) if (!loaded.has(m.id)) whole.push(m)
      return { threadMessages: { ...s.threadMessages, [threadId]: whole } }
    })
  }
  return {
    openThread(threadId) {
      const thread = recordById(get().threads, threadId)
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
      const messages = await api.getThreadMessages(threadId, THREAD_TAIL)
      if (messages.length >= THREAD_TAIL) partial.set(threadId, new Map())
      else partial.delete(threadId)
      set((s) => ({ threadMessages: { ...s.threadMessages, [threadId]: messages } }))
    },

    applyThreadMessage(message) {
      set((s) => ({ threadMessages: mergeThreadMessage(s.threadMessages, message) }))
    },

    setThreadStatus(threadId, status) {
      const thread = recordById(get().threads, threadId)
      if (!thread || thread.status === status) return
      set((s) => ({ threads: upsert(s.threads, { ...thread, status }) }))
    },

    // The list request loads the newest messages. Once they are drawn, a thread that may hold more
    // loads its whole list; once that is drawn (or a request failed), the stream starts, whose
    // snapshot repeats every stored message. So neither the whole list nor the snapshot's parsing
    // holds up the first drawing, and the snapshot's messages, equal to those loaded, redraw nothing.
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
      const afterDrawing = (then: () => void) => () => requestAnimationFrame(() => setTimeout(then))
      const loadWhole = () => {
        if (closed || !partial.has(threadId)) return subscribe()
        api.getThreadMessages(threadId).then((all) => takeWhole(threadId, all)).then(afterDrawing(subscribe), afterDrawing(subscribe))
      }
      if (threadId in get().threadMessages) subscribe()
      else get().loadThreadMessages(threadId).then(afterDrawing(loadWhole), afterDrawing(subscribe))
      return () => {
        closed = true
        close()
        if (frame !== 0) cancelAnimationFrame(frame)
        flush()
      }
    },

    applyThreadEvents(threadId, events) {
      let messages = events.flatMap((e) => (e.type === 'message' ? [e.message] : []))
      let lists = get().threadMessages
      const older = partial.get(threadId)
      const list = lists[threadId]
      if (older && list && messages.length > 0) {
        const listed = new Set(list.map((m) => m.id))
        const first = messages.findIndex((m) => listed.has(m.id))
        for (const m of first < 0 ? messages : messages.slice(0, first)) older.set(m.id, m)
        messages = first < 0 ? [] : messages.slice(first)
        if (first >= 0) {
          partial.delete(threadId)
          if (older.size > 0) lists = { ...lists, [threadId]: [...older.values(), ...list] }
        }
      }
      if (messages.length > 0) lists = mergeThreadMessages(lists, messages)
      if (lists !== get().threadMessages) set({ threadMessages: lists })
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
      partial.delete(threadId)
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
