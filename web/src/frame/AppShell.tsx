import { Suspense, useEffect, useState } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { BootScreen } from '../BootScreen'
import { CodeView } from '../code/CodeView'
import { onFileDrop } from '../bridge'
import { DialogHost } from '../dialogs'
import { Tooltips } from '../kit'
import { ThreadView } from '../lazyViews'
import { watchNotifications } from '../notifications'
import { SidePanel } from '../side'
import { Sidebar } from '../sidebar'
import { useStore } from '../store'
import { dropPaths, dropTargetAt, type DropTarget } from './drops'
import { FailureScreen } from './FailureScreen'
import { DragGhost, DropOverlay, Toast } from './overlays'
import { handleShortcut } from './shortcuts'
import { TopBar } from './TopBar'

// Where the page's own context menu stays: text fields, editable text, terminals, the code editor.
const OWN_MENU = 'input, textarea, [contenteditable]:not([contenteditable="false"]), .terminal-host, .cm-editor'

function onContextMenu(e: MouseEvent) {
  const target = e.target as Element | null
  if (target?.closest?.(OWN_MENU)) return
  e.preventDefault()
}

// Runs the store's start-up once and stops its live updates when the frame goes away; when the
// frame went away before start-up completed, they are stopped as soon as it completes.
function useStartUp() {
  useEffect(() => {
    let gone = false
    let stop: (() => void) | undefined
    void useStore
      .getState()
      .init()
      .then((s) => {
        if (gone) s()
        else stop = s
      })
    return () => {
      gone = true
      stop?.()
    }
  }, [])
}

// The theme attribute of the root element follows the preference.
function useTheme() {
  const theme = useStore((s) => s.theme)
  useEffect(() => {
    document.documentElement.setAttribute('data-theme', theme)
  }, [theme])
}

// Files dragged over the window, as the shell reports them (desktop window only).
function useFileDrops(): DropTarget | null {
  const [target, setTarget] = useState<DropTarget | null>(null)
  useEffect(() => {
    let carriesPaths = false
    return onFileDrop((e) => {
      if (e.type === 'enter') {
        carriesPaths = e.paths.length > 0
        setTarget(carriesPaths ? dropTargetAt(e.x, e.y) : null)
      } else if (e.type === 'over') {
        if (carriesPaths) setTarget(dropTargetAt(e.x, e.y))
      } else if (e.type === 'leave') {
        carriesPaths = false
        setTarget(null)
      } else {
        setTarget(null)
        if (e.paths.length === 0) return
        carriesPaths = false
        dropPaths(dropTargetAt(e.x, e.y), e.paths)
      }
    })
  }, [])
  return target
}

// The root of the page: boot screen, start-up failure screen, or the application with its layers.
export function AppShell() {
  const { loaded, error, mode, sidebarOpen, sideOpen } = useStore(
    useShallow((s) => ({ loaded: s.loaded, error: s.error, mode: s.mode, sidebarOpen: s.sidebarOpen, sideOpen: s.sideOpen })),
  )
  useStartUp()
  useTheme()
  useEffect(watchNotifications, [])
  const dropTarget = useFileDrops()

  useEffect(() => {
    window.addEventListener('keydown', handleShortcut, true)
    document.addEventListener('contextmenu', onContextMenu)
    return () => {
      window.removeEventListener('keydown', handleShortcut, true)
      document.removeEventListener('contextmenu', onContextMenu)
    }
  }, [])

  if (!loaded) return <BootScreen />
  if (error !== undefined) return <FailureScreen message={error} />
  return (
    <div className="flex h-full flex-col overflow-hidden">
      <TopBar />
      <div className="flex min-h-0 flex-1 gap-2 px-2 pb-2">
        {sidebarOpen && <Sidebar />}
        {mode === 'code' ? (
          <main data-slot="code" className="min-w-0 flex-1">
            <CodeView />
          </main>
        ) : (
          <main data-slot="thread" className="flex min-w-0 flex-1">
            <Suspense fallback={null}>
              <ThreadView />
            </Suspense>
          </main>
        )}
        {sideOpen && <SidePanel />}
      </div>
      <DialogHost />
      <Toast />
      <DragGhost />
      <Tooltips />
      <DropOverlay target={dropTarget} />
    </div>
  )
}
