import { CircleAlert, CircleCheck, CircleDashed } from 'lucide-react'
import { cn } from '../../kit'
import type { EngineDescriptor } from '../../types'
import { engineStatus, type EngineTone } from './status'

const TONES: Record<EngineTone, { className: string; Icon: typeof CircleCheck }> = {
  ok: { className: 'text-ok', Icon: CircleCheck },
  warn: { className: 'text-warn', Icon: CircleAlert },
  off: { className: 'text-faint', Icon: CircleDashed },
}

// An agent's status: its tone's icon and label in the tone's colour.
export function EngineStatusLine({ engine, className }: { engine: EngineDescriptor; className?: string }) {
  const status = engineStatus(engine)
  const { className: tone, Icon } = TONES[status.tone]
  return (
    <span className={cn('flex min-w-0 items-center gap-1 text-[12px]', tone, className)} data-engine-status={status.tone}>
      <Icon size={12} className="shrink-0" />
      <span className="truncate">{status.label}</span>
    </span>
  )
}
