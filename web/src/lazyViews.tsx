import { lazy, type ComponentType } from 'react'
import type { Pane } from './types'

// What a first start does not show loads with its first use, each in chunks of its own: the
// terminal widget and its add-ons with the first terminal, the editor with the first file view,
// the markdown renderer with the first preview, the thread view with the first thread, each
// dialog but the confirmation with its first request, the side panel's Changes, Notes, file and
// image views with their first showing, and the usage pop-over with its first opening. Each
// loader fetches its module once; a view drawn while its module loads draws nothing, inside a
// frame that its caller keeps.

function once<T>(load: () => Promise<T>): () => Promise<T> {
  let loading: Promise<T> | undefined
  return () => {
    loading ??= load().catch((e: unknown) => {
      // A failed load is tried again at the next use.
      loading = undefined
      throw e
    })
    return loading
  }
}

// A view whose code loads with its first drawing. Once its module has loaded, the view draws at
// once (a first drawing after a preload does not wait a turn); `load` starts loading it early, and
// `ready` tells whether it has loaded.
export type LazyView<P> = ComponentType<P> & { load(): Promise<unknown>; ready(): boolean }

function lazyView<M, P extends object>(importer: () => Promise<M>, pick: (m: M) => ComponentType<P>): LazyView<P> {
  let loaded: ComponentType<P> | undefined
  const take = once(() =>
    importer().then((m) => {
      loaded = pick(m)
      return { default: loaded }
    }),
  )
  const Lazy = lazy(take)
  const View = (props: P) => {
    const Shown = loaded ?? Lazy
    return <Shown {...props} />
  }
  return Object.assign(View, { load: take, ready: () => loaded !== undefined })
}

export const loadUsagePopover = once(() => import('./usage/UsageView'))

export const TerminalPane = lazyView(() => import('./terminal/TerminalPane'), (m) => m.TerminalPane)
export const TerminalHost = lazyView(() => import('./terminal/TerminalHost'), (m) => m.TerminalHost)
export const CodeEditorHost = lazyView(() => import('./side/files/CodeEditorHost'), (m) => m.CodeEditorHost)
export const MarkdownPreview = lazyView(() => import('./side/markdown/MarkdownPreview'), (m) => m.MarkdownPreview)
export const ThreadView = lazyView(() => import('./thread/ThreadView'), (m) => m.ThreadView)

export const ChangesTab = lazyView(() => import('./side/changes/ChangesTab'), (m) => m.ChangesTab)
export const NotesView = lazyView(() => import('./side/notes/NotesView'), (m) => m.NotesView)
export const FileEditor = lazyView(() => import('./side/files/FileEditor'), (m) => m.FileEditor)
export const ImageViewer = lazyView(() => import('./side/files/ImageViewer'), (m) => m.ImageViewer)

export const CommandMenu = lazyView(() => import('./dialogs/CommandMenu'), (m) => m.CommandMenu)
export const AddWorkspaceDialog = lazyView(() => import('./dialogs/AddWorkspaceDialog'), (m) => m.AddWorkspaceDialog)
export const AgentsDialog = lazyView(() => import('./dialogs/agents/AgentsDialog'), (m) => m.AgentsDialog)
export const SetupDialog = lazyView(() => import('./dialogs/agents/SetupDialog'), (m) => m.SetupDialog)
export const LaunchPresetDialog = lazyView(() => import('./dialogs/presets/LaunchPresetDialog'), (m) => m.LaunchPresetDialog)
export const PresetEditor = lazyView(() => import('./dialogs/presets/PresetEditor'), (m) => m.PresetEditor)
export const ResumeConversationDialog = lazyView(() => import('./dialogs/ResumeConversationDialog'), (m) => m.ResumeConversationDialog)
export const SettingsDialog = lazyView(() => import('./dialogs/settings/SettingsDialog'), (m) => m.SettingsDialog)

// Whether a pane draws a terminal: every pane but a browser pane.
export const hasTerminal = (pane: Pane) => pane.kind !== 'browser'

// Starts `load` as soon as the store's state (now, or at a later change) needs it, before any view
// asks for it. Answers the function that stops watching; watching stops by itself once loading
// starts.
type Watched<S> = { getState(): S; subscribe(listener: (state: S) => void): () => void }

function preloadWhen<S>(
  store: Watched<S>,
  needed: (state: S) => boolean,
  load: () => Promise<unknown>,
): () => void {
  let stop: (() => void) | undefined
  let started = false
  const check = (state: S) => {
    if (started || !needed(state)) return
    started = true
    stop?.()
    void load().catch(() => {})
  }
  check(store.getState())
  if (started) return () => {}
  stop = store.subscribe(check)
  return () => stop?.()
}

// The terminal starts loading with the first pane that has one: a restored layout's terminals are
// not held up by the load.
export const preloadTerminals = (store: Watched<{ panes: readonly Pane[] }>) =>
  preloadWhen(store, (s) => s.panes.some(hasTerminal), TerminalPane.load)

// The thread view starts loading in thread mode: a page restored in thread mode draws its thread
// no later than its data arrives.
export const preloadThreadView = (store: Watched<{ mode: string }>) =>
  preloadWhen(store, (s) => s.mode === 'thread', ThreadView.load)
