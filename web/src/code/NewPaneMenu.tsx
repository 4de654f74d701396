import { useState } from 'react'
import { FolderTree, Globe, History, PanelsTopLeft, Rocket, Rows2, SquareTerminal, GitBranch } from 'lucide-react'
import { EngineIcon, MenuItem, MenuSeparator, Switch, cn, worktreeBranchName } from '../kit'
import { recordById, toastError, useStore } from '../store'
import type { Direction, PaneKind } from '../types'
import { engineNeed } from './panes'
import { shortcutHint } from '../frame/shortcuts'
import { DEFAULT_BROWSER_URL } from '../browser/address'


// A folder path short enough for the menu: over 34 characters, its first 14, "…" and its last 18.
export function menuPath(path: string): string {
  const chars = [...path]
  if (chars.length <= 34) return path
  return `${chars.slice(0, 14).join('')}…${chars.slice(-18).join('')}`
}

// The New-pane menu: panes to open beside a given pane, a new tab, a preset or an earlier
// conversation. The worktree switch starts off at every opening and keeps the menu open.
export function NewPaneMenu({
  workspaceId, tabId, besidePaneId, onClose,
}: {
  workspaceId: string
  tabId?: string
  besidePaneId?: string
  onClose: () => void
}) {
  const path = useStore((s) => recordById(s.workspaces, workspaceId)?.path ?? '')
  const engines = useStore((s) => s.engines)
  const [worktree, setWorktree] = useState(false)
  const s = useStore.getState()

  const open = (kind: PaneKind, direction: Direction, engine?: string) => {
    onClose()
    void s.openPane({
      workspaceId,
      kind,
      engine,
      tabId,
      besidePaneId,
      direction,
      url: kind === 'browser' ? DEFAULT_BROWSER_URL : undefined,
      worktreeBranch: worktree && kind !== 'browser' ? worktreeBranchName(engine) : undefined,
    })
  }
  const then = (run: () => void) => () => {
    onClose()
    run()
  }

  return (
    <div>
      <div className="px-2 pt-1.5 pb-1">
        <div className="text-[13px] font-semibold">New pane</div>
        <div className="truncate font-mono text-[11px] text-faint" title={path}>
          {menuPath(path)}
        </div>
      </div>
      <MenuSeparator />
      <MenuItem icon={<SquareTerminal size={14} />} label="Terminal" hint={shortcutHint('terminalRight')} onClick={() => open('shell', 'row')} />
      <MenuItem icon={<FolderTree size={14} />} label="Files in Sidebar" hint={shortcutHint('files')} onClick={then(() => s.toggleSide('files'))} />
      <MenuItem icon={<Globe size={14} />} label="Browser" hint={shortcutHint('browser')} onClick={() => open('browser', 'row')} />
      <MenuSeparator />
      {engines.map((e) => {
        const need = engineNeed(e)
        return (
          <MenuItem
            key={e.id}
            icon={<EngineIcon engine={e.id} size={14} />}
            label={<span className={cn(need && 'text-muted')}>{e.name}</span>}
            hint={need === 'install' ? 'Install' : need === 'login' ? 'Log in' : undefined}
            onClick={
              need ? then(() => s.openDialog({ kind: 'setup', engine: e.id, action: need })) : () => open('agent', 'row', e.id)
            }
          />
        )
      })}
      <div
        role="menuitemcheckbox"
        aria-checked={worktree}
        tabIndex={-1}
        onClick={(e) => {
          if (!(e.target as Element).closest('[role="switch"]')) setWorktree(!worktree)
        }}
        className="flex w-full cursor-default items-center gap-2 rounded-lg px-2 py-1.5 text-[13px] hover:bg-hover"
      >
        <span className="flex size-4 shrink-0 items-center justify-center text-muted">
          <GitBranch size={14} />
        </span>
        <span className="min-w-0 flex-1 truncate">In a new worktree</span>
        <Switch checked={worktree} onChange={setWorktree} label="In a new worktree" />
      </div>
      <MenuSeparator />
      <MenuItem icon={<Rows2 size={14} />} label="Split Down" hint={shortcutHint('terminalBelow')} onClick={() => open('shell', 'column')} />
      <MenuItem
        icon={<PanelsTopLeft size={14} />}
        label="New Tab"
        hint={shortcutHint('newTab')}
        onClick={then(() => void s.newTab(workspaceId).catch(toastError))}
      />
      <MenuItem icon={<Rocket size={14} />} label="Launch preset…" onClick={then(() => s.openDialog({ kind: 'launch', workspaceId }))} />
      <MenuItem
        icon={<History size={14} />}
        label="Resume conversation…"
        onClick={then(() => s.openDialog({ kind: 'conversations', workspaceId }))}
      />
    </div>
  )
}
