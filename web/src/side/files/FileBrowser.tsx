import { useEffect, useReducer, useState } from 'react'
import { ChevronDown, ChevronRight, Folder, FolderOpen, RefreshCw, Search } from 'lucide-react'
import { api } from '../../api'
import { IconButton, cn, useRequestToken } from '../../kit'
import { recordById, useStore } from '../../store'
import type { DirEntry } from '../../types'
import { gitLetter, refreshValue, searchRowPath } from './files'
import { FileKindIcon, gitClass } from './shared'
import { isExpanded, useExpansion, useListing } from './tree'

const NOTE_CLASS = 'py-6 text-center text-faint'

function TreeRow({
  workspaceId, entry, depth, open, onToggle,
}: {
  workspaceId: string
  entry: DirEntry
  depth: number
  open: boolean
  onToggle: () => void
}) {
  const colour = gitClass(entry.git)
  const onClick = () => (entry.dir ? onToggle() : useStore.getState().openFileInSide(workspaceId, entry.path))
  return (
    <button
      type="button"
      onClick={onClick}
      data-path={entry.path}
      style={{ paddingLeft: 6 + 12 * depth }}
      className={cn(
        'flex h-[26px] w-full items-center gap-1.5 rounded-md pr-2 text-left text-muted transition-colors hover:bg-hover hover:text-text',
        entry.ignored && 'opacity-50',
      )}
    >
      <span className="grid w-3 shrink-0 place-items-center text-faint">
        {entry.dir && (open ? <ChevronDown size={11} aria-hidden="true" /> : <ChevronRight size={11} aria-hidden="true" />)}
      </span>
      {entry.dir ? (
        open ? (
          <FolderOpen size={13} className="shrink-0 text-faint" aria-hidden="true" />
        ) : (
          <Folder size={13} className="shrink-0 text-faint" aria-hidden="true" />
        )
      ) : (
        <FileKindIcon name={entry.name} className="text-faint" />
      )}
      <span className={cn('min-w-0 flex-1 truncate', colour)}>{entry.name}</span>
      {entry.git !== undefined && (
        <span data-git={entry.git} className={cn('shrink-0 font-mono text-[10.5px]', colour)}>
          {gitLetter(entry.git).shown}
        </span>
      )}
    </button>
  )
}

// One folder of the tree: its rows, and under each open folder that folder's own node.
function TreeNode({ workspaceId, path, depth, refresh }: { workspaceId: string; path: string; depth: number; refresh: number }) {
  const { entries, error } = useListing(workspaceId, path, refresh)
  const toggle = useExpansion()
  if (error !== undefined) return <div className="px-2 py-1 text-[12px] text-bad">{error}</div>
  if (entries === undefined) return depth === 0 ? <div className="px-2 py-1 text-faint">Loading…</div> : null
  if (entries.length === 0) return depth === 0 ? <div className={NOTE_CLASS}>This folder is empty.</div> : null
  return (
    <>
      {entries.map((entry) => {
        const open = entry.dir && isExpanded(workspaceId, entry.path)
        return (
          <div key={entry.path}>
            <TreeRow workspaceId={workspaceId} entry={entry} depth={depth} open={open} onToggle={() => toggle(workspaceId, entry.path)} />
            {open && <TreeNode key={`${workspaceId}:${entry.path}`} workspaceId={workspaceId} path={entry.path} depth={depth + 1} refresh={refresh} />}
          </div>
        )
      })}
    </>
  )
}

// The files matching a search text, or undefined while the text is blank. Every change of the
// trimmed text or the workspace asks at once; only the latest request's answer is used, and a
// failed search leaves the results as they were.
function useSearch(workspaceId: string, text: string): string[] | undefined {
  const [results, setResults] = useState<string[] | undefined>()
  const token = useRequestToken()
  const query = text.trim()
  useEffect(() => {
    if (query === '') {
      token.cancel()
      setResults(undefined)
      return
    }
    const current = token.next()
    api.searchFiles(workspaceId, query).then(
      (found) => {
        if (current()) setResults(found)
      },
      () => {},
    )
  }, [workspaceId, query, token])
  return query === '' ? undefined : results
}

function SearchResults({ workspaceId, results, workspaceName }: { workspaceId: string; results: string[]; workspaceName?: string }) {
  if (results.length === 0) return <div className={NOTE_CLASS}>No files match.</div>
  return (
    <>
      {results.map((result) => {
        const path = searchRowPath(result, workspaceName)
        return (
          <button
            key={result}
            type="button"
            onClick={() => useStore.getState().openFileInSide(workspaceId, path)}
            className="flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-muted transition-colors hover:bg-hover hover:text-text"
          >
            <FileKindIcon name={path} />
            <span className="min-w-0 flex-1 truncate">{path}</span>
          </button>
        )
      })}
    </>
  )
}

// The Files tab without an open file: the search bar with Refresh, and the search results or the
// tree of the workspace root.
export function FileBrowser({ workspaceId }: { workspaceId: string }) {
  const workspace = useStore((s) => recordById(s.workspaces, workspaceId))
  const gitTick = useStore((s) => s.gitTick)
  const [text, setText] = useState('')
  const [counter, bump] = useReducer((n: number) => n + 1, 0)
  const results = useSearch(workspaceId, text)
  const refresh = refreshValue(counter, gitTick)
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex shrink-0 items-center gap-1.5 border-b border-line p-2">
        <label className="flex h-7 min-w-0 flex-1 items-center gap-1.5 rounded-md border border-line bg-raised px-2 focus-within:border-accent/60">
          <Search size={12} className="shrink-0 text-faint" aria-hidden="true" />
          <input
            value={text}
            onChange={(e) => setText(e.target.value)}
            placeholder={workspace ? `Find in ${workspace.name}` : 'Find in files'}
            className="min-w-0 flex-1 bg-transparent text-[12px] text-text outline-none placeholder:text-faint"
          />
        </label>
        <IconButton label="Refresh" onClick={bump}>
          <RefreshCw size={13} />
        </IconButton>
      </div>
      <div data-testid="file-list" className="min-h-0 flex-1 overflow-auto p-1.5 text-[12.5px]">
        {results !== undefined ? (
          <SearchResults workspaceId={workspaceId} results={results} workspaceName={workspace?.name} />
        ) : (
          <TreeNode key={workspaceId} workspaceId={workspaceId} path="" depth={0} refresh={refresh} />
        )}
      </div>
    </div>
  )
}
