import { useEffect, useRef, useState } from 'react'
import { RotateCw, SquareTerminal } from 'lucide-react'
import { useShallow } from 'zustand/react/shallow'
import { Button, EngineIcon, KeyCap, cn } from '../kit'
import { useStore } from '../store'
import type { Pane } from '../types'
import { hasOwnTitle } from './panes'

// What a shell or agent pane that is not alive says about itself.

type DeadFacts = Pick<Pane, 'kind' | 'alive' | 'exitCode' | 'resumeId'>

const hasExitCode = (p: DeadFacts) => p.exitCode !== undefined && p.exitCode !== null

// An agent that a restart picks up where it left off.
export const resumable = (p: DeadFacts) => p.kind === 'agent' && !!p.resumeId

// An agent that ended well and can be resumed is shown whole-body, without a terminal.
export const centred = (p: DeadFacts) => !p.alive && resumable(p) && (!hasExitCode(p) || p.exitCode === 0)

export function deadHeadline(p: DeadFacts): string {
  if (hasExitCode(p) && p.exitCode !== 0) return `Exited with code ${p.exitCode}`
  return p.exitCode === 0 ? 'Session ended' : 'Session paused'
}

export function deadHint(p: DeadFacts): string {
  if (resumable(p)) return 'Pick up the conversation where it left off.'
  return p.kind === 'agent' ? 'Restart to open a new session in this pane.' : 'Restart to open a new shell here.'
}

// The group button's text for the dead terminal panes of a tab, or null below two of them.
export function groupRestartText(siblings: readonly DeadFacts[]): string | null {
  if (siblings.length < 2) return null
  return `${siblings.every(resumable) ? 'Resume' : 'Restart'} all ${siblings.length}`
}

// Runs restarts one after another; a request made while one runs is ignored.
function useRestarter() {
  const running = useRef(false)
  const [busy, setBusy] = useState(false)
  const restart = async (ids: string[]) => {
    if (running.current) return
    running.current = true
    setBusy(true)
    try {
      for (const id of ids) await useStore.getState().restartPane(id)
    } finally {
      running.current = false
      setBusy(false)
    }
  }
  return { busy, restart }
}

// Whether a key press belongs to the dead pane: a plain Enter aimed at nothing in particular, at
// the pane's frame, or at its terminal.
function isPaneEnter(e: KeyboardEvent, frame: Element | null): boolean {
  if (e.key !== 'Enter' || e.isComposing || e.metaKey || e.ctrlKey || e.altKey || e.shiftKey) return false
  const target = e.target as Node | null
  if (!target || target === document.body || target === frame) return true
  return !!frame && [...frame.querySelectorAll('.terminal-host')].some((host) => host.contains(target))
}

// Over the body of a shell or agent pane that is not alive: a banner at the bottom over the
// terminal's last screen, or, for a finished agent that can be resumed, a cover over the body.
// Enter restarts the pane while it is focused.
export function DeadPaneView({ pane }: { pane: Pane }) {
  const siblings = useStore(
    useShallow((s) => s.panes.filter((p) => p.tabId === pane.tabId && p.kind !== 'browser' && !p.alive)),
  )
  const focused = useStore((s) => s.focusedPaneId === pane.id)
  const engineName = useStore((s) => s.engines.find((e) => e.id === pane.engine)?.name)
  const root = useRef<HTMLDivElement>(null)
  const { busy, restart } = useRestarter()
  const restartThis = useRef(() => restart([pane.id]))
  restartThis.current = () => restart([pane.id])

  useEffect(() => {
    if (!focused) return
    const onKey = (e: KeyboardEvent) => {
      if (!isPaneEnter(e, root.current?.closest('[data-pane-id]') ?? null)) return
      e.preventDefault()
      e.stopPropagation()
      void restartThis.current()
    }
    window.addEventListener('keydown', onKey, true)
    return () => window.removeEventListener('keydown', onKey, true)
  }, [focused])

  const failed = hasExitCode(pane) && pane.exitCode !== 0
  const word = resumable(pane) ? 'Resume' : 'Restart'
  const group = groupRestartText(siblings)
  // The buttons keep their own width; in a narrow card they wrap, each whole, onto lines of their own.
  // In a pane narrower than 150 px (the pane frame is the size container) only this pane's button
  // is left, without its key hint; narrower than 116 px its word is kept for assistive technology
  // only.
  const buttons = (justify: 'justify-end' | 'justify-center') => (
    <div className={cn('flex max-w-full shrink-0 flex-wrap items-center gap-2', justify)}>
      {group && (
        <Button
          variant="ghost"
          className="whitespace-nowrap @max-[150px]:hidden"
          disabled={busy}
          onClick={() => void restart(siblings.map((p) => p.id))}
        >
          {group}
        </Button>
      )}
      <Button className="whitespace-nowrap @max-[150px]:px-2" disabled={busy} onClick={() => void restartThis.current()}>
        <RotateCw size={13} className={cn('shrink-0', busy && 'animate-spin')} aria-hidden="true" />
        <span className="@max-[116px]:sr-only">{word}</span>
        <KeyCap className="@max-[150px]:hidden">↵</KeyCap>
      </Button>
    </div>
  )
  const tile =
    pane.kind === 'agent' && pane.engine ? (
      <EngineIcon engine={pane.engine} size={16} boxed />
    ) : (
      <span className="inline-flex size-8 shrink-0 items-center justify-center rounded-lg border border-line bg-raised text-muted">
        <SquareTerminal size={16} aria-hidden="true" />
      </span>
    )

  if (centred(pane)) {
    return (
      <div
        ref={root}
        data-dead-pane="centred"
        className="absolute inset-0 z-10 grid place-items-center overflow-auto bg-panel p-6 @max-[150px]:p-1.5"
      >
        <div data-dead-card="" className="flex w-full max-w-[380px] flex-col items-center gap-3 text-center">
          {tile}
          <div className="text-[14px] font-medium @max-[150px]:hidden">
            {hasOwnTitle(pane) ? pane.title : pane.label}
          </div>
          <div className="text-[12px] text-muted @max-[150px]:hidden">
            {deadHeadline(pane)}
            {engineName !== undefined && ` · ${engineName}`}
          </div>
          {buttons('justify-center')}
        </div>
      </div>
    )
  }
  return (
    <div
      ref={root}
      data-dead-pane="banner"
      className="absolute inset-x-0 bottom-0 z-10 flex justify-center bg-linear-to-t from-panel from-40% to-transparent px-4 pt-10 pb-4 @max-[150px]:px-1.5"
    >
      {/* The icon and the text take at least 180 px of a line before the buttons join them; when
          both do not fit, the buttons go below and the text wraps by lines beside the icon. In a
          pane narrower than 150 px the card holds the icon over the button, without the text. */}
      <div
        data-dead-card=""
        className="flex w-full max-w-[540px] flex-wrap items-center justify-end gap-x-3 gap-y-2 rounded-xl border border-line bg-raised px-3 py-2.5 shadow-xl shadow-black/20 @max-[150px]:flex-col @max-[150px]:px-1.5"
      >
        <div className="flex min-w-0 flex-[1_1_180px] items-center gap-3 @max-[150px]:flex-none">
          {tile}
          <div className="min-w-0 flex-1 @max-[150px]:hidden" data-dead-text="">
            <div className={cn('text-[13px] font-medium', failed && 'text-bad')}>{deadHeadline(pane)}</div>
            <div className="text-[12px] text-muted">{deadHint(pane)}</div>
          </div>
        </div>
        {buttons('justify-end')}
      </div>
    </div>
  )
}
