import { useEffect, useRef, useState } from 'react'
import { ChevronDown, ChevronUp, X } from 'lucide-react'
import type { ISearchOptions } from '@xterm/addon-search'
import { IconButton } from '../kit'
import { useStore } from '../store'
import { terminalRegistry } from './registry'

const OPTIONS: ISearchOptions = {
  caseSensitive: false,
  decorations: {
    matchBackground: '#5b7bfa55',
    activeMatchBackground: '#e5a03caa',
    matchOverviewRuler: '#5b7bfa',
    activeMatchColorOverviewRuler: '#e5a03c',
  },
}

// The counter: empty while the text is empty, "i of n" with results, else "No results".
export function findCounter(text: string, result: { index: number; count: number } | null): string {
  if (text === '') return ''
  return result && result.count > 0 ? `${Math.max(result.index, 0) + 1} of ${result.count}` : 'No results'
}

// The find bar over a pane's terminal. It searches the terminal registered for the pane; without
// one it is shown but finds nothing. Closing clears the highlights and gives the pane the focus.
export function FindBar({ paneId }: { paneId: string }) {
  const [text, setText] = useState('')
  const [result, setResult] = useState<{ index: number; count: number } | null>(null)
  const field = useRef<HTMLInputElement>(null)
  const search = terminalRegistry.get(paneId)?.search

  useEffect(() => {
    field.current?.focus()
  }, [])

  useEffect(() => {
    if (!search) return
    const sub = search.onDidChangeResults((e) => setResult({ index: e.resultIndex, count: e.resultCount }))
    return () => {
      sub.dispose()
      search.clearDecorations()
    }
  }, [search])

  const find = (forward: boolean, term: string, incremental = false) => {
    if (term === '' || !search) return
    if (forward) search.findNext(term, { ...OPTIONS, incremental })
    else search.findPrevious(term, OPTIONS)
  }

  const close = () => {
    const s = useStore.getState()
    s.setSearchPane(undefined)
    s.focusPane(paneId, true)
  }

  return (
    <div
      className="absolute top-0.5 right-2 z-20 flex items-center gap-1 rounded-lg border border-line bg-raised p-1 shadow-lg"
      onMouseDown={(e) => e.stopPropagation()}
    >
      <input
        ref={field}
        value={text}
        placeholder="Find"
        aria-label="Find"
        spellCheck={false}
        className="h-6 w-44 rounded-md border border-line bg-panel px-2 text-[12px] text-text outline-none focus:border-accent/60"
        onChange={(e) => {
          const term = e.target.value
          setText(term)
          if (term === '') {
            search?.clearDecorations()
            setResult(null)
          } else find(true, term, true)
        }}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault()
            close()
          } else if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
            e.preventDefault()
            find(!e.shiftKey, text)
          }
        }}
      />
      <span className="w-12 text-center text-[11px] text-muted tabular-nums" data-find-counter>
        {findCounter(text, result)}
      </span>
      <IconButton label="Previous (⇧↵)" className="size-6" onClick={() => find(false, text)}>
        <ChevronUp size={14} />
      </IconButton>
      <IconButton label="Next (↵)" className="size-6" onClick={() => find(true, text)}>
        <ChevronDown size={14} />
      </IconButton>
      <IconButton label="Close (Esc)" className="size-6" onClick={close}>
        <X size={14} />
      </IconButton>
    </div>
  )
}
