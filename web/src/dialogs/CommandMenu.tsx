import { Bot, Folder, Globe, History, MessagesSquare, Moon, PanelLeft, PanelRight, Rocket, SquareTerminal } from 'lucide-react'
import { useMemo, useState, type ReactNode } from 'react'
import { EngineIcon, ShortcutCaps, StatusDot, cn } from '../kit'
import { useStore } from '../store'
import { buildCommands, filterCommands, runCommand, type Command, type CommandIcon } from './commands'
import { clampIndex } from './conversations'
import { ListDialogFrame, ListGroupHeading, rowProps } from './ListDialogFrame'

const ICONS = {
  terminal: SquareTerminal, globe: Globe, rocket: Rocket, history: History, chats: MessagesSquare, folder: Folder, robot: Bot,
  panelLeft: PanelLeft, panelRight: PanelRight, moon: Moon,
}

function Icon({ icon }: { icon: CommandIcon }) {
  if (typeof icon === 'object') return <EngineIcon engine={icon.engine} size={14} />
  const Glyph = ICONS[icon]
  return <Glyph size={14} aria-hidden="true" />
}

function Meta({ command }: { command: Command }): ReactNode {
  const meta = command.meta
  if (!meta) return null
  const body =
    meta.kind === 'pane' ? (
      <>
        {meta.workspace} <StatusDot status={meta.status} />
      </>
    ) : meta.kind === 'thread' ? (
      meta.workspace
    ) : (
      <span className="font-mono">{meta.path}</span>
    )
  return <span className="ml-auto inline-flex max-w-[45%] min-w-0 items-center gap-1 truncate text-[11.5px] text-faint">{body}</span>
}

// The searchable list of every pane to open, action to run and place to go; its commands follow the
// store while it is open.
export function CommandMenu({ onClose }: { onClose: () => void }) {
  const state = useStore()
  const [query, setQuery] = useState('')
  const [activeIndex, setActive] = useState(0)
  const shown = useMemo(() => filterCommands(buildCommands(state), query), [state, query])
  const active = clampIndex(activeIndex, shown.length)
  const run = (c: Command) => runCommand(useStore.getState(), c)

  return (
    <ListDialogFrame
      label="Command menu"
      onClose={onClose}
      query={query}
      onQuery={(q) => {
        setQuery(q)
        setActive(0)
      }}
      placeholder="Open a pane, jump to an agent, run an action"
      count={shown.length}
      active={active}
      onActive={setActive}
      onEnter={() => shown[active] && run(shown[active])}
      enterLabel="run"
    >
      {shown.length === 0 ? (
        <div className="py-10 text-center text-[13px] text-faint">No results for “{query.trim()}”</div>
      ) : (
        shown.map((c, i) => (
          <div key={c.key}>
            {shown[i - 1]?.group !== c.group && <ListGroupHeading>{c.group}</ListGroupHeading>}
            <div
              {...rowProps(i, active, setActive, () => run(c))}
              className={cn(
                'flex h-8 cursor-default items-center gap-2.5 rounded-md px-2 text-[13px]',
                i === active ? 'bg-hover text-text' : 'text-muted',
              )}
            >
              <span className="inline-flex w-4 shrink-0 justify-center text-faint">
                <Icon icon={c.icon} />
              </span>
              <span className="min-w-0 truncate">{c.label}</span>
              <Meta command={c} />
              {c.hint && (
                <span className={cn('shrink-0', !c.meta && 'ml-auto')}>
                  <ShortcutCaps shortcut={c.hint} />
                </span>
              )}
            </div>
          </div>
        ))
      )}
    </ListDialogFrame>
  )
}
