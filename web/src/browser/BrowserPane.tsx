import { useEffect, useRef, useState, type ReactNode } from 'react'
import { ArrowLeft, ArrowRight, ExternalLink, RotateCw } from 'lucide-react'
import { api } from '../api'
import { IconButton, cn } from '../kit'
import { toastError, useStore } from '../store'
import type { Pane, PageCheck } from '../types'
import { PageProblem } from './PageProblem'
import { isLocalAddress, isWebAddress, normaliseAddress, NOT_WEB_ADDRESS } from './address'

// How long an unreachable local address waits before it is checked again.
export const RECHECK_MS = 2000

export const FRAME_SANDBOX = 'allow-scripts allow-same-origin allow-forms allow-popups allow-modals allow-downloads'

type Shown = { state: 'checking'; detail?: undefined } | PageCheck

const CHECKING: Shown = { state: 'checking' }

function openInBrowser(url: string | undefined) {
  if (url) api.openExternal(url).catch(toastError)
}

// The page check of one load: asks the server whether the url can be shown, again every
// RECHECK_MS while a local address is unreachable. The answer is kept with its load key; a failed
// check counts as "ok". A new load key, or the view going away, ends the loop and drops late
// answers.
function usePageCheck(url: string | undefined, loadKey: string): Shown {
  const [last, setLast] = useState<{ key: string; check: PageCheck } | null>(null)
  useEffect(() => {
    if (!url) return
    let live = true
    let timer: ReturnType<typeof setTimeout> | undefined
    const run = () => {
      api.checkPage(url).then(
        (check) => answer(check),
        () => answer({ state: 'ok' }),
      )
    }
    const answer = (check: PageCheck) => {
      if (!live) return
      setLast({ key: loadKey, check })
      if (check.state === 'unreachable' && isLocalAddress(url)) timer = setTimeout(run, RECHECK_MS)
    }
    run()
    return () => {
      live = false
      clearTimeout(timer)
    }
  }, [url, loadKey])
  return last && last.key === loadKey ? last.check : CHECKING
}

// A browser pane: a toolbar with history, reload, the address field and "open in the default
// browser", over the page in a sandboxed frame, or the view of a page that cannot be shown.
export function BrowserPane({ pane }: { pane: Pane }) {
  const url = pane.url || undefined
  const [text, setText] = useState(url ?? '')
  const [seenUrl, setSeenUrl] = useState(url)
  const [reloads, setReloads] = useState(0)
  const frame = useRef<HTMLIFrameElement>(null)
  if (seenUrl !== url) {
    setSeenUrl(url)
    setText(url ?? '')
  }
  const showable = url !== undefined && isWebAddress(url)
  const loadKey = `${reloads} ${url ?? ''}`
  const shown = usePageCheck(showable ? url : undefined, loadKey)
  const reload = () => setReloads((n) => n + 1)

  const enter = () => {
    const address = normaliseAddress(text)
    if (address === null) return
    if (!isWebAddress(address)) {
      useStore.getState().toast(NOT_WEB_ADDRESS, 'error')
      return
    }
    if (address === url) reload()
    else useStore.getState().setPaneUrl(pane.id, address).catch(toastError)
  }

  const history = (step: -1 | 1) => {
    try {
      frame.current?.contentWindow?.history.go(step)
    } catch {
      // Another origin's history is out of reach.
    }
  }

  let content: ReactNode
  if (!showable) {
    content = <div className="grid h-full place-items-center text-[13px] text-faint">Type an address above.</div>
  } else if (shown.state === 'unreachable' || shown.state === 'blocked') {
    content = <PageProblem url={url} state={shown.state} detail={shown.detail} onRetry={reload} onOpen={() => openInBrowser(url)} />
  } else {
    content = (
      <iframe
        key={reloads}
        ref={frame}
        src={url}
        title={pane.label}
        sandbox={FRAME_SANDBOX}
        className={cn('h-full w-full border-0 bg-white', shown.state === 'checking' && 'invisible')}
      />
    )
  }

  return (
    <div className="flex h-full w-full flex-col">
      <div className="flex h-9 shrink-0 items-center gap-1 border-b border-line px-1.5">
        <IconButton label="Back" className="size-6" onClick={() => history(-1)}>
          <ArrowLeft size={14} />
        </IconButton>
        <IconButton label="Forward" className="size-6" onClick={() => history(1)}>
          <ArrowRight size={14} />
        </IconButton>
        <IconButton label="Reload" className="size-6" onClick={reload}>
          <RotateCw size={13} className={cn(showable && shown.state === 'checking' && 'animate-spin')} />
        </IconButton>
        <input
          value={text}
          aria-label="Address"
          spellCheck={false}
          onChange={(e) => setText(e.target.value)}
          onFocus={(e) => e.target.select()}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
              e.preventDefault()
              enter()
            }
          }}
          className="h-6 min-w-0 flex-1 rounded-md border border-line bg-raised px-2 font-mono text-[11.5px] text-text outline-none focus:border-accent/60"
        />
        <IconButton label="Open in default browser" className="size-6" onClick={() => openInBrowser(url)}>
          <ExternalLink size={13} />
        </IconButton>
      </div>
      <div className="relative min-h-0 flex-1">{content}</div>
    </div>
  )
}
