import { Suspense, useEffect, useState } from 'react'
import { Check, CircleAlert, Copy } from 'lucide-react'
import { api } from '../../api'
import { Button, IconButton, useRequestToken } from '../../kit'
import { useStore } from '../../store'
import { TerminalHost } from '../../lazyViews'
import { DialogFrame } from '../DialogFrame'
import type { SetupAction } from './status'
import { errorText } from '../../errors'

const EXPLANATION: Record<SetupAction, string> = {
  install: 'This runs the official installer in a terminal. It may ask for your password.',
  login: 'Follow the prompts below. A browser window may open for you to approve the sign in.',
}

// The exit of a set-up: absent while it runs, else its code (null when the exit carried none).
type Exit = { code: number | null } | undefined

// Runs an agent's install or log-in command on the server and shows its terminal live. Every
// opening starts a new set-up; closing leaves the command running.
export function SetupDialog({ engine, action, onClose }: { engine: string; action: SetupAction; onClose: () => void }) {
  const descriptor = useStore((s) => s.engines.find((e) => e.id === engine))
  const refreshEngines = useStore((s) => s.refreshEngines)
  const openDialog = useStore((s) => s.openDialog)
  const [setup, setSetup] = useState<{ id: string; command: string } | undefined>()
  const [startError, setStartError] = useState<string | undefined>()
  const [exit, setExit] = useState<Exit>()
  const token = useRequestToken()

  useEffect(() => {
    const current = token.next()
    api.startSetup(engine, action).then(
      (answer) => current() && setSetup(answer),
      (e: unknown) => current() && setStartError(errorText(e)),
    )
  }, [token, engine, action])

  const name = descriptor?.name ?? engine
  const title = action === 'install' ? `Install ${name}` : `Log in to ${name}`
  const copy = () => {
    if (setup) navigator.clipboard?.writeText(setup.command).catch(() => {})
  }
  const onExit = (code: number | null) => {
    setExit({ code })
    refreshEngines().catch(() => {})
  }

  return (
    <DialogFrame title={title} onClose={onClose} width={720} dismissable={false}>
      <div className="flex flex-col gap-3">
        <p className="text-[12.5px] text-muted">{EXPLANATION[action]}</p>
        {setup && (
          <div className="flex items-center gap-2 rounded-lg border border-line py-1 pr-1 pl-3">
            <code className="min-w-0 flex-1 truncate font-mono text-[11.5px]" data-setup-command>
              {setup.command}
            </code>
            <IconButton label="Copy command" onClick={copy}>
              <Copy size={13} />
            </IconButton>
          </div>
        )}
        <div className="relative h-[340px] overflow-hidden rounded-lg border border-line bg-panel p-2" data-setup-terminal>
          {startError !== undefined && <p className="p-3 font-mono text-[12px] text-bad">{startError}</p>}
          {setup && (
            <Suspense fallback={null}>
              <TerminalHost
                sessionKey={setup.id}
                connect={(cb) => api.openSetupTerminal(setup.id, cb)}
                focused
                onExit={onExit}
              />
            </Suspense>
          )}
        </div>
        <div className="flex items-center gap-2">
          <div className="min-w-0 flex-1 text-[12.5px]" data-setup-status>
            <SetupStatus action={action} exit={exit} loggedIn={descriptor?.auth?.loggedIn} />
          </div>
          <Button variant="ghost" onClick={() => openDialog({ kind: 'agents' })}>
            All agents
          </Button>
          <Button onClick={onClose}>{exit ? 'Done' : 'Close'}</Button>
        </div>
      </div>
    </DialogFrame>
  )
}

// The footer's status line; a log-in's result follows the store's current descriptor.
function SetupStatus({ action, exit, loggedIn }: { action: SetupAction; exit: Exit; loggedIn: boolean | undefined }) {
  if (!exit) return <span className="text-faint">Running…</span>
  if (exit.code === null || exit.code === 0) {
    const text = action === 'install' ? 'Installed.' : loggedIn === false ? 'Finished, but it still looks signed out.' : 'Signed in.'
    return (
      <span className="flex items-center gap-1 text-ok">
        <Check size={13} />
        {text}
      </span>
    )
  }
  return (
    <span className="flex items-center gap-1 text-bad">
      <CircleAlert size={13} /> Exited with code {exit.code}. Check the output above.
    </span>
  )
}
