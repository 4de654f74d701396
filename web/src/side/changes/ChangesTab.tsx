import { useState, type KeyboardEvent, type MouseEvent } from 'react'
import { ArrowDown, ArrowUp, GitBranch, GitCommitHorizontal, Minus, Plus, RefreshCw, Sparkles, Undo2 } from 'lucide-react'
import { api } from '../../api'
import { IconButton, cn, relativeTime } from '../../kit'
import { toastError, useStore } from '../../store'
import type { GitFile, GitStatus } from '../../types'
import { FIELD_KEYS } from '../../frame/shortcuts'
import { GIT_TONE_CLASS, gitLetter, splitPath } from '../files/files'
import { useGitStatus } from '../gitStatus'
import { runGitAction } from './actions'
import { BranchSwitcher } from './BranchSwitcher'
import { DiffView } from './DiffView'
import {
  DISCARD_BODY, canCommit, commitLabel, discardTitle, groups, networkButtons, type NetworkKind,
} from './changes'

interface Actions {
  workspaceId: string
  refresh: () => void
}

// Asks before discarding the paths' unstaged changes; confirming discards them with the staged
// side kept.
function askDiscard({ workspaceId, refresh }: Actions, paths: string[]): void {
  useStore.getState().openDialog({
    kind: 'confirm',
    title: discardTitle(paths),
    body: DISCARD_BODY,
    action: 'Discard',
    danger: true,
    onConfirm: () => void runGitAction(() => api.gitDiscard(workspaceId, paths), refresh),
  })
}

function RowAction({ label, onClick, children }: { label: string; onClick: () => void; children: React.ReactNode }) {
  const click = (e: MouseEvent<HTMLButtonElement>) => {
    e.stopPropagation()
    onClick()
  }
  return (
    <IconButton label={label} onClick={click} className="size-6">
      {children}
    </IconButton>
  )
}

function EntryRow({ entry, actions }: { entry: GitFile; actions: Actions }) {
  const { workspaceId, refresh } = actions
  const { folder, name } = splitPath(entry.path)
  const letter = gitLetter(entry.status)
  const open = () => useStore.getState().openDiffInSide(workspaceId, entry.path, entry.staged)
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault()
      open()
    }
  }
  const paths = [entry.path]
  return (
    <div
      role="button"
      tabIndex={0}
      data-path={entry.path}
      data-staged={entry.staged ? '1' : '0'}
      onClick={open}
      onKeyDown={onKey}
      className="group flex h-8 cursor-pointer items-center gap-2 rounded-md pr-1 pl-2 text-[12.5px] transition-colors hover:bg-hover"
    >
      <span
        data-git={entry.status}
        className={cn('w-3 shrink-0 text-center font-mono text-[11px] font-semibold', letter.tone && GIT_TONE_CLASS[letter.tone])}
      >
        {letter.shown}
      </span>
      <span className="flex min-w-0 flex-1 items-baseline gap-1.5">
        <span className={cn('min-w-0 shrink truncate text-text', entry.status === 'D' && 'line-through')}>{name}</span>
        {folder !== '' && <span className="min-w-0 flex-1 truncate text-[11px] text-faint">{folder.slice(0, -1)}</span>}
      </span>
      <span className="flex shrink-0 gap-1.5 font-mono text-[10.5px] group-hover:hidden">
        {entry.added > 0 && <span className="text-ok">+{entry.added}</span>}
        {entry.removed > 0 && <span className="text-bad">−{entry.removed}</span>}
      </span>
      <span className="hidden shrink-0 items-center group-hover:flex">
        {entry.staged ? (
          <RowAction label="Unstage" onClick={() => void runGitAction(() => api.gitUnstage(workspaceId, paths), refresh)}>
            <Minus size={13} />
          </RowAction>
        ) : (
          <>
            <RowAction label="Discard" onClick={() => askDiscard(actions, paths)}>
              <Undo2 size={13} />
            </RowAction>
            <RowAction label="Stage" onClick={() => void runGitAction(() => api.gitStage(workspaceId, paths), refresh)}>
              <Plus size={13} />
            </RowAction>
          </>
        )}
      </span>
    </div>
  )
}

