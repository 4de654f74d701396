import { useCallback, useRef, useState } from 'react'
import { setResizeCursor } from '../kit'
import { useStore } from '../store'
import { computeDrop, type Drop, type Pair } from './derive'

// How far the pointer moves vertically before a press on a pane row becomes a drag.
export const DRAG_START_PX = 5

export interface PaneDragState {
  paneId: string
  tabId: string
  drop: Drop | null
}

// The slot at pointer height `y`: how many of the rows, the dragged one left out, have their
// vertical middle above it.
export function slotAt(middles: readonly number[], y: number): number {
  return middles.filter((m) => m < y).length
}

// The pointer handling of one pane list. `start` is called on a press of a row; `consumeClick`
// answers whether the click that followed ended a drag (and must not focus the pane).
export function usePaneDrag(list: React.RefObject<HTMLElement | null>, pairs: readonly Pair[], tabOrder: readonly string[]) {
  const [drag, setDrag] = useState<PaneDragState | null>(null)
  const swallowClick = useRef(false)
  const latest = useRef({ pairs, tabOrder })
  latest.current = { pairs, tabOrder }

  const start = useCallback(
    (e: React.PointerEvent, paneId: string) => {
      swallowClick.current = false
      if (e.button !== 0) return
      const { pairs: atStart, tabOrder: tabsAtStart } = latest.current
      const tabId = atStart.find((p) => p.paneId === paneId)?.tabId
      if (tabId === undefined) return
      const startY = e.clientY
      let started = false
      let drop: Drop | null = null
      const end = () => {
        window.removeEventListener('pointermove', onMove)
        window.removeEventListener('pointerup', onUp)
        window.removeEventListener('pointercancel', onCancel)
        window.removeEventListener('keydown', onKey, true)
        if (started) {
          setResizeCursor(null)
          swallowClick.current = true
        }
        setDrag(null)
      }
      const onMove = (m: PointerEvent) => {
        if (!started) {
          if (Math.abs(m.clientY - startY) < DRAG_START_PX) return
          started = true
          setResizeCursor('grabbing')
        }
        const rows = [...(list.current?.querySelectorAll<HTMLElement>('[data-pane-row]') ?? [])].filter((r) => r.dataset.paneRow !== paneId)
        const middles = rows.map((r) => {
          const rect = r.getBoundingClientRect()
          return rect.top + rect.height / 2
        })
        drop = computeDrop(atStart, tabsAtStart, paneId, slotAt(middles, m.clientY))
        setDrag({ paneId, tabId, drop })
      }
      const onUp = () => {
        const committed = started ? drop : null
        end()
        if (!committed) return
        const s = useStore.getState()
        if (committed.kind === 'seat') s.reorderPanes(committed.tabId, committed.order)
        else s.moveTab(committed.tabId, committed.position)
      }
      const onCancel = () => end()
      const onKey = (k: KeyboardEvent) => {
        if (k.key !== 'Escape') return
        k.preventDefault()
        k.stopPropagation()
        end()
      }
      window.addEventListener('pointermove', onMove)
      window.addEventListener('pointerup', onUp)
      window.addEventListener('pointercancel', onCancel)
      window.addEventListener('keydown', onKey, true)
    },
    [list],
  )

  const consumeClick = useCallback(() => {
    const swallowed = swallowClick.current
    swallowClick.current = false
    return swallowed
  }, [])

  return { drag, start, consumeClick }
}
