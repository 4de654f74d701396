import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from 'react'
import { createPortal } from 'react-dom'

// The page's tooltips: the `title` of the element under the pointer, drawn by the page instead of
// the browser. A browser tooltip outlives its element and draws over dialogs; this one goes as
// soon as its element leaves the page, is hidden, or a dialog opens outside it.
//
// While the pointer is over an element with a `title`, the text moves to `data-tip` (so the
// browser shows none of its own) and comes back when the pointer leaves.

const SHOW_AFTER_MS = 500
const GAP_PX = 6
const EDGE_PX = 4

const DIALOGS = '[role="dialog"], [role="alertdialog"]'

// Whether a dialog is open that does not hold `el`.
function coveredByDialog(el: Element): boolean {
  return [...document.querySelectorAll(DIALOGS)].some((d) => !d.contains(el))
}

// Where the tooltip goes in the viewport: centred under its element, above it when there is no
// room below, kept inside the window.
export function tooltipPosition(
  anchor: Pick<DOMRect, 'left' | 'right' | 'top' | 'bottom'>,
  tip: { width: number; height: number },
  viewport: { width: number; height: number },
): { left: number; top: number } {
  const centre = (anchor.left + anchor.right) / 2
  const left = Math.min(Math.max(EDGE_PX, centre - tip.width / 2), Math.max(EDGE_PX, viewport.width - tip.width - EDGE_PX))
  const below = anchor.bottom + GAP_PX
  const top = below + tip.height > viewport.height - EDGE_PX ? Math.max(EDGE_PX, anchor.top - GAP_PX - tip.height) : below
  return { left, top }
}

export function Tooltips() {
  const [shown, setShown] = useState<{ anchor: Element; text: string } | null>(null)
  const [style, setStyle] = useState<CSSProperties>({ visibility: 'hidden' })
  const tip = useRef<HTMLDivElement>(null)

  useEffect(() => {
    let current: Element | null = null
    let timer: ReturnType<typeof setTimeout> | undefined
    let observer: MutationObserver | undefined

    const hide = () => {
      clearTimeout(timer)
      setShown(null)
      setStyle({ visibility: 'hidden' })
    }
    // Ends the hover of the current element, giving its title back while it is still there.
    const release = () => {
      hide()
      observer?.disconnect()
      if (current?.isConnected && current.hasAttribute('data-tip') && !current.hasAttribute('title')) {
        current.setAttribute('title', current.getAttribute('data-tip') ?? '')
      }
      current?.removeAttribute('data-tip')
      current = null
    }
    const gone = (el: Element) => !el.isConnected || el.getClientRects().length === 0 || coveredByDialog(el)
    const check = () => {
      if (current && gone(current)) hide()
    }
    const onOver = (e: PointerEvent) => {
      const target = e.target instanceof Element ? e.target : null
      const el = target?.closest('[title], [data-tip]') ?? null
      if (el === current) {
        // A title set again while the pointer rests on the element moves out of the browser's reach too.
        if (el?.hasAttribute('title')) {
          el.setAttribute('data-tip', el.getAttribute('title') ?? '')
          el.removeAttribute('title')
        }
        return
      }
      release()
      if (!el) return
      const text = el.getAttribute('title') ?? el.getAttribute('data-tip') ?? ''
      el.setAttribute('data-tip', text)
      el.removeAttribute('title')
      current = el
      if (text.trim() === '') return
      observer = new MutationObserver(check)
      observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'style', 'hidden', 'aria-hidden'] })
      timer = setTimeout(() => {
        if (current === el && !gone(el)) setShown({ anchor: el, text: el.getAttribute('data-tip') ?? text })
      }, SHOW_AFTER_MS)
    }
    const onOut = (e: PointerEvent) => {
      const to = e.relatedTarget instanceof Node ? e.relatedTarget : null
      if (current && (!to || !current.contains(to))) release()
    }
    document.addEventListener('pointerover', onOver)
    document.addEventListener('pointerout', onOut)
    // A press, a key or a scroll ends the showing; the element keeps its title out of the
    // browser's reach until the pointer leaves it.
    window.addEventListener('pointerdown', hide, true)
    window.addEventListener('keydown', hide, true)
    window.addEventListener('wheel', hide, true)
    window.addEventListener('scroll', hide, true)
    window.addEventListener('blur', release)
    return () => {
      release()
      document.removeEventListener('pointerover', onOver)
      document.removeEventListener('pointerout', onOut)
      window.removeEventListener('pointerdown', hide, true)
      window.removeEventListener('keydown', hide, true)
      window.removeEventListener('wheel', hide, true)
      window.removeEventListener('scroll', hide, true)
      window.removeEventListener('blur', release)
    }
  }, [])

  useLayoutEffect(() => {
    if (!shown || !tip.current) return
    const size = tip.current.getBoundingClientRect()
    const place = tooltipPosition(shown.anchor.getBoundingClientRect(), size, { width: window.innerWidth, height: window.innerHeight })
    setStyle({ left: place.left, top: place.top, visibility: 'visible' })
  }, [shown])

  if (!shown) return null
  return createPortal(
    <div
      ref={tip}
      role="tooltip"
      style={{ position: 'fixed', left: 0, top: 0, visibility: 'hidden', ...style }}
      className="pointer-events-none z-[200] max-w-[320px] rounded-md border border-line bg-raised px-2 py-1 text-[11.5px] leading-4 whitespace-pre-line text-text shadow-lg shadow-black/30"
    >
      {shown.text}
    </div>,
    document.body,
  )
}
