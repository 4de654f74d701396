import { createElement } from 'react'
import { Globe, SquareTerminal } from 'lucide-react'
import { EngineIcon } from '../kit/EngineIcon'
import type { EngineDescriptor, Pane } from '../types'

// Small facts about panes shared by the code view, the sidebar and the pane-drag ghost.

// The title an agent carries until it has one of its own.
export const NO_AGENT_TITLE = 'New agent'

// Whether a pane's own title is worth showing: not empty and not the placeholder of a new agent.
export function hasOwnTitle(pane: Pick<Pane, 'title'>): boolean {
  return pane.title !== '' && pane.title !== NO_AGENT_TITLE
}

// The host of an address, with its port and without a leading "www."; '' when the address is empty
// or is not a URL with a host.
export function addressHost(address: string | null | undefined): string {
  if (!address) return ''
  let host: string
  try {
    host = new URL(address).host
  } catch {
    return ''
  }
  return host.startsWith('www.') ? host.slice(4) : host
}

// The name a pane goes by in labels: an agent's own title when it has one, the host of a browser
// pane that still has the default label "Browser", and otherwise the pane's label.
export function paneDisplayName(pane: Pick<Pane, 'kind' | 'label' | 'title' | 'url'>): string {
  if (pane.kind === 'agent') return hasOwnTitle(pane) ? pane.title : pane.label
  if (pane.kind === 'browser' && pane.label === 'Browser') return addressHost(pane.url) || pane.label
  return pane.label
}

// The icon of a pane: its agent's mark for an agent pane with an engine, a muted globe for a browser
// pane, a muted terminal otherwise.
export function KindIcon({ pane, size = 13 }: { pane: Pick<Pane, 'kind' | 'engine'>; size?: number }) {
  if (pane.kind === 'agent' && pane.engine) return createElement(EngineIcon, { engine: pane.engine, size })
  const Icon = pane.kind === 'browser' ? Globe : SquareTerminal
  return createElement(Icon, {
    size, className: 'shrink-0 text-muted', role: 'img', 'aria-label': pane.kind === 'browser' ? 'browser' : 'terminal',
  })
}

// What an agent needs before a pane can run it: installing, logging in (only when its sign-in is
// known to be off), or nothing.
export function engineNeed(engine: Pick<EngineDescriptor, 'installed' | 'auth'>): 'install' | 'login' | null {
  if (!engine.installed) return 'install'
  return engine.auth?.loggedIn === false ? 'login' : null
}
