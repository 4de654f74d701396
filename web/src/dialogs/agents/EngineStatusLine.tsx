import { CircleAlert, CircleCheck, CircleDashed } from 'lucide-react'
import { cn } from '../../kit'
import type { EngineDescriptor } from '../../types'
import { engineStatus, type EngineTone } from './status'

const TONES: Record<EngineTone, { className: string; dot: string; Icon: typeof CircleCheck }> = {
  ok: { className: 'text-ok', dot: 'bg-ok', Icon: CircleCheck },
  warn: { className: 'text-warn', dot: 'bg-warn', Icon: CircleAlert },
  off: { className: 'text-faint', dot: 'bg-faint opacity-60', Icon: CircleDashed },
}

// An agent's status: its tone's icon and label in the tone's colour, or (`mark` "dot", as Settings
// shows it) a dot in the tone's colour before a muted label.
export function EngineStatusLine({
  engine,
  className,
  mark = 'icon',
}: {
  engine: EngineDescriptor
  className?: string
  mark?: 'icon' | 'dot'
}) {
  const status = engineStatus(engine)
  const { className: tone, dot, Icon } = TONES[status.tone]
  return (
    <span
      className={cn('flex min-w-0 items-center gap-1 text-[12px]', mark === 'icon' ? tone : 'gap-1.5 text-muted', className)}
      data-engine-status={status.tone}
    >
      {mark === 'icon' ? <Icon size={12} className="shrink-0" /> : <span className={cn('size-1.5 shrink-0 rounded-full', dot)} />}
      <span className="truncate">{status.label}</span>
    </span>
  )
}
