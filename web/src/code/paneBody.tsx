import type { ReactNode } from 'react'
import type { Pane } from '../types'

// The content of a pane frame's body: the terminal of a shell or agent pane (placed by the frame in
// its inset box, and not asked for when the pane is a finished agent shown in the centred form), or
// the browser of a browser pane (filling the body).
export function renderPaneBody(_pane: Pane): ReactNode {
  return null
}
