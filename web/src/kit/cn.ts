import { extendTailwindMerge } from 'tailwind-merge'

// The theme's colour tokens, so the merger tells a colour class from a size class of the same
// prefix (`text-muted` and `text-[13px]` do not conflict).
const COLORS = [
  'frame', 'panel', 'raised', 'hover', 'line', 'line-strong', 'text', 'muted', 'faint', 'accent', 'accent-soft',
  'ok', 'warn', 'bad', 'term-cmd', 'term-path', 'white', 'black', 'transparent', 'current',
]

const merge = extendTailwindMerge({ override: { theme: { color: COLORS } } })

type ClassValue = string | false | null | undefined

// Joins class names; of two conflicting utilities the later one wins.
export function cn(...classes: ClassValue[]): string {
  return merge(classes.filter(Boolean).join(' '))
}
