import { Bot, Globe, SquareTerminal } from 'lucide-react'
import type { PaneKind } from '../types'

const ICONS = { agent: Bot, shell: SquareTerminal, browser: Globe } as const

// The icon of a pane's kind.
export function PaneKindIcon({ kind, size = 13, className }: { kind: PaneKind; size?: number; className?: string }) {
  const Icon = ICONS[kind]
  return <Icon size={size} className={className} aria-hidden="true" />
}
