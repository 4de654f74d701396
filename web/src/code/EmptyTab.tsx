import { useEffect, useState, type ReactNode } from 'react'
import { GitBranch, Globe, History, Rocket, SquareTerminal } from 'lucide-react'
import { EngineIcon, Switch, cn, worktreeBranchName } from '../kit'
import { useStore } from '../store'
import type { EngineDescriptor, PaneKind, Preset, Workspace } from '../types'
import { SeatSummary } from '../dialogs/presets/SeatSummary'
import { addressHost, engineNeed } from './panes'
import { DEFAULT_BROWSER_URL } from '../browser/address'

function Card({
  icon, name, line, onClick, needy, label,
}: {
  icon: ReactNode
  name: string
  line?: ReactNode
  onClick: () => void
  needy?: boolean
  label?: string
}) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={onClick}
      className={cn(
        'flex min-w-0 items-center gap-2.5 rounded-xl border bg-raised p-2.5 text-left transition-colors hover:bg-hover',
        needy ? 'border-dashed border-line-strong' : 'border-line',
      )}
    >
      <span className={cn('inline-flex size-8 shrink-0 items-center justify-center rounded-lg border border-line bg-panel text-muted', needy && 'opacity-50')}>
        {icon}
      </span>
      <span className="min-w-0">
        <span className={cn('block truncate text-[13px] font-medium', needy && 'text-muted')}>{name}</span>
        {line}
      </span>
    </button>
  )
}

function AgentCard({ engine, onOpen }: { engine: EngineDescriptor; onOpen: () => void }) {
  const need = engineNeed(engine)
  const line =
    need === 'install' ? (
      <span className="block truncate text-[11.5px] text-faint">Not installed · Install</span>
    ) : need === 'login' ? (
      <span className="block truncate text-[11.5px] text-warn">Signed out · Log in</span>
    ) : undefined
  const onClick = need ? () => useStore.getState().openDialog({ kind: 'setup', engine: engine.id, action: need }) : onOpen
  return <Card icon={<EngineIcon engine={engine.id} size={16} />} name={engine.name} line={line} needy={!!need} onClick={onClick} />
}

function PresetCard({ preset, workspaceId }: { preset: Preset; workspaceId: string }) {
  return (
    <button
      type="button"
      onClick={() => void useStore.getState().launchPreset(preset.id, workspaceId)}
      className="flex min-w-0 items-center gap-2.5 rounded-xl border border-line bg-raised p-2.5 text-left transition-colors hover:bg-hover"
    >
      <Rocket size={15} className="shrink-0 text-muted" aria-hidden="true" />
      <span className="min-w-0 flex-1 truncate text-[13px] font-medium">{preset.name}</span>
      <span className="flex shrink-0 items-center gap-1.5 text-[11px] text-muted">
        <SeatSummary seats={preset.seats} small />
        {preset.worktreePerAgent && <GitBranch size={12} aria-label="Worktree per agent" />}
      </span>
    </button>
  )
}

// What an empty tab, or a workspace without tabs, offers: a card per agent, a terminal and a
// browser, the worktree switch and the presets. Bound to no tab, the server makes a tab for the
// first pane. The switch starts off whenever the view is shown anew.
export function EmptyTab({ workspace, tabId, shown = true }: { workspace: Workspace; tabId?: string; shown?: boolean }) {
  const engines = useStore((s) => s.engines)
  const presets = useStore((s) => s.presets)
  const [worktreeSwitch, setWorktree] = useState(false)
  useEffect(() => {
    if (shown) setWorktree(false)
  }, [shown])
  const canWorktree = !!workspace.branch
  const worktree = canWorktree && worktreeSwitch
  const s = useStore.getState()

  const open = (kind: PaneKind, engine?: string) =>
    void s.openPane({
      workspaceId: workspace.id,
      kind,
      engine,
      tabId,
      url: kind === 'browser' ? DEFAULT_BROWSER_URL : undefined,
      worktreeBranch: worktree && kind !== 'browser' ? worktreeBranchName(engine) : undefined,
    })

  return (
    <div className="h-full overflow-auto rounded-xl border border-line bg-panel" data-empty-tab={tabId ?? ''}>
      <div className="mx-auto flex min-h-full max-w-[640px] flex-col justify-center gap-6 px-6 py-10">
        <div>
          <h2 className="text-[24px] font-medium tracking-tight">
            What are we building in <b className="font-semibold">{workspace.name}</b>?
          </h2>
          <div className="mt-1.5 truncate font-mono text-[12px] text-muted">{workspace.path}</div>
        </div>
        <div className="grid grid-cols-3 gap-2">
          {engines.map((e) => (
            <AgentCard key={e.id} engine={e} onOpen={() => open('agent', e.id)} />
          ))}
          <Card
            icon={<SquareTerminal size={16} />}
            name="Terminal"
            line={<span className="block truncate text-[11.5px] text-faint">Login shell</span>}
            onClick={() => open('shell')}
          />
          <Card
            icon={<Globe size={16} />}
            name="Browser"
            line={<span className="block truncate text-[11.5px] text-faint">{addressHost(DEFAULT_BROWSER_URL)}</span>}
            onClick={() => open('browser')}
          />
        </div>
        <div
          className={cn('flex items-center gap-2.5 text-[12.5px]', canWorktree ? 'text-muted' : 'text-faint')}
          title={canWorktree ? undefined : 'This folder is not a git repository'}
          data-worktree-row=""
        >
          <Switch checked={worktree} onChange={setWorktree} disabled={!canWorktree} label="Run in a new git worktree" />
          <GitBranch size={13} className="shrink-0" aria-hidden="true" />
          <span>Run in a new git worktree so parallel agents never collide</span>
        </div>
        {presets.length > 0 && (
          <div>
            <div className="mb-2 flex items-center justify-between">
              <span className="text-[12px] font-medium text-muted">Presets</span>
              <button
                type="button"
                onClick={() => s.openDialog({ kind: 'preset' })}
                className="text-[12px] text-accent hover:underline"
              >
                New preset
              </button>
            </div>
            <div className="grid grid-cols-2 gap-2">
              {presets.map((p) => (
                <PresetCard key={p.id} preset={p} workspaceId={workspace.id} />
              ))}
            </div>
          </div>
        )}
        <button
          type="button"
          onClick={() => s.openDialog({ kind: 'conversations', workspaceId: workspace.id })}
          className="inline-flex items-center gap-1.5 self-start text-[12.5px] text-muted hover:text-text"
        >
          <History size={13} aria-hidden="true" />
          Resume an earlier conversation
        </button>
      </div>
    </div>
  )
}
