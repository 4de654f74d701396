import { useEffect, useRef, useState } from 'react'
import { FolderOpen, FolderPlus, GitBranch, Plus, Search } from 'lucide-react'
import { hasBridge } from '../bridge'
import { api } from '../api'
import { Button, ShortcutCaps, cn, inputClass, relativeTime, useRequestToken } from '../kit'
import { useStore } from '../store'
import type { FolderSuggestion } from '../types'
import { DialogFrame } from './DialogFrame'
import { displayPath, folderName, pickProjectFolder } from './folders'
import { errorText } from '../errors'
import { shortcutKeys } from '../frame/shortcuts'

const FILTER_ABOVE = 6


// Whether a suggestion passes the filter: its name or full path contains the trimmed filter text,
// both lower-cased; an empty filter passes everything.
export function passesFilter(s: FolderSuggestion, filter: string): boolean {
  const f = filter.trim().toLowerCase()
  return f === '' || s.name.toLowerCase().includes(f) || s.path.toLowerCase().includes(f)
}

// Adds a project folder as a workspace by the folder dialog, a suggested folder or a typed path.
// Closes only after a successful add; closing does not cancel an add in flight.
export function AddWorkspaceDialog({ onClose }: { onClose: () => void }) {
  const bridge = hasBridge()
  const createWorkspace = useStore((s) => s.createWorkspace)
  const home = useStore((s) => s.user?.home)
  const [suggestions, setSuggestions] = useState<FolderSuggestion[] | undefined>()
  const [typed, setTyped] = useState('')
  const [formShown, setFormShown] = useState(!bridge)
  const [adding, setAdding] = useState<string | undefined>()
  const [error, setError] = useState<string | undefined>()
  const [filter, setFilter] = useState('')
  const token = useRequestToken()
  // Cleared when the dialog goes, so an add that succeeds later closes no other dialog.
  const shown = useRef(false)
  useEffect(() => {
    shown.current = true
    return () => void (shown.current = false)
  }, [])
  const field = useRef<HTMLInputElement>(null)

  useEffect(() => {
    const current = token.next()
    api.suggestFolders().then(
      (list) => current() && setSuggestions(list),
      () => current() && setSuggestions([]),
    )
  }, [token])

  // The typed-path field takes the focus whenever the form appears: on opening without the shell
  // bridge, and after "Type a path instead", whose button the form replaces.
  useEffect(() => {
    if (formShown) field.current?.focus()
  }, [formShown])

  const add = async (text: string) => {
    const path = text.trim()
    if (!path) return
    setAdding(path)
    setError(undefined)
    try {
      await createWorkspace(folderName(path), path)
      if (shown.current) onClose()
    } catch (e) {
      setError(errorText(e))
      setAdding(undefined)
    }
  }

  const choose = async () => {
    try {
      const path = await pickProjectFolder()
      if (path) await add(path)
    } catch (e) {
      setError(errorText(e))
    }
  }

  const busy = adding !== undefined
  const passing = suggestions?.filter((s) => passesFilter(s, filter)) ?? []
  return (
    <DialogFrame title="Add workspace" onClose={onClose} width={560}>
      <div className="flex flex-col gap-4">
        {bridge && (
          <button
            type="button"
            disabled={busy}
            onClick={() => void choose()}
            className="flex w-full items-center gap-3 rounded-xl border border-dashed border-line p-3 text-left transition hover:bg-hover disabled:opacity-50"
          >
            <span className="grid size-9 place-items-center rounded-lg bg-accent/15 text-accent">
              <FolderOpen size={18} />
            </span>
            <span className="min-w-0 flex-1">
              <span className="block text-[13.5px] font-semibold">Choose folder…</span>
              <span className="block text-[12px] text-muted">Or drop a project folder anywhere on the Vantrel window.</span>
            </span>
            <ShortcutCaps shortcut={shortcutKeys('addFolder')} />
          </button>
        )}
        <div className="flex flex-col gap-2">
          <div className="flex h-7 items-center justify-between">
            <span className="text-[12px] font-medium text-muted">Recent projects</span>
            {(suggestions?.length ?? 0) > FILTER_ABOVE && (
              <label className="relative w-48">
                <Search size={13} className="absolute top-1/2 left-2 -translate-y-1/2 text-faint" />
                <input
                  value={filter}
                  onChange={(e) => setFilter(e.target.value)}
                  placeholder="Filter"
                  aria-label="Filter"
                  className={cn(inputClass, 'h-7 pl-7 text-[12px]')}
                />
              </label>
            )}
          </div>
          <div className="max-h-64 overflow-y-auto rounded-lg border border-line" data-suggestions>
            {suggestions === undefined ? (
              <p className="p-3 text-[12px] text-muted">Looking for projects…</p>
            ) : suggestions.length === 0 ? (
              <p className="p-3 text-[12px] text-muted">No projects found in ~/Projects, ~/Developer or ~/Code.</p>
            ) : (
              passing.map((s) => (
                <button
                  key={s.path}
                  type="button"
                  disabled={busy}
                  onClick={() => void add(s.path)}
                  className="group flex w-full items-center gap-2.5 border-b border-line px-3 py-2 text-left last:border-b-0 hover:bg-hover disabled:opacity-50"
                  data-suggestion={s.path}
                >
                  <FolderOpen size={16} className="shrink-0 text-muted" />
                  <span className="min-w-0 flex-1">
                    <span className="flex items-center gap-1 text-[13px] font-medium">
                      {s.name}
                      {s.isRepo && <GitBranch size={11} className="text-faint" aria-label="git" />}
                    </span>
                    <span className="block truncate font-mono text-[11px] text-faint">{displayPath(s.path, home)}</span>
                  </span>
                  <span className="shrink-0 text-[11px] text-faint">
                    {adding === s.path ? 'Adding…' : suggestionAge(s.modifiedAt)}
                  </span>
                  <Plus size={14} className="shrink-0 text-accent opacity-0 group-hover:opacity-100" />
                </button>
              ))
            )}
          </div>
        </div>
        {formShown ? (
          <form
            className="flex gap-2"
            onSubmit={(e) => {
              e.preventDefault()
              if (!busy && typed.trim()) void add(typed)
            }}
          >
            <label className="relative min-w-0 flex-1">
              <FolderPlus size={14} className="absolute top-1/2 left-2.5 -translate-y-1/2 text-faint" />
              <input
                ref={field}
                value={typed}
                onChange={(e) => setTyped(e.target.value)}
                placeholder="~/Projects/myapp"
                aria-label="Folder path"
                spellCheck={false}
                className={cn(inputClass, 'pl-8 font-mono')}
              />
            </label>
            <Button type="submit" disabled={busy || !typed.trim()}>
              Add
            </Button>
          </form>
        ) : (
          <button type="button" className="self-start text-[12px] text-muted hover:text-text" onClick={() => setFormShown(true)}>
            Type a path instead
          </button>
        )}
        {error && <p className="text-[12px] text-bad">{error}</p>}
      </div>
    </DialogFrame>
  )
}

// The age of a suggestion in the list: "now", or the short relative time and " ago".
export function suggestionAge(modifiedAt: string, now: number = Date.now()): string {
  const t = relativeTime(modifiedAt, now)
  return t === 'now' ? t : `${t} ago`
}
