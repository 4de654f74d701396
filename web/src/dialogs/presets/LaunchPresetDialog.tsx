import { Folder, GitBranch, Pencil, Plus, Rocket, Trash2 } from 'lucide-react'
import { useState } from 'react'
import { Button, Field, IconButton, Select } from '../../kit'
import { useStore } from '../../store'
import type { Preset } from '../../types'
import { DialogFrame } from '../DialogFrame'
import { paneCount } from './seats'
import { SeatSummary } from './SeatSummary'

// The saved lineups, each launched into the chosen workspace as a new tab; leads to editing them.
export function LaunchPresetDialog({ workspaceId, onClose }: { workspaceId?: string; onClose: () => void }) {
  const workspaces = useStore((s) => s.workspaces)
  const presets = useStore((s) => s.presets)
  const [chosen, setChosen] = useState<string | undefined>(() => {
    const s = useStore.getState()
    return workspaceId ?? s.activeWorkspaceId ?? s.workspaces[0]?.id
  })
  const [launching, setLaunching] = useState<string>()
  const s = useStore.getState()

  const launch = async (preset: Preset) => {
    if (!chosen) return
    setLaunching(preset.id)
    try {
      await useStore.getState().launchPreset(preset.id, chosen)
    } finally {
      setLaunching(undefined)
    }
  }
  const remove = (preset: Preset) =>
    s.openDialog({
      kind: 'confirm',
      title: `Delete “${preset.name}”?`,
      body: 'The preset is removed. Panes it launched before are not affected.',
      action: 'Delete preset',
      danger: true,
      onConfirm: () => useStore.getState().deletePreset(preset.id).catch(() => {}),
    })

  return (
    <DialogFrame title="Launch preset" onClose={onClose} width={520}>
      <div className="flex flex-col gap-4">
        <Field label="Workspace">
          <Select
            value={chosen}
            onChange={setChosen}
            options={workspaces.map((w) => ({ value: w.id, label: w.name, icon: <Folder size={14} aria-hidden="true" /> }))}
          />
        </Field>
        <div className="flex flex-col gap-2">
          {presets.length === 0 && (
            <p className="py-3 text-center text-[13px] text-faint">No presets yet. A preset is a lineup you can launch again.</p>
          )}
          {presets.map((p) => {
            const n = paneCount(p.seats)
            return (
              <div key={p.id} role="group" aria-label={p.name} className="group flex items-center gap-3 rounded-xl border border-line px-3 py-2.5">
                <Rocket size={15} className="shrink-0 text-muted" aria-hidden="true" />
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2">
                    <span className="truncate text-[13px] font-medium">{p.name}</span>
                    {p.worktreePerAgent && (
                      <span title="Each agent gets its own worktree" className="inline-flex shrink-0 items-center gap-0.5 text-[11px] text-faint">
                        <GitBranch size={11} aria-hidden="true" /> worktrees
                      </span>
                    )}
                  </div>
                  <div className="mt-0.5 flex items-center gap-2 text-[11.5px] text-faint">
                    <SeatSummary seats={p.seats} small />
                    <span>{n === 1 ? '1 pane' : `${n} panes`}</span>
                  </div>
                </div>
                <span className="hidden items-center gap-0.5 group-hover:inline-flex">
                  <IconButton label="Edit" onClick={() => s.openDialog({ kind: 'preset', preset: p })}>
                    <Pencil size={13} />
                  </IconButton>
                  <IconButton label="Delete" onClick={() => remove(p)}>
                    <Trash2 size={13} />
                  </IconButton>
                </span>
                <Button className="h-7 px-2.5 text-[12px]" disabled={!chosen || launching !== undefined} onClick={() => void launch(p)}>
                  {launching === p.id ? 'Launching…' : 'Launch'}
                </Button>
              </div>
            )
          })}
        </div>
        <button
          type="button"
          onClick={() => s.openDialog({ kind: 'preset' })}
          className="flex h-9 items-center justify-center gap-1 rounded-xl border border-dashed border-line-strong text-[13px] text-muted hover:bg-hover hover:text-text"
        >
          <Plus size={14} aria-hidden="true" /> New preset
        </button>
      </div>
    </DialogFrame>
  )
}
