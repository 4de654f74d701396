import { KindIcon } from '../../code/panes'
import { cn } from '../../kit'
import type { PresetSeat } from '../../types'

// A lineup at a glance: each seat's icon, with "×{copies}" above one copy.
export function SeatSummary({ seats, small, className }: { seats: readonly PresetSeat[]; small?: boolean; className?: string }) {
  return (
    <span className={cn('inline-flex shrink-0 items-center gap-1.5 text-muted', small ? 'text-[11px]' : 'text-[12px]', className)}>
      {seats.map((seat, i) => (
        <span key={i} className="inline-flex items-center gap-0.5">
          <KindIcon pane={seat} size={small ? 12 : 13} />
          {seat.copies > 1 && `×${seat.copies}`}
        </span>
      ))}
    </span>
  )
}
