import { File } from 'lucide-react'
import { MenuSection, cn } from '../../kit'
import type { Suggestions } from './useFileMentions'

// The file suggestions over the message box; a row is chosen on mouse down, so the box keeps the focus.
export function MentionList({ shown, onPick }: { shown: Suggestions; onPick: (path: string) => void }) {
  return (
    <div
      role="listbox"
      aria-label="Files in this workspace"
      className="absolute bottom-[calc(100%+8px)] left-3 z-40 w-96 rounded-xl border border-line bg-panel p-1 shadow-2xl shadow-black/40"
    >
      <MenuSection>Files in this workspace</MenuSection>
      {shown.results.map((path, i) => (
        <div
          key={path}
          role="option"
          aria-selected={i === shown.index}
          onMouseDown={(e) => {
            e.preventDefault()
            onPick(path)
          }}
          className={cn('flex h-7 cursor-pointer items-center gap-2 rounded-lg px-2', i === shown.index ? 'bg-hover text-text' : 'text-muted')}
        >
          <File size={13} className="shrink-0 text-faint" aria-hidden="true" />
          <span className="min-w-0 truncate font-mono text-[12px]">{path}</span>
        </div>
      ))}
    </div>
  )
}
