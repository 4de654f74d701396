import { useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { Check, GitBranch, GitBranchPlus, Search } from 'lucide-react'
import { api } from '../../api'
import { Popover, cn, relativeTime } from '../../kit'
import { toastError, useStore } from '../../store'
import type { BranchEntry } from '../../types'
import { branchPicks, canCreate, shownBranches, type BranchPick } from './changes'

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

// The Create row's key among the branch names; no branch name holds a NUL.
const CREATE_KEY = '\0create'
const pickKey = (pick: BranchPick) => ('create' in pick ? CREATE_KEY : pick.branch)

function BranchMenu({ workspaceId, close, onSwitched }: { workspaceId: string; close: () => void; onSwitched: () => void }) {
  const branches = useBranches(workspaceId)
  const [text, setText] = useState('')
  const [switching, setSwitching] = useState(false)
  // The row an arrow key or the pointer picked among those the keyboard can take; none after every
  // change of the text.
  const [picked, setPicked] = useState<number | undefined>()
  const input = useRef<HTMLInputElement>(null)
  const rows = useRef<HTMLDivElement>(null)
  useEffect(() => input.current?.focus(), [])
  const query = text.trim()
  const list = branches ?? []
  const creatable = canCreate(list, query)
  const picks = branchPicks(list, query)
  // Until a row is picked, the highlight is on the row the query names: the Create row of a
  // creatable query, or the branch of exactly that name; otherwise nothing is highlighted.
  const named = creatable ? 0 : picks.findIndex((p) => 'branch' in p && p.branch === query)
  const active = picked !== undefined ? Math.min(picked, picks.length - 1) : named >= 0 ? named : undefined
  const highlighted = active === undefined ? undefined : picks[active]
  const lit = highlighted === undefined ? undefined : pickKey(highlighted)
  useEffect(() => {
    rows.current?.querySelector('[data-highlighted="true"]')?.scrollIntoView({ block: 'nearest' })
  }, [lit])

  const switchTo = async (name: string, create: boolean) => {
    setSwitching(true)
    try {
      await api.gitCheckout(workspaceId, name, create)
    } catch (e) {
      toastError(e)
      setSwitching(false)
      return
    }
    close()
    useStore.getState().toast(`Switched to ${name}`, 'info')
    onSwitched()
  }
  const take = (pick: BranchPick) => void ('create' in pick ? switchTo(pick.create, true) : switchTo(pick.branch, false))
  const highlight = (key: string) => {
    const i = picks.findIndex((p) => pickKey(p) === key)
    if (i >= 0 && i !== picked) setPicked(i)
  }
  // Arrow keys move the highlight round the rows that can be taken, from the first (Down) or the
  // last (Up) when nothing is highlighted; Enter takes the highlighted row and does nothing while
  // no row is highlighted.
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault()
      const n = picks.length
      const step = e.key === 'ArrowDown' ? 1 : -1
      if (n > 0) setPicked(active === undefined ? (step > 0 ? 0 : n - 1) : (active + step + n) % n)
    } else if (e.key === 'Enter') {
      e.preventDefault()
      if (highlighted && !switching) take(highlighted)
    }
  }
  return (
    <div>
      <label className="mb-1 flex h-8 items-center gap-1.5 rounded-lg border border-line bg-raised px-2 focus-within:border-accent/60">
        <Search size={12} className="shrink-0 text-faint" aria-hidden="true" />
        <input
          ref={input}
          value={text}
          onChange={(e) => {
            setText(e.target.value)
            setPicked(undefined)
          }}
          onKeyDown={onKey}
          aria-label="Find or create a branch"
          placeholder="Find or create a branch"
          className="min-w-0 flex-1 bg-transparent font-mono text-[12px] text-text outline-none placeholder:font-sans placeholder:text-faint"
        />
      </label>
      <div ref={rows} className="max-h-[288px] overflow-y-auto">
        {branches === undefined && <div className="px-2 py-3 text-[12px] text-faint">Loading branches…</div>}
        {creatable && (
          <button
            type="button"
            disabled={switching}
            aria-label={`Create ${query}`}
            data-highlighted={lit === CREATE_KEY}
            onMouseMove={() => highlight(CREATE_KEY)}
            onClick={() => void switchTo(query, true)}
            className={cn(
              'flex w-full items-center rounded-lg px-2 py-1.5 text-left text-[12.5px] text-accent hover:bg-hover disabled:hover:bg-transparent',
              lit === CREATE_KEY && !switching && 'bg-hover',
            )}
          >
            <GitBranchPlus size={13} className="shrink-0" aria-hidden="true" />
            <span className="whitespace-pre"> Create </span>
            <span className="min-w-0 truncate font-mono">{query}</span>
          </button>
        )}
        {shownBranches(list, query).map((b) => {
          const disabled = switching || b.current || b.worktree !== undefined
          const shown = !disabled && lit === b.name
          return (
            <button
              key={b.name}
              type="button"
              role="menuitem"
              data-branch={b.name}
              disabled={disabled}
              data-highlighted={shown}
              title={b.worktree !== undefined ? `Checked out in ${b.worktree}` : undefined}
              onMouseMove={() => !disabled && highlight(b.name)}
              onClick={() => void switchTo(b.name, false)}
              className={cn(
                'flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left enabled:hover:bg-hover disabled:cursor-default',
                shown && 'bg-hover',
              )}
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
