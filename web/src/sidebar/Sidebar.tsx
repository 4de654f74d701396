import { Bot, Moon, Plus, Settings, Sun } from 'lucide-react'
import { useMemo, useState } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { IconButton, WindowedRows, cn, usePeriodicRefresh } from '../kit'
import { useStore } from '../store'
import type { Workspace } from '../types'
import { ROW_GAP_PX, agentsBadgeCount, groups, rowEstimate, rowInputs } from './derive'
import { WorkspaceRow } from './WorkspaceRow'
import { shortcutHint } from '../frame/shortcuts'

// A group of workspace rows; only those on screen in `scroller` are drawn.
function Group({ title, workspaces, spaced, scroller }: { title: string; workspaces: Workspace[]; spaced: boolean; scroller: HTMLElement | null }) {
  const inputs = useStore(useShallow(rowInputs))
  return (
    <section className={cn(spaced && 'mt-3')}>
      <div className="px-2 pt-2 pb-1 text-[11px] font-medium text-faint">{title}</div>
      <WindowedRows items={workspaces} keyOf={(w) => w.id} estimate={(w) => rowEstimate(inputs, w.id)} gap={ROW_GAP_PX} scroller={scroller}>
        {(w) => <WorkspaceRow key={w.id} ws={w} scroller={scroller} />}
      </WindowedRows>
    </section>
  )
}

function Footer() {
  const { user, theme, badge } = useStore(useShallow((s) => ({ user: s.user, theme: s.theme, badge: agentsBadgeCount(s.engines) })))
  const s = useStore.getState()
  const dark = theme === 'dark'
  return (
    <footer className="flex items-center gap-2 border-t border-line px-3 py-2.5">
      <span className="flex size-6 shrink-0 items-center justify-center rounded-full bg-accent text-[11px] font-semibold text-white uppercase">
        {user?.name ? user.name[0] : '?'}
      </span>
      <span className="min-w-0 flex-1 truncate text-[12px] text-muted">{user?.name ?? ''}</span>
      <IconButton label={dark ? 'Light theme' : 'Dark theme'} onClick={() => s.setPrefs({ theme: dark ? 'light' : 'dark' })}>
        {dark ? <Moon size={15} /> : <Sun size={15} />}
      </IconButton>
      <IconButton label="Agents" badge={badge} onClick={() => s.openDialog({ kind: 'agents' })}>
        <Bot size={15} />
      </IconButton>
      <IconButton label={`Settings (${shortcutHint('settings')})`} onClick={() => s.openDialog({ kind: 'settings' })}>
        <Settings size={15} />
      </IconButton>
    </footer>
  )
}

// The left column: workspaces (pinned first) with their panes or threads, and the user's footer.
export function Sidebar() {
  usePeriodicRefresh()
  const { mode, workspaces } = useStore(useShallow((s) => ({ mode: s.mode, workspaces: s.workspaces })))
  const code = mode === 'code'
  const { pinned, folders } = useMemo(() => groups(workspaces), [workspaces])
  // The list's element, once in the document: the rows follow its scrolling.
  const [list, setList] = useState<HTMLDivElement | null>(null)
  const s = useStore.getState()
  return (
    <aside
      data-sidebar=""
      className="flex shrink-0 flex-col overflow-hidden rounded-xl border border-line bg-panel"
      style={{ width: 'clamp(200px, 17vw, 248px)' }}
    >
      <div className="flex h-11 shrink-0 items-center justify-between px-3">
        <span className="text-[12px] font-medium text-muted">{code ? 'Workspaces' : 'Threads'}</span>
        <IconButton
          label={code ? 'Add workspace' : 'New thread'}
          onClick={() => (code ? s.openDialog({ kind: 'newWorkspace' }) : s.newThread())}
        >
          <Plus size={15} />
        </IconButton>
      </div>
      <div ref={setList} className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {workspaces.length === 0 ? (
          <div className="flex h-full flex-col items-center justify-center gap-2 px-4 text-center">
            <p className="text-[12px] text-faint">Add a project folder to start running agents in it.</p>
            <button
              type="button"
              className="text-[12px] font-medium text-accent hover:underline"
              onClick={() => s.openDialog({ kind: 'newWorkspace' })}
            >
              Add workspace
            </button>
          </div>
        ) : (
          <>
            {pinned.length > 0 && <Group title="Pinned" workspaces={pinned} spaced={false} scroller={list} />}
            {folders.length > 0 && <Group title="Folders" workspaces={folders} spaced={pinned.length > 0} scroller={list} />}
          </>
        )}
      </div>
      <Footer />
    </aside>
  )
}
