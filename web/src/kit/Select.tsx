import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react'
import { ChevronsUpDown } from 'lucide-react'
import { cn } from './cn'
import { MenuItem, inputClass } from './controls'
import { useDismiss } from './hooks'

export interface SelectOption<T extends string> {
  value: T
  label: ReactNode
  icon?: ReactNode
  hint?: ReactNode
  disabled?: boolean
}

const OPTION_PX = 32
const LIST_PAD_PX = 12
const MAX_NEED_PX = 280
const MAX_LIST_PX = 288
const GAP_PX = 4
const MIN_WIDTH_PX = 180

// Where the list goes in window coordinates: below the button when the room below it is greater
// than the smaller of 280 px and 32 px per option plus 12 px, else above; as wide as the button
// and at least 180 px.
export function selectPlacement(
  rect: Pick<DOMRect, 'left' | 'top' | 'bottom' | 'width'>,
  options: number,
  viewportHeight: number,
): CSSProperties {
  const need = Math.min(MAX_NEED_PX, options * OPTION_PX + LIST_PAD_PX)
  const below = viewportHeight - rect.bottom > need
  return {
    position: 'fixed',
    left: rect.left,
    width: Math.max(rect.width, MIN_WIDTH_PX),
    maxHeight: MAX_LIST_PX,
    ...(below ? { top: rect.bottom + GAP_PX } : { bottom: viewportHeight - rect.top + GAP_PX }),
  }
}

// A select box. Its list renders inside the box's own element (so a dialog around it counts a press
// in the list as inside) and is placed in window coordinates.
export function Select<T extends string>({
  value, options, onChange, className, placeholder = 'Choose…',
}: {
  value: T | undefined
  options: SelectOption<T>[]
  onChange: (value: T) => void
  className?: string
  placeholder?: string
}) {
  const [place, setPlace] = useState<CSSProperties | null>(null)
  const root = useRef<HTMLDivElement>(null)
  const close = () => setPlace(null)
  useDismiss([root], close, place !== null)

  useEffect(() => {
    if (!place) return
    const onScroll = (e: Event) => {
      if (!root.current?.contains(e.target as Node)) close()
    }
    window.addEventListener('resize', close)
    window.addEventListener('scroll', onScroll, true)
    return () => {
      window.removeEventListener('resize', close)
      window.removeEventListener('scroll', onScroll, true)
    }
  }, [place])

  const chosen = options.find((o) => o.value === value)
  return (
    <div ref={root} className={cn('relative', className)}>
      <button
        type="button"
        aria-haspopup="listbox"
        aria-expanded={place !== null}
        className={cn(inputClass, 'flex items-center gap-2 text-left hover:border-line-strong focus:border-accent/60')}
        onMouseDown={(e) => e.stopPropagation()}
        onClick={(e) => {
          if (place) return close()
          setPlace(selectPlacement(e.currentTarget.getBoundingClientRect(), options.length, window.innerHeight))
        }}
      >
        {chosen ? (
          <>
            {chosen.icon}
            <span className="min-w-0 flex-1 truncate">{chosen.label}</span>
          </>
        ) : (
          <span className="min-w-0 flex-1 truncate text-faint">{placeholder}</span>
        )}
        <ChevronsUpDown size={13} className="shrink-0 text-faint" aria-hidden="true" />
      </button>
      {place && (
        <div
          role="listbox"
          style={place}
          className="pop-in z-[90] overflow-y-auto rounded-xl border border-line bg-panel p-1 shadow-xl"
        >
          {options.map((o) => (
            <MenuItem
              key={o.value}
              icon={o.icon}
              label={o.label}
              hint={o.hint}
              selected={o.value === value}
              disabled={o.disabled}
              onClick={() => {
                close()
                if (o.value !== value) onChange(o.value)
              }}
            />
          ))}
        </div>
      )}
    </div>
  )
}
