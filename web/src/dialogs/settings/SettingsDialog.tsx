import { ArrowRight, Bell, Bot, Download, Keyboard, Paintbrush, SlidersHorizontal, Volume2, X, type LucideIcon } from 'lucide-react'
import { Fragment, useEffect, useRef, useState, type ReactNode } from 'react'
import { appVersion, hasBridge } from '../../bridge'
import { Button, EngineIcon, IconButton, KeyCap, LogoMark, Segmented, Select, Switch, cn } from '../../kit'
import { keyCaps } from '../../keys'
import { playTone } from '../../notifications/tones'
import { runsThreads } from '../../engines'
import { useStore } from '../../store'
import { words } from '../../words'
import { EngineStatusLine } from '../agents/EngineStatusLine'
import { OVERLAY_CLASS } from '../DialogFrame'
import { ModalFrame } from '../ModalFrame'
import { SHORTCUT_GROUPS, TEXT_SIZES, THEME_CARDS, lineKeys, lineLabel, type SectionId } from './sections'
import { runUpdateCheck, useUpdateStatus } from './updates'

const SECTIONS: { id: SectionId; label: string; description: string; icon: LucideIcon }[] = [
  { id: 'general', label: 'General', description: 'Defaults for new work, and what this app is.', icon: SlidersHorizontal },
  { id: 'appearance', label: 'Appearance', description: 'Theme and terminal text.', icon: Paintbrush },
  { id: 'notifications', label: 'Notifications', description: 'How Vantrel tells you an agent finished or is waiting for you.', icon: Bell },
  { id: 'agents', label: 'Agents', description: `The coding agents on ${words.thisComputer}.`, icon: Bot },
  { id: 'shortcuts', label: 'Shortcuts', description: 'Everything you can do from the keyboard.', icon: Keyboard },
]

function Group({ heading, children }: { heading?: string; children: ReactNode }) {
  return (
    <section className="mb-5">
      {heading && <h3 className="mb-2 text-[12px] font-medium text-muted">{heading}</h3>}
      <div className="divide-y divide-line rounded-xl border border-line">{children}</div>
    </section>
  )
}

function Row({ label, description, children }: { label: ReactNode; description?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex min-h-[52px] items-center gap-4 px-4 py-2.5">
      <div className="min-w-0 flex-1">
        <div className="text-[13px] font-medium">{label}</div>
        {description && <div className="text-[12px] text-muted">{description}</div>}
      </div>
      {children}
    </div>
  )
}

function General() {
  const engines = useStore((s) => s.engines)
  const defaultEngine = useStore((s) => s.defaultEngine)
  const status = useUpdateStatus()
  const [version, setVersion] = useState<string | null>(null)
  useEffect(() => {
    if (!hasBridge()) return
    let live = true
    appVersion().then((v) => live && setVersion(v))
    return () => {
      live = false
    }
  }, [])
  const options = engines
    .filter((e) => e.installed && runsThreads(e.id))
    .map((e) => ({ value: e.id, label: e.name, icon: <EngineIcon engine={e.id} size={14} /> }))
  // The preference always changes; the composer follows only while no thread is active, since
  // changing an active thread's engine would move that thread to another agent.
  const choose = (engine: string) => {
    const s = useStore.getState()
    s.setPrefs({ defaultEngine: engine })
    if (s.activeThreadId === undefined) s.setComposer({ engine })
  }
  return (
    <>
      <Group heading="New threads">
        <Row label="Default engine" description="The agent a new thread starts with.">
          <Select className="w-44" value={defaultEngine} options={options} onChange={choose} />
        </Row>
      </Group>
      <Group heading="About">
        <div className="flex items-center gap-3 px-4 py-3">
          <LogoMark size={40} />
          <div className="min-w-0 flex-1">
            <div className="text-[14px] font-semibold">Vantrel</div>
            <div className="text-[12px] text-muted">Run coding agents side by side across your projects.</div>
          </div>
          {version && <span className="rounded border border-line px-1.5 py-0.5 font-mono text-[11px] text-muted">v{version}</span>}
        </div>
        {status && (
          <Row
            label={status.version ? 'Update available' : 'Updates'}
            description={
              status.version
                ? `Vantrel ${status.version} is ready to install.`
                : status.running
                  ? 'Vantrel checks once a day by itself.'
                  : "Updates aren't switched on in this build yet."
            }
          >
            {status.running &&
              (status.version ? (
                <Button className="h-7" onClick={runUpdateCheck}>
                  <Download size={13} aria-hidden="true" /> Install update
                </Button>
              ) : (
                <Button variant="ghost" className="h-7" onClick={runUpdateCheck}>
                  Check for updates
                </Button>
              ))}
          </Row>
        )}
      </Group>
    </>
  )
}

