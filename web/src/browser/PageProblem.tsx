import { ExternalLink, GlobeLock, RotateCw, Unplug } from 'lucide-react'
import { addressHost } from '../code/panes'
import { Button } from '../kit'
import { isLocalAddress } from './address'

export interface ProblemTexts {
  headline: string
  text: string
  waiting?: string
}

// What the view says about a page that cannot be shown: the host (or the address when it has none),
// whether the address is local, and the state.
export function problemTexts(url: string, state: 'unreachable' | 'blocked'): ProblemTexts {
  const host = addressHost(url) || url
  const local = isLocalAddress(url)
  if (state === 'unreachable') {
    return local
      ? { headline: `Nothing is running on ${host}`, text: 'Start the server and this page loads by itself.', waiting: `Waiting for ${host}` }
      : { headline: `Can’t reach ${host}`, text: 'Check the address and your connection, then try again.' }
  }
  return {
    headline: `${host} can’t be shown in a pane`,
    text: local
      ? 'Your server sends a header that keeps the page out of frames. Leave it out in development to see the page here.'
      : 'This site doesn’t let other apps show it inside a frame. It still opens in your browser.',
  }
}

// The view of a page that cannot be shown: unreachable (waiting for a local server) or blocked
// from frames (with the header that blocks it).
export function PageProblem({
  url, state, detail, onRetry, onOpen,
}: {
  url: string
  state: 'unreachable' | 'blocked'
  detail?: string
  onRetry: () => void
  onOpen: () => void
}) {
  const t = problemTexts(url, state)
  const Icon = state === 'unreachable' ? Unplug : GlobeLock
  return (
    <div className="absolute inset-0 overflow-auto" data-page-problem={state}>
      <div className="mx-auto flex min-h-full max-w-[360px] flex-col items-center justify-center gap-3 p-6 text-center">
        <div className="grid size-9 place-items-center rounded-lg border border-line bg-raised text-muted">
          <Icon size={18} />
        </div>
        <div className="text-[14px] font-semibold text-text">{t.headline}</div>
        <div className="text-[12.5px] text-muted">{t.text}</div>
        {state === 'blocked' && detail && (
          <div className="w-full rounded-md border border-line bg-raised px-2 py-1.5 text-left font-mono text-[11px] break-all text-muted">
            {detail}
          </div>
        )}
        {t.waiting && (
          <div className="flex items-center gap-2 text-[12px] text-muted">
            <span className="size-1.5 rounded-full bg-warn [animation:pulse-dot_1.6s_step-end_infinite]" />
            {t.waiting}
          </div>
        )}
        <div className="flex gap-2">
          {state === 'unreachable' ? (
            <Button onClick={onRetry}>
              <RotateCw size={13} /> Try again
            </Button>
          ) : (
            <>
              <Button variant="ghost" onClick={onRetry}>
                Try again
              </Button>
              <Button onClick={onOpen}>
                <ExternalLink size={13} /> Open in browser
              </Button>
            </>
          )}
        </div>
      </div>
    </div>
  )
}
