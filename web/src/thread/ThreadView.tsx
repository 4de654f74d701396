import { useEffect } from 'react'
import {
  ChevronDown, Ellipsis, Folder, FolderOpen, GitBranch, MessagesSquare, Plus, SquarePen, Terminal, Trash2,
} from 'lucide-react'
import { useShallow } from 'zustand/react/shallow'
import { api } from '../api'
import {
  EngineIcon, IconButton, MenuItem, MenuSection, Popover, STATUS_WORDS, StatusDot, relativeTime, usePeriodicRefresh,
} from '../kit'
import { engineName, modelName, recordById, upsert, useStore, workspaceThreads } from '../store'
import type { Thread, Workspace } from '../types'
import { Composer } from './composer/Composer'
import { StarterCards } from './composer/StarterCards'
import { MessageList } from './MessageList'

// The main area of Thread mode: one thread with its header, its live messages and the docked
// composer, or the start screen while no thread is open or the open one has no messages.

export const APPROVAL_TEXT = 'Go ahead and implement this plan.'
const RECENT_COUNT = 4

// "Build this": the thread switches to Build mode on the server first; only then are the
// composer and the record written and the go-ahead sent. A refused switch changes nothing.
export async function approvePlan(threadId: string): Promise<void> {
  let thread: Thread
  try {
    thread = await api.updateThread(threadId, { mode: 'build' })
  } catch {
    return
  }
  useStore.setState((s) => ({ composer: { ...s.composer, mode: 'build' }, threads: upsert(s.threads, thread) }))
  await useStore.getState().sendThread(APPROVAL_TEXT, [])
}

function ThreadHeader({ thread, workspace }: { thread?: Thread; workspace?: Workspace }) {
  const engines = useStore((s) => s.engines)
  return (
    <div className="flex h-10 shrink-0 items-center gap-2 border-b border-line pr-1.5 pl-3">
      {thread ? (
        <>
          <Folder size={14} className="shrink-0 text-faint" aria-hidden="true" />
          {workspace && <span className="shrink-0 text-[13px] font-semibold text-text">{workspace.name}</span>}
          <span data-thread-title="" className="min-w-0 flex-1 truncate text-[13px] text-muted">{thread.title}</span>
          <span
            data-run-summary=""
            title={`${engineName(engines, thread.engine)} · ${modelName(engines, thread.engine, thread.model)}`}
            className="flex shrink-0 items-center gap-1.5 text-[12px] text-muted"
          >
            <EngineIcon engine={thread.engine} size={12} />
            {modelName(engines, thread.engine, thread.model)}
            <span className="text-faint">·</span>
            <StatusDot status={thread.status} />
            <span className="text-faint">{STATUS_WORDS[thread.status]}</span>
          </span>
        </>
      ) : (
        <>
          <MessagesSquare size={14} className="shrink-0 text-faint" aria-hidden="true" />
          <span className="min-w-0 flex-1 truncate text-[13px] font-semibold text-text">New thread</span>
        </>
      )}
      <div className="flex shrink-0 items-center">
        {thread && (
          <Popover align="right" width={180} trigger={(open, toggle) => (
            <IconButton label="Thread menu" active={open} onClick={toggle}>
              <Ellipsis size={15} />
            </IconButton>
          )}>
            {(close) => (
              <MenuItem
                danger
                icon={<Trash2 size={14} />}
                label="Delete thread"
                onClick={() => {
                  close()
                  useStore.getState().deleteThread(thread.id).catch(() => {})
                }}
              />
            )}
          </Popover>
        )}
        {thread?.resumeId && (
          <IconButton
            label="Continue in a terminal pane"
            onClick={() =>
              void useStore.getState().openPane({
                workspaceId: thread.workspaceId, kind: 'agent', engine: thread.engine, model: thread.model, resumeId: thread.resumeId,
              })
            }
          >
            <Terminal size={15} />
          </IconButton>
        )}
        <IconButton label="New thread" onClick={() => useStore.getState().newThread(workspace?.id)}>
          <SquarePen size={15} />
        </IconButton>
      </div>
    </div>
  )
}

function WorkspaceChip({ workspace }: { workspace: Workspace }) {
  const workspaces = useStore((s) => s.workspaces)
  return (
    <Popover
      width={260}
      trigger={(open, toggle) => (
        <button
          type="button"
          aria-expanded={open}
          onClick={toggle}
          className="inline-flex h-8 items-center gap-2 rounded-full border border-line bg-raised px-3 text-[12.5px] text-text hover:bg-hover"
        >
          <FolderOpen size={13} className="shrink-0 text-muted" aria-hidden="true" />
          <span className="font-medium">{workspace.name}</span>
          {workspace.branch && (
            <span className="flex items-center gap-1 font-mono text-[11px] text-faint">
              <GitBranch size={11} aria-hidden="true" />
              {workspace.branch}
            </span>
          )}
          <ChevronDown size={12} className="text-faint" aria-hidden="true" />
        </button>
      )}
    >
      {(close) => (
        <>
          <MenuSection>Start the thread in</MenuSection>
          {workspaces.map((w) => (
            <MenuItem
              key={w.id}
              icon={<FolderOpen size={14} />}
              label={w.name}
              selected={w.id === workspace.id}
              onClick={() => {
                close()
                useStore.getState().newThread(w.id)
              }}
            />
          ))}
          <div className="my-1 h-px bg-line" />
          <MenuItem
            icon={<Plus size={14} />}
            label="Add workspace…"
            onClick={() => {
              close()
              useStore.getState().openDialog({ kind: 'newWorkspace' })
            }}
          />
        </>
      )}
    </Popover>
  )
}