function Appearance() {
  const theme = useStore((s) => s.theme)
  const size = useStore((s) => s.terminalFontSize)
  const setPrefs = useStore((s) => s.setPrefs)
  return (
    <>
      <h3 className="mb-2 text-[12px] font-medium text-muted">Theme</h3>
      <div className="mb-5 grid grid-cols-2 gap-3">
        {THEME_CARDS.map((c) => {
          const current = c.id === theme
          return (
            <button
              key={c.id}
              type="button"
              aria-pressed={current}
              onClick={() => setPrefs({ theme: c.id })}
              className={cn('overflow-hidden rounded-xl border text-left', current ? 'border-accent' : 'border-line hover:border-line-strong')}
            >
              <div className="flex h-[92px] gap-1.5 p-2" style={{ background: c.frame }} aria-hidden="true">
                <div className="flex w-1/4 flex-col gap-1.5 pt-1">
                  {[70, 55, 62].map((w) => (
                    <span key={w} className="h-1.5 rounded" style={{ width: `${w}%`, background: c.line }} />
                  ))}
                </div>
                <div className="flex flex-1 flex-col gap-1.5 rounded-md border p-2" style={{ background: c.panel, borderColor: c.line }}>
                  {[80, 60, 70].map((w) => (
                    <span key={w} className="h-1.5 rounded" style={{ width: `${w}%`, background: c.ink, opacity: 0.35 }} />
                  ))}
                  <span className="h-1.5 w-1/4 rounded" style={{ background: c.accent }} />
                </div>
              </div>
              <div className="flex items-center gap-2 px-3 py-2 text-[13px]">
                <span className={cn('size-3 rounded-full border', current ? 'border-accent bg-accent' : 'border-line-strong')} />
                <span className={cn(current && 'font-medium')}>{c.label}</span>
              </div>
            </button>
          )
        })}
      </div>
      <Group heading="Terminal">
        <Row label="Text size">
          <Segmented
            size="sm"
            value={String(size)}
            options={TEXT_SIZES.map((t) => ({ value: String(t.value), label: t.label }))}
            onChange={(v) => setPrefs({ terminalFontSize: Number(v) })}
          />
        </Row>
        <div className="rounded-b-[11px] bg-panel px-4 py-3 font-mono" style={{ fontSize: size }} data-testid="terminal-sample">
          <div className="text-term-path">~/Projects/vantrel</div>
          <div>
            <span className="text-term-cmd">❯</span> git status <span className="text-faint">--short</span>
          </div>
        </div>
      </Group>
    </>
  )
}

function Notifications() {
  const sounds = useStore((s) => s.sounds)
  const notify = useStore((s) => s.notifyWhenAway)
  const setPrefs = useStore((s) => s.setPrefs)
  return (
    <Group>
      <Row label="Sounds" description="A soft chime when an agent finishes, and a double tap when one needs you.">
        <IconButton label="Play the chime" onClick={() => playTone('done')}>
          <Volume2 size={15} />
        </IconButton>
        <Switch checked={sounds} onChange={(v) => setPrefs({ sounds: v })} label="Sounds" />
      </Row>
      <Row
        label="Notify me"
        description={`${words.desktopNotification} when an agent finishes or needs you while Vantrel is in the background.`}
      >
        <Switch checked={notify} onChange={(v) => setPrefs({ notifyWhenAway: v })} label="Notify me" />
      </Row>
    </Group>
  )
}

