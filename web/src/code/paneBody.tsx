import { Suspense, type ReactNode } from 'react'
import { BrowserPane } from '../browser/BrowserPane'
import { TerminalPane } from '../lazyViews'
import { useStore } from '../store'
import { FindBar } from '../terminal/FindBar'
import type { Pane } from '../types'

// The find bar of a pane while the store searches it.
function PaneFindBar({ paneId }: { paneId: string }) {
  const open = useStore((s) => s.searchPaneId === paneId)
  return open ? <FindBar paneId={paneId} /> : null
}

// The content of a pane frame's body: the terminal of a shell or agent pane (placed by the frame in
// its inset box, and not asked for when the pane is a finished agent shown in the centred form), or
// the browser of a browser pane (filling the body).
export function renderPaneBody(pane: Pane): ReactNode {
  if (pane.kind === 'browser') return <BrowserPane pane={pane} />
  return (
    <>
      <Suspense fallback={null}>
        <TerminalPane pane={pane} />
      </Suspense>
      <PaneFindBar paneId={pane.id} />
    </>
  )
}
