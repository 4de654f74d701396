import { useEffect, useRef, type RefObject } from 'react'

// The dismissal rule of a dialog, from mount to unmount: a mouse press outside the panel closes it,
// and so does Escape wherever the focus is. Escape is taken on the window in the capture phase and
// stopped there, so a terminal or editor holding the focus never sees it; a key of an ongoing text
// composition is left alone.
export function useDialogDismissal(panel: RefObject<HTMLElement | null>, close: () => void, active = true): void {
  const latest = useRef(close)
  latest.current = close
  useEffect(() => {
    if (!active) return
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node | null
      if (target && panel.current?.contains(target)) return
      latest.current()
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.isComposing) return
      e.preventDefault()
      e.stopPropagation()
      latest.current()
    }
    document.addEventListener('mousedown', onPress)
    window.addEventListener('keydown', onKey, true)
    return () => {
      document.removeEventListener('mousedown', onPress)
      window.removeEventListener('keydown', onKey, true)
    }
  }, [active, panel])
}
