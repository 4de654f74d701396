import { useEffect, useState } from 'react'
import { ArrowRight, FolderOpen, GitBranch, Plus } from 'lucide-react'
import { api } from '../api'
import { hasBridge } from '../bridge'
import { displayPath, folderName, pickProjectFolder } from '../dialogs/folders'
import { EngineStatusLine } from '../dialogs/agents/EngineStatusLine'
import type { SetupAction } from '../dialogs/agents/status'
import { EngineIcon, LogoMark, ShortcutCaps, relativeTime, useRequestToken } from '../kit'
import { toastError, useStore } from '../store'
import type { EngineDescriptor, FolderSuggestion } from '../types'
import { runsThreads } from '../engines'
import { shortcutKeys } from '../frame/shortcuts'

const SUGGESTIONS_SHOWN = 6

// A card's set-up action: install when missing, log in when signed out; none otherwise.
function cardAction(e: EngineDescriptor): { action: SetupAction; label: string } | null {
  if (!e.installed) return { action: 'install', label: 'Install' }
  if (e.auth && !e.auth.loggedIn) return { action: 'login', label: 'Log in' }
  return null
}

// Shown in the Code view while no workspace is active: readies the agents and adds a first project.
export function WelcomeScreen() {
  const engines = useStore((s) => s.engines)
  const home = useStore((s) => s.user?.home)
  const openDialog = useStore((s) => s.openDialog)
  const [suggestions, setSuggestions] = useState<FolderSuggestion[]>([])
  const [adding, setAdding] = useState<string | undefined>()
  const token = useRequestToken()
  const bridge = hasBridge()

  useEffect(() => {
    const current = token.next()
    api.suggestFolders().then(
      (list) => current() && setSuggestions(list.slice(0, SUGGESTIONS_SHOWN)),
      () => {},
    )
  }, [token])

  const add = async (path: string) => {
    setAdding(path)
    try {
      await useStore.getState().createWorkspace(folderName(path), path)
    } catch (e) {
      toastError(e)
      setAdding(undefined)
    }
  }

  const choose = async () => {
    if (!bridge) {
      openDialog({ kind: 'newWorkspace' })
      return
    }
    const path = await pickProjectFolder().catch(() => null)
    if (path) await add(path)
  }

  const cards = engines.filter((e) => runsThreads(e.id))
  return (
    <div className="h-full overflow-auto rounded-xl border border-line bg-panel p-8" data-welcome>
      <div className="mx-auto flex min-h-full max-w-[620px] flex-col justify-center">
        <div className="flex flex-col items-center text-center">
          <LogoMark size={40} />
          <h1 className="mt-4 text-[26px] font-semibold tracking-tight">Welcome to Vantrel</h1>
          <p className="mt-2 text-[14px] leading-relaxed text-muted">
            Run Claude Code and Codex side by side on your projects. Two quick steps and you are in.
          </p>
        </div>

        <StepHeading number={1} text="Your agents" className="mt-9" />
        <div className="grid grid-cols-2 gap-2">
          {cards.map((e) => {
            const action = cardAction(e)
            return (
              <button
                key={e.id}
                type="button"
                onClick={() => openDialog(action ? { kind: 'setup', engine: e.id, action: action.action } : { kind: 'agents' })}
                className="flex items-center gap-3 rounded-xl border border-line p-3 text-left transition hover:bg-hover"
                data-welcome-engine={e.id}
              >
                <span className="grid size-9 shrink-0 place-items-center rounded-lg bg-raised">
                  <EngineIcon engine={e.id} size={18} />
                </span>
                <span className="min-w-0 flex-1">
                  <span className="block text-[13px] font-semibold">{e.name}</span>
                  <EngineStatusLine engine={e} />
                </span>
                {action && (
                  <span className="flex shrink-0 items-center gap-1 text-[12px] font-medium text-accent">
                    {action.label}
                    <ArrowRight size={12} />
                  </span>
                )}
              </button>
            )
          })}
        </div>

        <StepHeading number={2} text="Add a project" className="mt-7" />
        <button
          type="button"
          onClick={() => void choose()}
          className="flex w-full items-center gap-3 rounded-xl border border-dashed border-line p-3 text-left transition hover:bg-hover"
          data-welcome-choose
        >
          <span className="grid size-9 shrink-0 place-items-center rounded-lg bg-accent/15 text-accent">
            <FolderOpen size={18} />
          </span>
          <span className="min-w-0 flex-1">
            <span className="block text-[13.5px] font-semibold">Choose a project folder…</span>
            <span className="block text-[12px] text-muted">
              {bridge ? 'Or drop a folder anywhere on this window.' : 'Type the path to a folder on your computer.'}
            </span>
          </span>
          <ShortcutCaps shortcut={shortcutKeys('addFolder')} />
        </button>

        {suggestions.length > 0 && (
          <div className="mt-3 grid grid-cols-2 gap-2">
            {suggestions.map((s) => (
              <button
                key={s.path}
                type="button"
                disabled={adding !== undefined}
                onClick={() => void add(s.path)}
                className="group flex min-w-0 items-center gap-2 rounded-lg border border-line px-2.5 py-2 text-left transition hover:bg-hover disabled:opacity-50"
                data-suggestion={s.path}
              >
                {s.isRepo ? <GitBranch size={14} className="shrink-0 text-muted" /> : <FolderOpen size={14} className="shrink-0 text-muted" />}
                <span className="min-w-0 flex-1">
                  <span className="block truncate text-[12.5px] font-medium">{s.name}</span>
                  <span className="block truncate font-mono text-[10.5px] text-faint">{displayPath(s.path, home)}</span>
                </span>
                <span className="shrink-0 text-[11px] text-faint group-hover:hidden">{relativeTime(s.modifiedAt)}</span>
                <Plus size={13} className="hidden shrink-0 text-accent group-hover:block" />
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  )
}

function StepHeading({ number, text, className }: { number: number; text: string; className?: string }) {
  return (
    <div className={`mb-2 flex items-center gap-2 text-[12px] font-medium text-faint ${className ?? ''}`}>
      <span className="grid size-4 place-items-center rounded-full border border-line text-[10px]">{number}</span>
      {text}
    </div>
  )
}
