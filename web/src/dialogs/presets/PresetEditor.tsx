import { GitBranch, Globe, Plus, SquareTerminal, X } from 'lucide-react'
import { useState, type FormEvent } from 'react'
import { Button, EngineIcon, Field, IconButton, Select, Switch, cn, inputClass } from '../../kit'
import { toastError, useStore } from '../../store'
import type { Preset, PresetSeat } from '../../types'
import { DialogFrame } from '../DialogFrame'
import { MAX_COPIES, MAX_PANES, agentSeat, chooseKind, kindValue, paneCount, parseCopies, seatsToSave } from './seats'
import { DEFAULT_BROWSER_URL } from '../../browser/address'


const FIELD_PLACEHOLDER: Record<string, string> = {
  agent: 'Opening prompt (optional)',
  shell: 'Command to run, e.g. pnpm dev',
  browser: DEFAULT_BROWSER_URL,
}

// Edits a preset's name, seats and worktree choice; without a preset it makes a new one.
export function PresetEditor({ preset, onClose }: { preset?: Preset; onClose: () => void }) {
  const engines = useStore((s) => s.engines)
  const [name, setName] = useState(preset?.name ?? '')
  const [worktree, setWorktree] = useState(preset?.worktreePerAgent ?? true)
  const [seats, setSeats] = useState<PresetSeat[]>(() => (preset ? preset.seats.map((s) => ({ ...s })) : [agentSeat(engines, 2)]))
  const [saving, setSaving] = useState(false)
  const total = paneCount(seats)
  const canSave = name.trim() !== '' && seats.length > 0 && total <= MAX_PANES && !saving

  const edit = (i: number, seat: PresetSeat) => setSeats((all) => all.map((s, j) => (j === i ? seat : s)))
  const kindOptions = [
    ...engines.filter((e) => e.installed).map((e) => ({ value: `agent:${e.id}`, label: e.name, icon: <EngineIcon engine={e.id} size={14} /> })),
    { value: 'shell', label: 'Terminal', icon: <SquareTerminal size={14} aria-hidden="true" /> },
    { value: 'browser', label: 'Browser', icon: <Globe size={14} aria-hidden="true" /> },
  ]

  const save = async (e?: FormEvent) => {
    e?.preventDefault()
    if (!canSave) return
    setSaving(true)
    const s = useStore.getState()
    try {
      await s.savePreset({
        ...(preset ? { id: preset.id } : {}),
        name: name.trim(),
        seats: seatsToSave(seats),
        worktreePerAgent: worktree,
      })
    } catch (err) {
      toastError(err)
      setSaving(false)
      return
    }
    s.openDialog({ kind: 'launch' })
  }

  return (
    <DialogFrame title={preset ? 'Edit preset' : 'New preset'} onClose={onClose} width={580}>
      <form onSubmit={(e) => void save(e)} className="flex flex-col gap-4">
        <Field label="Name">
          <input autoFocus value={name} onChange={(e) => setName(e.target.value)} placeholder="Pair review" className={inputClass} />
        </Field>
        <div className="flex flex-col gap-2">
          <div className="flex items-center justify-between text-[12px] font-medium text-muted">
            <span>Seats</span>
            <span className={cn('font-normal', total > MAX_PANES ? 'text-bad' : 'text-faint')}>
              {total} of {MAX_PANES} panes
            </span>
          </div>
          {seats.map((seat, i) => (
            <div key={i} role="group" aria-label={`Seat ${i + 1}`} className="flex flex-col gap-2 rounded-xl border border-line p-2.5">
              <div className="flex items-center gap-3">
                <Select
                  className="w-48"
                  value={kindValue(seat)}
                  options={kindOptions}
                  onChange={(v) => edit(i, chooseKind(seat, v))}
                />
                <label className="inline-flex items-center gap-2 text-[12px] text-muted">
                  Copies
                  <input
                    type="number"
                    min={1}
                    max={MAX_COPIES}
                    step={1}
                    value={seat.copies}
                    onChange={(e) => edit(i, { ...seat, copies: parseCopies(e.target.value) })}
                    className={cn(inputClass, 'h-8 w-16 text-center')}
                  />
                </label>
                <span className="ml-auto">
                  <IconButton label="Remove seat" onClick={() => setSeats((all) => all.filter((_, j) => j !== i))}>
                    <X size={14} />
                  </IconButton>
                </span>
              </div>
              <input
                aria-label={FIELD_PLACEHOLDER[seat.kind]}
                value={(seat.kind === 'browser' ? seat.url : seat.prompt) ?? ''}
                onChange={(e) => edit(i, seat.kind === 'browser' ? { ...seat, url: e.target.value } : { ...seat, prompt: e.target.value })}
                placeholder={FIELD_PLACEHOLDER[seat.kind]}
                className={cn(inputClass, 'h-8', seat.kind !== 'agent' && 'font-mono')}
              />
            </div>
          ))}
          <button
            type="button"
            onClick={() => setSeats((all) => [...all, agentSeat(engines, 1)])}
            className="inline-flex items-center gap-1 self-start text-[12.5px] text-accent hover:underline"
          >
            <Plus size={13} aria-hidden="true" /> Add seat
          </button>
        </div>
        <div className="flex items-center gap-2.5 text-[13px]">
          <Switch checked={worktree} onChange={setWorktree} label="Give every agent its own git worktree" />
          <span className="inline-flex items-center gap-1 text-muted">
            <GitBranch size={13} aria-hidden="true" /> Give every agent its own git worktree
          </span>
        </div>
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={() => useStore.getState().openDialog({ kind: 'launch' })}>
            Back
          </Button>
          <Button type="submit" disabled={!canSave}>
            Save preset
          </Button>
        </div>
      </form>
    </DialogFrame>
  )
}
