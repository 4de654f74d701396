import { lazy } from 'react'
import type { Pane } from './types'

// The views that carry a heavy widget load with their first use, each in chunks of its own: the
// terminal widget and its add-ons with the first terminal, the editor with the first file view,
// the markdown renderer with the first preview. Each loader fetches its module once; a view drawn
// while its module loads draws nothing, inside a frame that its caller keeps.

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

export const loadTerminalPane = once(() => import('./terminal/TerminalPane'))
export const loadTerminalHost = once(() => import('./terminal/TerminalHost'))
export const loadCodeEditor = once(() => import('./side/files/CodeEditorHost'))
export const loadMarkdownPreview = once(() => import('./side/markdown/MarkdownPreview'))

export const TerminalPane = lazy(() => loadTerminalPane().then((m) => ({ default: m.TerminalPane })))
export const TerminalHost = lazy(() => loadTerminalHost().then((m) => ({ default: m.TerminalHost })))
export const CodeEditorHost = lazy(() => loadCodeEditor().then((m) => ({ default: m.CodeEditorHost })))
export const MarkdownPreview = lazy(() => loadMarkdownPreview().then((m) => ({ default: m.MarkdownPreview })))

// Whether a pane draws a terminal: every pane but a browser pane.
export const hasTerminal = (pane: Pane) => pane.kind !== 'browser'

// Starts loading the terminal as soon as `panes` (now, or at a later change) holds a pane with a
// terminal, before any view asks for it: a restored layout's terminals are not held up by the
// load. Answers the function that stops watching; watching stops by itself once loading starts.
export function preloadTerminals(store: {
  getState(): { panes: readonly Pane[] }
  subscribe(listener: (state: { panes: readonly Pane[] }) => void): () => void
}): () => void {
  let stop: (() => void) | undefined
  let started = false
  const check = (panes: readonly Pane[]) => {
    if (started || !panes.some(hasTerminal)) return
    started = true
    stop?.()
    void loadTerminalPane().catch(() => {})
  }
  check(store.getState().panes)
  if (started) return () => {}
  stop = store.subscribe((s) => check(s.panes))
  return () => stop?.()
}