function Group({ title, entries, actions, onDiscardAll }: { title: string; entries: GitFile[]; actions: Actions; onDiscardAll?: () => void }) {
  return (
    <section aria-label={title} className="mb-2">
      <div className="flex items-center justify-between px-2 pt-1.5 pb-1">
        <span className="text-[11px] font-medium text-faint">
          {title} <span className="tabular-nums">{entries.length}</span>
        </span>
        {onDiscardAll && (
          <button type="button" onClick={onDiscardAll} className="text-[11px] text-faint transition-colors hover:text-bad">
            Discard all
          </button>
        )}
      </div>
      {entries.map((entry) => (
        <EntryRow key={`${entry.staged}:${entry.path}`} entry={entry} actions={actions} />
      ))}
    </section>
  )
}

const NETWORK_ICON = { pull: ArrowDown, push: ArrowUp } as const

// The branch switcher, the pull and push buttons and Refresh.
function BranchBar({
  status, actions, network, onNetwork,
}: {
  status: GitStatus
  actions: Actions
  network: NetworkKind | undefined
  onNetwork: (kind: NetworkKind) => void
}) {
  return (
    <div className="flex shrink-0 items-center gap-2 border-b border-line px-3 py-2.5">
      <BranchSwitcher workspaceId={actions.workspaceId} branch={status.branch} onSwitched={actions.refresh} />
      <div className="flex-1" />
      {networkButtons(status, network).map((b) => {
        const Icon = NETWORK_ICON[b.kind]
        return (
          <button
            key={b.kind}
            type="button"
            title={b.title}
            disabled={network !== undefined}
            onClick={() => onNetwork(b.kind)}
            className="inline-flex h-7 shrink-0 items-center gap-1 rounded-md border border-line px-2 font-mono text-[11.5px] text-muted transition-colors hover:bg-hover hover:text-text disabled:opacity-50"
          >
            <Icon size={11} aria-hidden="true" />
            {b.text}
          </button>
        )
      })}
      <IconButton label="Refresh" onClick={actions.refresh}>
        <RefreshCw size={13} />
      </IconButton>
    </div>
  )
}

// The tab's own state, kept while a diff is shown in place of the list.
interface CommitState {
  message: string
  setMessage: (text: string) => void
  committing: boolean
  setCommitting: (on: boolean) => void
  generating: boolean
  setGenerating: (on: boolean) => void
}

function useCommitState(): CommitState {
  const [message, setMessage] = useState('')
  const [committing, setCommitting] = useState(false)
  const [generating, setGenerating] = useState(false)
  return { message, setMessage, committing, setCommitting, generating, setGenerating }
}