function RecentThreads({ workspace }: { workspace: Workspace }) {
  usePeriodicRefresh()
  const recent = useStore(
    useShallow((s) =>
      workspaceThreads(s.threads, workspace.id).slice(0, RECENT_COUNT),
    ),
  )
  if (recent.length === 0) return null
  return (
    <div className="mt-8">
      <div className="mb-2 text-[12px] font-medium text-faint">{`Recent in ${workspace.name}`}</div>
      <div data-recent-threads="" className="overflow-hidden rounded-xl border border-line">
        {recent.map((t, i) => (
          <button
            key={t.id}
            type="button"
            onClick={() => useStore.getState().openThread(t.id)}
            className={`flex h-10 w-full items-center gap-2.5 px-3 text-left hover:bg-hover ${i > 0 ? 'border-t border-line' : ''}`}
          >
            <EngineIcon engine={t.engine} size={14} />
            <span className="min-w-0 flex-1 truncate text-[13px] text-text">{t.title}</span>
            <span className="text-[11px] tracking-wider text-faint">{t.mode.toUpperCase()}</span>
            <StatusDot status={t.status} />
            <span className="w-9 text-right text-[11.5px] text-faint">{relativeTime(t.updatedAt)}</span>
          </button>
        ))}
      </div>
    </div>
  )
}

function StartScreen({ workspace }: { workspace?: Workspace }) {
  const { agent, mode } = useStore(
    useShallow((s) => ({ agent: s.engines.find((e) => e.id === s.composer.engine)?.name ?? 'The agent', mode: s.composer.mode })),
  )
  if (!workspace) {
    return (
      <div className="flex min-h-0 flex-1 items-center justify-center px-6">
        <div className="flex max-w-sm flex-col items-center text-center">
          <MessagesSquare size={26} strokeWidth={1.5} className="text-faint" aria-hidden="true" />
          <div className="mt-3 text-[16px] font-semibold text-text">Add a project to start a thread</div>
          <div className="mt-1.5 text-[13px] text-muted">Threads talk to Claude Code or Codex about one project folder.</div>
          <button
            type="button"
            onClick={() => useStore.getState().openDialog({ kind: 'newWorkspace' })}
            className="mt-4 inline-flex h-8 items-center gap-1.5 rounded-lg bg-accent px-3 text-[13px] font-medium text-white hover:brightness-110"
          >
            <Plus size={14} aria-hidden="true" /> Add workspace
          </button>
          <div className="mt-8 w-[min(760px,90vw)] text-left">
            <Composer form="hero" focus />
          </div>
        </div>
      </div>
    )
  }
  return (
    <div className="min-h-0 flex-1 overflow-y-auto px-6">
      <div className="mx-auto flex min-h-full max-w-[760px] flex-col justify-center py-12">
        <div className="flex justify-center">
          <WorkspaceChip workspace={workspace} />
        </div>
        <h1 className="mt-5 text-center text-[30px] font-semibold tracking-[-0.02em] text-text">What do you want to work on?</h1>
        <p className="mx-auto mt-2 max-w-[520px] text-center text-[14px] text-muted">
          {agent} works inside <span className="text-text">{workspace.name}</span>.{' '}
          {mode === 'plan' ? 'Plan mode only reads and proposes.' : 'Build mode can edit files and run commands.'}
        </p>
        <div className="mt-8">
          <Composer form="hero" focus />
        </div>
        <div className="mt-8">
          <StarterCards />
        </div>
        <RecentThreads workspace={workspace} />
      </div>
    </div>
  )
}

export function ThreadView() {
  const { thread, workspace, messages } = useStore(
    useShallow((s) => {
      const thread = recordById(s.threads, s.activeThreadId)
      return {
        thread,
        workspace: recordById(s.workspaces, thread?.workspaceId ?? s.draftWorkspaceId),
        messages: thread ? s.threadMessages[thread.id] : undefined,
      }
    }),
  )
  const threadId = thread?.id
  useEffect(() => (threadId ? useStore.getState().followThread(threadId) : undefined), [threadId])
  const startScreen = !thread || messages?.length === 0
  return (
    <div data-thread-view="" className="flex h-full min-w-0 flex-1 flex-col overflow-hidden rounded-xl border border-line bg-panel">
      <ThreadHeader thread={thread} workspace={workspace} />
      {startScreen ? (
        <StartScreen workspace={workspace} />
      ) : (
        <>
          <MessageList key={thread.id} thread={thread} messages={messages} root={workspace?.path} onApprove={() => void approvePlan(thread.id)} />
          <div className="shrink-0 px-6 pb-5">
            <div className="mx-auto max-w-[760px]">
              <Composer key={thread.id} focus />
            </div>
          </div>
        </>
      )}
    </div>
  )
}
