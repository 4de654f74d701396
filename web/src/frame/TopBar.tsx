import { Bell, Command, Download, PanelLeft, PanelRight } from 'lucide-react'
import { useShallow } from 'zustand/react/shallow'
import { runUpdateCheck, useUpdateStatus } from '../dialogs/settings/updates'
import { IconButton, LogoMark, Popover, Segmented, StatusDot } from '../kit'
import { NotificationsList } from '../notifications'
import { unreadCount, useStore, waitingCount, type Mode } from '../store'
import { UsageButton } from '../usage'
import { shortcutHint } from './shortcuts'

const MODES: { value: Mode; label: string }[] = [
  { value: 'code', label: 'Code' },
  { value: 'thread', label: 'Thread' },
]

// The pill shown while the desktop shell has an update on offer; a click asks the shell to check,
// which brings up its own install window.
function UpdatePill() {
  const version = useUpdateStatus()?.version
  if (!version) return null
  return (
    <button
      type="button"
      onClick={runUpdateCheck}
      title={`Version ${version} is ready to install`}
      className="pop-in inline-flex h-7 items-center gap-1.5 rounded-lg border border-accent/30 bg-accent-soft px-2.5 text-[12px] font-medium text-accent"
    >
      <Download size={13} />
      Update available
    </button>
  )
}

// The pill of agent panes that wait for the user; a click opens the first of them.
function WaitingPill() {
  const count = useStore((s) => waitingCount(s.panes))
  if (count === 0) return null
  const open = () => {
    const s = useStore.getState()
    const first = s.panes.find((p) => p.kind === 'agent' && p.status === 'waiting')
    if (first) s.openTarget({ type: 'pane', id: first.id })
  }
  return (
    <button
      type="button"
      onClick={open}
      className="inline-flex h-7 items-center gap-1.5 rounded-lg border border-bad/30 bg-bad/10 px-2.5 text-[12px] font-medium text-bad transition-colors hover:bg-bad/15"
    >
      <StatusDot status="waiting" />
      {count}
      {count === 1 ? ' needs you' : ' need you'}
    </button>
  )
}

// The bar across the top of the window. The header and its side groups are window-drag regions.
export function TopBar() {
  const { mode, sidebarOpen, sideOpen, unreadNotes } = useStore(
    useShallow((s) => ({ mode: s.mode, sidebarOpen: s.sidebarOpen, sideOpen: s.sideOpen, unreadNotes: unreadCount(s.notifications) })),
  )
  const s = useStore.getState()
  return (
    <header className="relative flex h-11 shrink-0 items-center justify-between px-3" data-drag-region="true">
      <div className="flex items-center" data-drag-region="true">
        <LogoMark size={18} />
        <span className="ml-2 text-[14px] font-semibold tracking-tight">Vantrel</span>
        <IconButton label={`Toggle sidebar (${shortcutHint('sidebar')})`} onClick={() => s.toggleSidebar()} active={!sidebarOpen} className="ml-3">
          <PanelLeft size={15} />
        </IconButton>
      </div>
      <div className="absolute left-1/2 -translate-x-1/2">
        <Segmented value={mode} options={MODES} onChange={(m) => s.setPrefs({ mode: m })} size="sm" />
      </div>
      <div className="flex items-center gap-1" data-drag-region="true">
        <UpdatePill />
        <WaitingPill />
        <IconButton label={`Command menu (${shortcutHint('palette')})`} onClick={() => s.openDialog({ kind: 'palette' })}>
          <Command size={15} />
        </IconButton>
        <UsageButton />
        <Popover
          align="right"
          width={340}
          trigger={(open, toggle) => (
            <IconButton label="Notifications" badge={unreadNotes} active={open} onClick={toggle}>
              <Bell size={15} />
            </IconButton>
          )}
        >
          {(close) => <NotificationsList close={close} />}
        </Popover>
        <IconButton label={`Toggle side panel (${shortcutHint('sidePanel')})`} onClick={() => s.toggleSide()} active={!sideOpen}>
          <PanelRight size={15} />
        </IconButton>
      </div>
    </header>
  )
}