function CommitBox({
  status, actions, stagedCount, unstaged, box,
}: {
  status: GitStatus
  actions: Actions
  stagedCount: number
  unstaged: GitFile[]
  box: CommitState
}) {
  const { workspaceId, refresh } = actions
  const { message, setMessage, committing, setCommitting, generating, setGenerating } = box
  const hasStaged = stagedCount > 0
  const ready = canCommit(message, stagedCount, committing)

  const commit = async () => {
    if (!ready) return
    setCommitting(true)
    const done = await runGitAction(() => api.gitCommit(workspaceId, message.trim()), refresh)
    if (done) {
      setMessage('')
      useStore.getState().toast('Committed')
    }
    setCommitting(false)
  }
  const generate = async () => {
    setGenerating(true)
    try {
      setMessage(await api.gitSuggestMessage(workspaceId))
    } catch (e) {
      toastError(e)
    }
    setGenerating(false)
  }
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && (e.metaKey || e.ctrlKey) && !e.nativeEvent.isComposing) {
      e.preventDefault()
      void commit()
    }
  }
  const last = status.lastCommit
  return (
    <div className="shrink-0 border-b border-line p-3">
      <div className="relative">
        <textarea
          rows={2}
          value={message}
          onChange={(e) => setMessage(e.target.value)}
          onKeyDown={onKey}
          aria-label="Commit message"
          placeholder={hasStaged ? `Commit message (${FIELD_KEYS.commit.hint} to commit)` : 'Stage changes, then write a message'}
          className="block w-full resize-none rounded-lg border border-line bg-raised py-2 pr-9 pl-2.5 text-[12.5px] text-text outline-none placeholder:text-faint focus:border-accent/60"
        />
        <button
          type="button"
          title={hasStaged ? 'Write the message for me' : 'Stage changes first'}
          aria-label="Write the message for me"
          disabled={generating || !hasStaged}
          onClick={() => void generate()}
          className="absolute top-1.5 right-1.5 grid size-6 place-items-center rounded-md text-muted transition-colors hover:bg-hover hover:text-accent disabled:opacity-40 disabled:hover:bg-transparent disabled:hover:text-muted"
        >
          <Sparkles size={13} className={cn(generating && 'pulse-dot text-accent')} aria-hidden="true" />
        </button>
      </div>
      <div className="mt-2 flex gap-2">
        <button
          type="button"
          disabled={!ready}
          onClick={() => void commit()}
          className="inline-flex h-7 min-w-0 flex-1 items-center justify-center gap-1.5 rounded-md bg-accent text-[12px] font-medium text-white transition hover:brightness-110 disabled:bg-hover disabled:text-faint disabled:hover:brightness-100"
        >
          <GitCommitHorizontal size={13} aria-hidden="true" />
          {commitLabel(stagedCount)}
        </button>
        {unstaged.length > 0 && (
          <button
            type="button"
            onClick={() => void runGitAction(() => api.gitStage(workspaceId, unstaged.map((f) => f.path)), refresh)}
            className="inline-flex h-7 shrink-0 items-center rounded-md border border-line px-2.5 text-[12px] text-muted transition-colors hover:bg-hover hover:text-text"
          >
            Stage all
          </button>
        )}
      </div>
      {last && (
        <div title={last.subject} data-testid="last-commit" className="mt-2 truncate text-[11px] text-faint">
          Last commit <span className="font-mono">{last.hash.slice(0, 7)}</span> {last.subject} · {relativeTime(last.at)}
        </div>
      )}
    </div>
  )
}

// The Changes tab of a workspace's git repository: branch bar, commit box and the Staged and
// Changes groups, or the open diff in their place. Its commit text and flags live while the tab
// is shown, across diffs.
export function ChangesTab({ workspaceId, diff }: { workspaceId: string; diff?: { path: string; staged: boolean } }) {
  const { status, error, refresh } = useGitStatus(workspaceId)
  const [network, setNetwork] = useState<NetworkKind | undefined>()
  const box = useCommitState()
  const actions: Actions = { workspaceId, refresh }

  if (diff) return <DiffView workspaceId={workspaceId} path={diff.path} staged={diff.staged} />
  if (error !== undefined) return <div className="p-4 text-[12px] text-bad">{error}</div>
  if (!status) return <div className="p-4 text-[12px] text-faint">Reading git status…</div>
  if (!status.isRepo) {
    return (
      <div className="flex flex-col items-center p-8">
        <GitBranch size={22} className="text-faint" aria-hidden="true" />
        <div className="mt-2 text-[13px] text-muted">This folder is not a git repository.</div>
      </div>
    )
  }

  const { staged, unstaged } = groups(status.files)
  const runNetwork = async (kind: NetworkKind) => {
    setNetwork(kind)
    const done = await runGitAction(() => (kind === 'push' ? api.gitPush(workspaceId) : api.gitPull(workspaceId)), refresh)
    if (done) useStore.getState().toast(kind === 'push' ? 'Pushed' : 'Up to date')
    setNetwork(undefined)
  }
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <BranchBar status={status} actions={actions} network={network} onNetwork={(kind) => void runNetwork(kind)} />
      <CommitBox status={status} actions={actions} stagedCount={staged.length} unstaged={unstaged} box={box} />
      <div data-testid="change-list" className="min-h-0 flex-1 overflow-auto p-1.5">
        {status.files.length === 0 ? (
          <div className="px-3 py-10 text-center text-[13px] text-faint">Working tree clean. Changes agents make show up here live.</div>
        ) : (
          <>
            {staged.length > 0 && <Group title="Staged" entries={staged} actions={actions} />}
            {unstaged.length > 0 && (
              <Group title="Changes" entries={unstaged} actions={actions} onDiscardAll={() => askDiscard(actions, unstaged.map((f) => f.path))} />
            )}
          </>
        )}
      </div>
    </div>
  )
}
