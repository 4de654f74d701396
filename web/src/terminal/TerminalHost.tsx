import { useEffect, useLayoutEffect, useRef } from 'react'
import { useStore } from '../store'
import { applyTheme, fitNow, leaveSession, showSession, type HostInputs, type TerminalInstance } from './cache'

// Smallest box, in pixels each way, that a terminal is fitted to; smaller boxes (panes hidden by
// zoom) keep the last size.
const MIN_FIT_PX = 20

// Whether the focus is in a text field outside every terminal. A terminal that appears while its
// code or session is still loading must not take the keys of a field the user already types in
// (a tab being renamed, a dialog's input); a later, deliberate focus of the pane still moves it.
function typingOutsideTerminals(active: Element | null): boolean {
  if (!(active instanceof HTMLElement) || active.closest('.terminal-host')) return false
  return active.isContentEditable || active.matches('input, textarea, select')
}

// Shows one terminal session: the cached instance of its session key, or a new one. The host keeps
// it fitted to its box (at most one fit per animation frame), recoloured on theme changes, at the
// preferred font size and focused while `focused`.
export function TerminalHost(props: HostInputs) {
  const host = useRef<HTMLDivElement>(null)
  // The inputs of the session shown now: a new reference per session, so an instance that was
  // left keeps the inputs (and keep test) of its own session.
  const inputs = useRef<{ current: HostInputs }>({ current: props })
  const instance = useRef<TerminalInstance | null>(null)
  const scheduleFit = useRef<() => void>(() => {})
  const theme = useStore((s) => s.theme)
  const fontSize = useStore((s) => s.terminalFontSize)

  useLayoutEffect(() => {
    const el = host.current!
    const own = { current: props }
    inputs.current = own
    const inst = showSession(own, el)
    instance.current = inst
    let frame = 0
    const schedule = () => {
      cancelAnimationFrame(frame)
      frame = requestAnimationFrame(() => {
        frame = 0
        if (!el.isConnected) return
        const box = el.getBoundingClientRect()
        if (box.width >= MIN_FIT_PX && box.height >= MIN_FIT_PX) fitNow(inst)
      })
    }
    scheduleFit.current = schedule
    schedule()
    const observer = new ResizeObserver(schedule)
    observer.observe(el)
    const themeFrame = requestAnimationFrame(() => applyTheme(inst))
    const size = useStore.getState().terminalFontSize
    if (inst.fontSize !== size) {
      inst.fontSize = size
      inst.terminal.options.fontSize = size
      schedule()
    }
    if (props.focused && !typingOutsideTerminals(document.activeElement)) inst.terminal.focus()
    return () => {
      cancelAnimationFrame(frame)
      cancelAnimationFrame(themeFrame)
      observer.disconnect()
      scheduleFit.current = () => {}
      instance.current = null
      leaveSession(inst, own)
    }
  }, [props.sessionKey, props.registryKey])

  // After the session effect, so a left session's inputs are never replaced by a newer session's.
  useLayoutEffect(() => {
    inputs.current.current = props
  })

  // The new data-theme attribute is in place by the next frame.
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      if (instance.current) applyTheme(instance.current)
    })
    return () => cancelAnimationFrame(frame)
  }, [theme])

  useEffect(() => {
    const inst = instance.current
    if (!inst || inst.fontSize === fontSize) return
    inst.fontSize = fontSize
    inst.terminal.options.fontSize = fontSize
    scheduleFit.current()
  }, [fontSize])

  // Runs once after the first show too (the box may only be focusable by then), with the same care
  // for a field being typed in; later runs are deliberate moves of the focus.
  const shown = useRef(false)
  useEffect(() => {
    const first = !shown.current
    shown.current = true
    if (!props.focused || (first && typingOutsideTerminals(document.activeElement))) return
    instance.current?.terminal.focus()
  }, [props.focused, props.focusTick])

  return <div ref={host} className="terminal-host relative h-full w-full overflow-hidden" />
}
