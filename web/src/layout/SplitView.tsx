import { Fragment, useEffect, useRef, type ReactNode } from 'react'
import { setResizeCursor } from '../kit'
import { useStore } from '../store'
import type { Layout, Pane } from '../types'
import { dividerSizes, evenSizes, holdsPane } from './ops'

// Divider thickness in pixels.
export const DIVIDER_PX = 8

export type RenderPane = (pane: Pane) => ReactNode

// A pane node: the pane's view, or a dashed placeholder while the store holds no such pane.
function PaneLeaf({ paneId, renderPane }: { paneId: string; renderPane?: RenderPane }) {
  const pane = useStore((s) => s.panes.find((p) => p.id === paneId))
  if (!pane) return <div className="h-full w-full rounded-xl border border-dashed border-line" data-placeholder-pane={paneId} />
  if (renderPane) return <>{renderPane(pane)}</>
  return <div className="h-full w-full" data-pane-id={pane.id} />
}

function Divider({
  tabId, path, index, direction, sizes, container,
}: {
  tabId: string
  path: number[]
  index: number
  direction: 'row' | 'column'
  sizes: number[]
  container: React.RefObject<HTMLDivElement | null>
}) {
  const row = direction === 'row'

  // Ends a drag under way; a divider that goes away mid-drag ends its drag with it.
  const ending = useRef<(() => void) | null>(null)
  useEffect(() => () => ending.current?.(), [])

  // The drag holds the pointer from press to release. A cancelled drag (pointercancel, or the
  // capture lost without a release) puts the sizes back as they were before the press and saves
  // nothing.
  const onPointerDown = (e: React.PointerEvent<HTMLDivElement>) => {
    e.preventDefault()
    ending.current?.()
    const box = container.current?.getBoundingClientRect()
    if (!box) return
    const divider = e.currentTarget
    const pointerId = e.pointerId
    const length = row ? box.width : box.height
    const p0 = row ? e.clientX : e.clientY
    const start = sizes.slice()
    const resize = (ev: PointerEvent, commit: boolean) => {
      const d = ((row ? ev.clientX : ev.clientY) - p0) / length
      useStore.getState().resizeSplit(tabId, path, dividerSizes(start, index, d), commit)
    }
    const end = () => {
      ending.current = null
      setResizeCursor(null)
      window.removeEventListener('pointermove', move)
      window.removeEventListener('pointerup', up)
      window.removeEventListener('pointercancel', cancel)
      divider.removeEventListener('lostpointercapture', cancel)
      if (divider.hasPointerCapture?.(pointerId)) divider.releasePointerCapture(pointerId)
    }
    const move = (ev: PointerEvent) => resize(ev, false)
    const up = (ev: PointerEvent) => {
      end()
      resize(ev, true)
    }
    const cancel = () => {
      end()
      useStore.getState().resizeSplit(tabId, path, start, false)
    }
    setResizeCursor(row ? 'col-resize' : 'row-resize')
    ending.current = end
    try {
      divider.setPointerCapture(pointerId)
    } catch {
      // A pointer that is no longer active cannot be captured; the window listeners still end the drag.
    }
    window.addEventListener('pointermove', move)
    window.addEventListener('pointerup', up)
    window.addEventListener('pointercancel', cancel)
    divider.addEventListener('lostpointercapture', cancel)
  }

  return (
    <div
      role="separator"
      aria-orientation={row ? 'vertical' : 'horizontal'}
      title="Drag to resize, double click to even out"
      onPointerDown={onPointerDown}
      onDoubleClick={() => useStore.getState().resizeSplit(tabId, path, evenSizes(sizes.length), true)}
      className={`group relative shrink-0 ${row ? 'w-2 cursor-col-resize' : 'h-2 cursor-row-resize'}`}
    >
      <div
        className={`absolute hidden bg-accent/60 group-hover:block ${row ? 'inset-y-6 left-[3px] w-0.5' : 'inset-x-6 top-[3px] h-0.5'}`}
      />
    </div>
  )
}

// Draws a tab's layout tree: nested rows and columns with dividers that resize them, and the
// zoomed pane filling its tab. Pane children are keyed by pane id and split children by "s" and
// their index, so a pane moved among its siblings keeps its view.
export function SplitView({ tabId, node, path = [], renderPane }: { tabId: string; node: Layout; path?: number[]; renderPane?: RenderPane }) {
  const zoomed = useStore((s) => s.zoomedPaneId)
  const container = useRef<HTMLDivElement>(null)
  if (node.type === 'pane') return <PaneLeaf paneId={node.paneId} renderPane={renderPane} />
  const zoomIndex = zoomed ? node.children.findIndex((c) => holdsPane(c, zoomed)) : -1
  const row = node.direction === 'row'
  return (
    <div ref={container} className={`flex h-full w-full min-h-0 min-w-0 ${row ? 'flex-row' : 'flex-col'}`}>
      {node.children.map((child, i) => {
        const key = child.type === 'pane' ? child.paneId : `s${i}`
        const hidden = zoomIndex >= 0 && i !== zoomIndex
        const grow = zoomIndex >= 0 ? 1 : (node.sizes[i] ?? 1)
        return (
          <Fragment key={key}>
            <div className="min-h-0 min-w-0" style={{ flex: `${grow} 1 0px`, display: hidden ? 'none' : undefined }}>
              <SplitView tabId={tabId} node={child} path={[...path, i]} renderPane={renderPane} />
            </div>
            {zoomIndex < 0 && i < node.children.length - 1 && (
              <Divider tabId={tabId} path={path} index={i} direction={node.direction} sizes={node.sizes} container={container} />
            )}
          </Fragment>
        )
      })}
    </div>
  )
}
