import { useEffect, useRef, useState } from 'react'
import { Download, LogIn, RefreshCw } from 'lucide-react'
import { Button, EngineIcon, IconButton, cn } from '../../kit'
import { useStore } from '../../store'
import { DialogFrame } from '../DialogFrame'
import { EngineStatusLine } from './EngineStatusLine'
import { engineAction, shortVersion } from './status'

// The agents with their status and their one set-up action; asks for a fresh list on every opening.
export function AgentsDialog({ onClose }: { onClose: () => void }) {
  const engines = useStore((s) => s.engines)
  const refreshEngines = useStore((s) => s.refreshEngines)
  const openDialog = useStore((s) => s.openDialog)
  const [checking, setChecking] = useState(false)
  // A check that ends after the dialog closed changes nothing.
  const open = useRef(true)
  useEffect(() => {
    open.current = true
    return () => {
      open.current = false
    }
  }, [])

  const check = () => {
    setChecking(true)
    refreshEngines()
      .catch(() => {})
      .finally(() => {
        if (open.current) setChecking(false)
      })
  }
  useEffect(check, [])

  return (
    <DialogFrame title="Agents" onClose={onClose} width={600}>
      <div className="mb-3 flex items-center justify-between gap-3">
        <p className="text-[12.5px] text-muted">Coding agents Vantrel can run. Each one uses your own account.</p>
        <IconButton label="Check again" onClick={check}>
          <RefreshCw size={14} className={cn(checking && 'animate-spin')} />
        </IconButton>
      </div>
      <div className="flex flex-col gap-2">
        {engines.map((e) => {
          const action = engineAction(e)
          const open = () => action && openDialog({ kind: 'setup', engine: e.id, action: action.action })
          return (
            <div key={e.id} className="flex items-center gap-3 rounded-xl border border-line p-3" data-engine-row={e.id}>
              <span className="grid size-10 shrink-0 place-items-center rounded-lg bg-raised">
                <EngineIcon engine={e.id} size={20} />
              </span>
              <div className="min-w-0 flex-1">
                <div className="flex items-baseline gap-2">
                  <span className="text-[13.5px] font-semibold">{e.name}</span>
                  {e.version && <span className="font-mono text-[11px] text-faint">v{shortVersion(e.version)}</span>}
                </div>
                <EngineStatusLine engine={e} />
              </div>
              {action?.label === 'Install' && (
                <Button onClick={open}>
                  <Download size={14} /> Install
                </Button>
              )}
              {action?.label === 'Log in' && (
                <Button onClick={open}>
                  <LogIn size={14} /> Log in
                </Button>
              )}
              {action?.label === 'Switch account' && (
                <Button variant="ghost" className="h-7 text-[12px]" onClick={open}>
                  Switch account
                </Button>
              )}
            </div>
          )
        })}
      </div>
    </DialogFrame>
  )
}
