import { SquareTerminal } from 'lucide-react'
import type { ReactNode } from 'react'
import { cn } from './cn'
import type { EngineId } from '../engines'

// The agents' marks, drawn in a 24 × 24 box. "codex" and "opencode" use the current text colour;
// "claude" and "gemini" their own colours.
const MARKS: Record<EngineId, ReactNode> = {
  claude: (
    <g fill="#d97757">
      {[0, 30, 60, 90, 120, 150].map((deg) => (
        <rect key={deg} x="11" y="2" width="2" height="20" rx="1" transform={`rotate(${deg} 12 12)`} />
      ))}
    </g>
  ),
  codex: (
    <g fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round">
      <path d="M12 2.5 20.2 7.2v9.6L12 21.5 3.8 16.8V7.2Z" />
      <path d="m8.5 9.5 3 2.5-3 2.5M12.5 15h3" strokeLinecap="round" />
    </g>
  ),
  gemini: (
    <path
      fill="#4f8df5"
      d="M12 2c.6 5.3 4.7 9.4 10 10-5.3.6-9.4 4.7-10 10-.6-5.3-4.7-9.4-10-10 5.3-.6 9.4-4.7 10-10Z"
    />
  ),
  opencode: (
    <g fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round">
      <rect x="3.5" y="3.5" width="17" height="17" rx="2.5" />
      <path d="M10 9 7 12l3 3M14 9l3 3-3 3" />
    </g>
  ),
}

export function hasEngineMark(id: string): boolean {
  return Object.hasOwn(MARKS, id)
}

export function EngineIcon({ engine, size = 14, boxed }: { engine: string; size?: number; boxed?: boolean }) {
  const mark = hasEngineMark(engine) ? MARKS[engine as EngineId] : undefined
  const icon = mark ? (
    <svg role="img" aria-label={engine} width={size} height={size} viewBox="0 0 24 24" className="shrink-0 text-text">
      {mark}
    </svg>
  ) : (
    <SquareTerminal role="img" aria-label={engine} size={size} className="shrink-0 text-muted" />
  )
  if (!boxed) return icon
  return (
    <span className={cn('inline-flex size-8 shrink-0 items-center justify-center rounded-lg border border-line bg-raised')}>
      {icon}
    </span>
  )
}
