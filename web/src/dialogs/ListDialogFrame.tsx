import { useState, type KeyboardEvent, type ReactNode } from 'react'
import { Search } from 'lucide-react'
import { KeyCap, WindowedRows } from '../kit'
import { ModalFrame } from './ModalFrame'

// The list dialog frame: a search field over a list of rows with one active row, and a footer of
// key hints. Only the rows on screen are drawn, however many there are; the active row is brought
// into view whenever it changes. Rows mark themselves with `data-row-index` (see `rowProps`).
export function ListDialogFrame<T>({
  label, onClose, query, onQuery, placeholder, rows, keyOf, estimate, renderRow, empty, active, onActive, onEnter, enterLabel, accessory, footer,
}: {
  label: string
  onClose: () => void
  query: string
  onQuery: (query: string) => void
  placeholder: string
  rows: readonly T[]
  keyOf: (row: T) => string
  // A row's height before it is drawn (see `WindowedRows`).
  estimate: number | ((row: T, index: number) => number) | Float64Array
  renderRow: (row: T, index: number) => ReactNode
  // What the list shows while there is no row.
  empty: ReactNode
  active: number
  onActive: (index: number) => void
  onEnter: () => void
  enterLabel: string
  accessory?: ReactNode
  footer?: ReactNode
}) {
  const [list, setList] = useState<HTMLDivElement | null>(null)
  const count = rows.length

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault()
      if (count === 0) return
      onActive(e.key === 'ArrowDown' ? (active + 1) % count : (active - 1 + count) % count)
    } else if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
      if (count === 0) return
      onEnter()
      e.preventDefault()
    }
  }

  return (
    <ModalFrame
      label={label}
      onClose={onClose}
      overlayClassName="fixed inset-0 z-40 bg-black/45 px-4 pt-[14vh] backdrop-blur-md"
      className="pop-in mx-auto flex max-h-[min(560px,76vh)] w-[600px] max-w-full flex-col overflow-hidden rounded-2xl border border-line bg-panel shadow-2xl shadow-black/60"
    >
      <div className="flex shrink-0 items-center gap-2 border-b border-line px-4">
        <Search size={16} className="shrink-0 text-muted" aria-hidden="true" />
        <input
          autoFocus
          value={query}
          onChange={(e) => onQuery(e.target.value)}
          onKeyDown={onKeyDown}
          placeholder={placeholder}
          aria-label={placeholder}
          className="h-12 min-w-0 flex-1 bg-transparent text-[14px] text-text outline-none placeholder:text-faint"
        />
        {accessory}
      </div>
      <div ref={setList} role="listbox" aria-label={label} className="min-h-0 flex-1 overflow-y-auto px-2 py-1.5">
        {count === 0 ? (
          empty
        ) : (
          <WindowedRows items={rows} keyOf={keyOf} estimate={estimate} gap={0} scroller={list} reveal={active}>
            {renderRow}
          </WindowedRows>
        )}
      </div>
      <div className="flex h-9 shrink-0 items-center gap-3 border-t border-line px-4 text-[11.5px] text-faint">
        <span className="inline-flex items-center gap-1">
          <KeyCap>↑</KeyCap>
          <KeyCap>↓</KeyCap>
          navigate
        </span>
        <span className="inline-flex items-center gap-1">
          <KeyCap>↵</KeyCap>
          {enterLabel}
        </span>
        <span className="inline-flex items-center gap-1">
          <KeyCap>esc</KeyCap>
          close
        </span>
        {footer !== undefined && <span className="ml-auto inline-flex items-center gap-2">{footer}</span>}
      </div>
    </ModalFrame>
  )
}

// A group heading's height: 8 px above, 4 px below and its line of 16 px, set so that the rows'
// estimates are their heights in every engine.
export const LIST_HEADING_PX = 28

// A small label above the first row of a group.
export function ListGroupHeading({ children }: { children: ReactNode }) {
  return <div className="px-2 pt-2 pb-1 text-[11px] leading-4 font-medium text-faint">{children}</div>
}

// The attributes of row `index`: its marker, its selection state, and the pointer rules (hover makes
// it active, a click runs it).
export function rowProps(index: number, active: number, onActive: (index: number) => void, onRun: () => void) {
  return {
    'data-row-index': index,
    role: 'option',
    'aria-selected': index === active,
    onMouseMove: () => {
      if (index !== active) onActive(index)
    },
    onClick: onRun,
  } as const
}
