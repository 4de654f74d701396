import { Bell } from 'lucide-react'
import { useShallow } from 'zustand/react/shallow'
import { EngineIcon, StatusDot, cn, relativeTime, usePeriodicRefresh } from '../kit'
import { recordById, useStore } from '../store'
import type { NotificationRecord } from '../types'

// The engine of a notification's target, when the target is in the store and has one.
function useTargetEngine(target: NotificationRecord['target']): string | undefined {
  return useStore((s) =>
    target.type === 'pane' ? recordById(s.panes, target.id)?.engine : recordById(s.threads, target.id)?.engine,
  )
}

function Row({ note, close }: { note: NotificationRecord; close: () => void }) {
  const engine = useTargetEngine(note.target)
  const open = () => {
    useStore.getState().openTarget(note.target)
    close()
  }
  return (
    <button type="button" onClick={open} className="flex w-full items-center gap-2.5 rounded-lg p-2 text-left hover:bg-hover">
      <span className="relative flex size-7 shrink-0 items-center justify-center rounded-lg border border-line bg-raised">
        {engine ? <EngineIcon engine={engine} size={14} /> : <Bell size={13} className="text-faint" aria-hidden="true" />}
        <StatusDot status={note.kind} className="absolute -right-0.5 -bottom-0.5 size-2 ring-2 ring-panel" />
      </span>
      <span className="min-w-0 flex-1">
        <span className={cn('block truncate text-[13px]', note.read ? 'font-normal text-muted' : 'font-medium text-text')}>{note.title}</span>
        <span className="block truncate text-[12px] text-faint">{note.body}</span>
      </span>
      <span className="shrink-0 text-[11px] text-faint">{relativeTime(note.at)}</span>
    </button>
  )
}

// The content of the top bar's notifications pop-over; `close` closes the pop-over.
export function NotificationsList({ close }: { close: () => void }) {
  usePeriodicRefresh()
  const notes = useStore(useShallow((s) => s.notifications))
  return (
    <div>
      <div className="flex items-center justify-between px-2 pt-1.5 pb-1">
        <span className="text-[13px] font-semibold">Notifications</span>
        <button
          type="button"
          onClick={() => void useStore.getState().markAllRead().catch(() => {})}
          className="text-[12px] text-muted hover:text-text"
        >
          Mark all read
        </button>
      </div>
      <div className="max-h-96 overflow-y-auto">
        {notes.length === 0 ? (
          <div className="py-6 text-center text-[13px] text-faint">You are all caught up.</div>
        ) : (
          notes.map((n) => <Row key={n.id} note={n} close={close} />)
        )}
      </div>
    </div>
  )
}
