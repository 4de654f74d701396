import { useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { Check, GitBranch, GitBranchPlus, Search } from 'lucide-react'
import { api } from '../../api'
import { Popover, cn, relativeTime } from '../../kit'
import { useStore } from '../../store'
import type { BranchEntry } from '../../types'
import { errorText } from '../files/shared'
import { canCreate, shownBranches } from './changes'

// The branch list, asked once per opening; undefined while loading. A failure gives an empty
// list without a message, and an answer after the pop-over closed is dropped with the view.
function useBranches(workspaceId: string): BranchEntry[] | undefined {
  const [branches, setBranches] = useState<BranchEntry[] | undefined>()
  useEffect(() => {
    let live = true
    api.gitBranches(workspaceId).then(
      (list) => live && setBranches(list),
      () => live && setBranches([]),
    )
    return () => {
      live = false
    }
  }, [workspaceId])
  return branches
}

function BranchMenu({ workspaceId, close, onSwitched }: { workspaceId: string; close: () => void; onSwitched: () => void }) {
  const branches = useBranches(workspaceId)
  const [text, setText] = useState('')
  const [switching, setSwitching] = useState(false)
  const input = useRef<HTMLInputElement>(null)
  useEffect(() => input.current?.focus(), [])
  const query = text.trim()
  const list = branches ?? []
  const creatable = canCreate(list, query)

  const switchTo = async (name: string, create: boolean) => {
    setSwitching(true)
    try {
      await api.gitCheckout(workspaceId, name, create)
    } catch (e) {
      useStore.getState().toast(errorText(e), 'error')
      setSwitching(false)
      return
    }
    close()
    useStore.getState().toast(`Switched to ${name}`, 'info')
    onSwitched()
  }
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter' || e.nativeEvent.isComposing) return
    e.preventDefault()
    if (creatable && !switching) void switchTo(query, true)
  }
  return (
    <div>
      <label className="mb-1 flex h-8 items-center gap-1.5 rounded-lg border border-line bg-raised px-2 focus-within:border-accent/60">
        <Search size={12} className="shrink-0 text-faint" aria-hidden="true" />
        <input
          ref={input}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
          aria-label="Find or create a branch"
          placeholder="Find or create a branch"
          className="min-w-0 flex-1 bg-transparent font-mono text-[12px] text-text outline-none placeholder:font-sans placeholder:text-faint"
        />
      </label>
      <div className="max-h-[288px] overflow-y-auto">
        {branches === undefined && <div className="px-2 py-3 text-[12px] text-faint">Loading branches…</div>}
        {creatable && (
          <button
            type="button"
            disabled={switching}
            aria-label={`Create ${query}`}
            onClick={() => void switchTo(query, true)}
            className="flex w-full items-center rounded-lg px-2 py-1.5 text-left text-[12.5px] text-accent hover:bg-hover disabled:hover:bg-transparent"
          >
            <GitBranchPlus size={13} className="shrink-0" aria-hidden="true" />
            <span className="whitespace-pre"> Create </span>
            <span className="min-w-0 truncate font-mono">{query}</span>
          </button>
        )}
        {shownBranches(list, query).map((b) => {
          const disabled = switching || b.current || b.worktree !== undefined
          return (
            <button
              key={b.name}
              type="button"
              role="menuitem"
              data-branch={b.name}
              disabled={disabled}
              title={b.worktree !== undefined ? `Checked out in ${b.worktree}` : undefined}
              onClick={() => void switchTo(b.name, false)}
              className="flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left enabled:hover:bg-hover disabled:cursor-default"
            >
              <span className="grid w-4 shrink-0 place-items-center">
                {b.current && <Check size={13} className="text-accent" aria-label="Current branch" />}
              </span>
              <span className={cn('min-w-0 flex-1 truncate font-mono text-[12px]', b.worktree !== undefined ? 'text-faint' : 'text-text')}>
                {b.name}
              </span>
              <span className="shrink-0 text-[10.5px] text-faint">
                {b.worktree !== undefined ? 'worktree' : b.updatedAt !== undefined ? relativeTime(b.updatedAt) : ''}
              </span>
            </button>
          )
        })}
      </div>
    </div>
  )
}

// The current branch of the Changes tab with its pop-over to filter, switch and create branches.
export function BranchSwitcher({ workspaceId, branch, onSwitched }: { workspaceId: string; branch?: string; onSwitched: () => void }) {
  return (
    <Popover
      width={300}
      align="left"
      trigger={(open, toggle) => (
        <button
          type="button"
          title="Switch branch"
          aria-expanded={open}
          onClick={toggle}
          className={cn('inline-flex h-7 max-w-[200px] min-w-0 items-center gap-1.5 rounded-md px-1.5 transition-colors hover:bg-hover', open && 'bg-hover')}
        >
          <GitBranch size={13} className="shrink-0 text-muted" aria-hidden="true" />
          <span className="min-w-0 truncate font-mono text-[12.5px] font-medium text-text">{branch ?? 'detached'}</span>
        </button>
      )}
    >
      {(close) => <BranchMenu workspaceId={workspaceId} close={close} onSwitched={onSwitched} />}
    </Popover>
  )
}