function Agents() {
  const engines = useStore((s) => s.engines)
  const openDialog = useStore((s) => s.openDialog)
  return (
    <>
      <Group>
        {engines.map((e) => {
          const action = !e.installed ? 'install' : e.auth?.loggedIn === false ? 'login' : null
          return (
            <div key={e.id} className="flex min-h-[52px] items-center gap-3 px-4 py-2.5">
              <span className="inline-flex size-8 shrink-0 items-center justify-center rounded-lg border border-line">
                <EngineIcon engine={e.id} size={16} />
              </span>
              <div className="min-w-0 flex-1">
                <div className="text-[13px] font-medium">
                  {e.name} {e.version && <span className="font-mono text-[11px] font-normal text-faint">{e.version}</span>}
                </div>
                <EngineStatusLine engine={e} mark="dot" />
              </div>
              {action && (
                <Button variant="ghost" className="h-7" onClick={() => openDialog({ kind: 'setup', engine: e.id, action })}>
                  {action === 'install' ? 'Install' : 'Log in'} <ArrowRight size={13} aria-hidden="true" />
                </Button>
              )}
            </div>
          )
        })}
      </Group>
      <Button variant="ghost" onClick={() => openDialog({ kind: 'agents' })}>
        Manage agents
      </Button>
    </>
  )
}

function Shortcuts() {
  return (
    <>
      {SHORTCUT_GROUPS.map((g) => (
        <Group key={g.group} heading={g.group}>
          {g.lines.map((line) => (
            <div key={line.ids.join()} className="flex h-9 items-center justify-between px-4 text-[13px]">
              <span>{lineLabel(line)}</span>
              <span className="inline-flex items-center gap-1.5" data-testid="shortcut-keys">
                {lineKeys(line).map((keys, i) => (
                  <Fragment key={keys}>
                    {i > 0 && <span className="text-[11px] text-faint">or</span>}
                    <span className="inline-flex gap-0.5">
                      {keyCaps(keys).map((cap, j) => (
                        <KeyCap key={j}>{cap}</KeyCap>
                      ))}
                    </span>
                  </Fragment>
                ))}
              </span>
            </div>
          ))}
        </Group>
      ))}
    </>
  )
}

const BODIES: Record<SectionId, () => ReactNode> = {
  general: General, appearance: Appearance, notifications: Notifications, agents: Agents, shortcuts: Shortcuts,
}

// The user's preferences, the agents, the shortcuts and the application's identity; every control
// takes effect at once. Opens on General each time.
export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const content = useRef<HTMLDivElement>(null)
  const [section, setSection] = useState<SectionId>('general')
  useEffect(() => {
    if (content.current) content.current.scrollTop = 0
  }, [section])
  const current = SECTIONS.find((s) => s.id === section)!
  const Body = BODIES[section]
  return (
    <ModalFrame
      label="Settings"
      onClose={onClose}
      overlayClassName={`${OVERLAY_CLASS} grid place-items-center p-4`}
      className="pop-in flex h-[min(560px,calc(100vh-48px))] w-[780px] max-w-full overflow-hidden rounded-2xl border border-line bg-panel shadow-2xl shadow-black/40"
    >
      <nav className="flex w-48 shrink-0 flex-col border-r border-line bg-frame/60 p-2">
        <div className="px-2 pt-1.5 pb-2 text-[12px] text-faint">Settings</div>
        {SECTIONS.map((s) => (
          <button
            key={s.id}
            type="button"
            aria-current={s.id === section ? 'page' : undefined}
            onClick={() => setSection(s.id)}
            className={cn(
              'flex h-8 items-center gap-2 rounded-md px-2 text-[13px]',
              s.id === section ? 'bg-hover font-medium text-text' : 'text-muted hover:text-text',
            )}
          >
            <s.icon size={14} aria-hidden="true" />
            {s.label}
          </button>
        ))}
        <div className="mt-auto flex items-center gap-2 border-t border-line px-2 pt-2.5 pb-1 text-[12px] text-muted">
          <LogoMark size={16} /> Vantrel
        </div>
      </nav>
      <div className="flex min-w-0 flex-1 flex-col">
        <header className="flex shrink-0 items-start justify-between gap-3 px-6 pt-5 pb-4">
          <div>
            <h2 className="text-[16px] font-semibold">{current.label}</h2>
            <p className="text-[12.5px] text-muted">{current.description}</p>
          </div>
          <IconButton label="Close" onClick={onClose}>
            <X size={15} />
          </IconButton>
        </header>
        <div ref={content} className="min-h-0 flex-1 overflow-y-auto px-6 pb-6">
          <Body />
        </div>
      </div>
    </ModalFrame>
  )
}
