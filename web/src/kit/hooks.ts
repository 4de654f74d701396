import { useEffect, useReducer, useRef, useState, type RefObject } from 'react'

// Draws the calling view again every `period` milliseconds while it is mounted, so its relative
// times stay current.
export function usePeriodicRefresh(period = 30_000): void {
  const [, redraw] = useReducer((n: number) => n + 1, 0)
  useEffect(() => {
    const timer = setInterval(redraw, period)
    return () => clearInterval(timer)
  }, [period])
}

// Sets the body's cursor during a pointer drag and marks the body `resizing`; null restores both.
export function setResizeCursor(cursor: string | null): void {
  const body = document.body
  body.style.cursor = cursor ?? ''
  body.classList.toggle('resizing', cursor !== null)
}

// The dismissal rule: while `active`, a mouse press outside every given element, or Escape,
// calls `onDismiss`. Presses are seen as they bubble to the document, so an element that stops a
// press from propagating is never counted as outside. Escape is seen on the document too; with
// `firstEscape` it is taken on the window in the capture phase and stopped there, so a terminal or
// editor holding the focus never sees it. A key of an ongoing text composition is left alone.
export function useDismiss(
  refs: RefObject<HTMLElement | null>[],
  onDismiss: () => void,
  active = true,
  { firstEscape = false }: { firstEscape?: boolean } = {},
): void {
  const latest = useRef(onDismiss)
  latest.current = onDismiss
  const refList = useRef(refs)
  refList.current = refs
  useEffect(() => {
    if (!active) return
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node | null
      if (target && refList.current.some((r) => r.current?.contains(target))) return
      latest.current()
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.isComposing) return
      if (firstEscape) {
        e.preventDefault()
        e.stopPropagation()
      }
      latest.current()
    }
    const keys: EventTarget = firstEscape ? window : document
    document.addEventListener('mousedown', onPress)
    keys.addEventListener('keydown', onKey as EventListener, firstEscape)
    return () => {
      document.removeEventListener('mousedown', onPress)
      keys.removeEventListener('keydown', onKey as EventListener, firstEscape)
    }
  }, [active, firstEscape])
}

// A request token drops answers that arrive after the inputs changed or the view went away.
// `next()` starts a request and returns its check, which stays true only while no later request
// started and the token was not cancelled. The request itself is not cancelled.
export interface RequestToken {
  next(): () => boolean
  cancel(): void
}

export function createRequestToken(): RequestToken {
  let current = 0
  return {
    next() {
      const id = ++current
      return () => id === current
    },
    cancel() {
      current++
    },
  }
}

// A request token owned by a view; cancelled when the view unmounts.
export function useRequestToken(): RequestToken {
  const token = useRef<RequestToken | null>(null)
  if (!token.current) token.current = createRequestToken()
  useEffect(() => {
    const t = token.current
    return () => t?.cancel()
  }, [])
  return token.current
}

// The window's inner width, kept current on resize.
export function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth)
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth)
    window.addEventListener('resize', onResize)
    return () => window.removeEventListener('resize', onResize)
  }, [])
  return width
}
