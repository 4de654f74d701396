import { Bot, Folder, Globe, History, MessagesSquare, Moon, PanelLeft, PanelRight, Rocket, SquareTerminal } from 'lucide-react'
import { useMemo, useState, type ReactNode } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { EngineIcon, ShortcutCaps, StatusDot, cn } from '../kit'
import { useStore } from '../store'
import { CommandRows, commandInputs, runCommand, type Command, type CommandIcon } from './commands'
import { clampIndex } from './conversations'
import { LIST_HEADING_PX, ListDialogFrame, ListGroupHeading, rowProps } from './ListDialogFrame'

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

// A row's height.
const ROW_PX = 32

// The searchable list of every pane to open, action to run and place to go. Its rows are made
// once per change of what they are made from, each key filters them (typing on filters the rows
// kept), and only the rows on screen are drawn: their commands are the only ones made.
export function CommandMenu({ onClose }: { onClose: () => void }) {
  // `inputs` holds every member the commands read; the actions they call never change.
  const inputs = useStore(useShallow(commandInputs))
  const rows = useMemo(() => new CommandRows(useStore.getState()), [inputs])
  const filter = useMemo(() => rows.filterer(), [rows])
  const [query, setQuery] = useState('')
  const [activeIndex, setActive] = useState(0)
  // The positions of the rows shown.
  const shown = useMemo(() => filter(query), [filter, query])
  const active = clampIndex(activeIndex, shown.length)
  const run = (position: number) => runCommand(useStore.getState(), rows.command(position))
  // The rows shown that head their group, and the rows' heights: once per filtered list.
  const heads = useMemo(() => new Set(rows.groupHeads(shown)), [rows, shown])
  const heading = (i: number) => heads.has(i)
  const estimate = useMemo(() => {
    const heights = new Float64Array(shown.length).fill(ROW_PX)
    for (const i of heads) heights[i] = ROW_PX + LIST_HEADING_PX
    return heights
  }, [heads])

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
      rows={shown}
      keyOf={(p) => rows.key(p)}
      estimate={estimate}
      empty={<div className="py-10 text-center text-[13px] text-faint">No results for “{query.trim()}”</div>}
      active={active}
      onActive={setActive}
      onEnter={() => shown[active] !== undefined && run(shown[active])}
      enterLabel="run"
      renderRow={(p, i) => {
        const c = rows.command(p)
        return (
          <div key={c.key}>
            {heading(i) && <ListGroupHeading>{c.group}</ListGroupHeading>}
            <div
              {...rowProps(i, active, setActive, () => run(p))}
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
        )
      }}
    />
  )
}
