import { Suspense, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react'
import { FolderTree, GitCompareArrows, LayoutGrid, NotebookPen, X, type LucideIcon } from 'lucide-react'
import { useShallow } from 'zustand/react/shallow'
import { IconButton, cn, setResizeCursor, useWindowWidth } from '../kit'
import { useStore, type SideTab } from '../store'
import { ChangesTab, FileEditor, ImageViewer, NotesView } from '../lazyViews'
import { Dashboard } from './dashboard/Dashboard'
import { FileBrowser } from './files/FileBrowser'
import { useGitStatus } from './gitStatus'
import {
  SIDE_WIDTH_DEFAULT, TAB_LABELS_MIN_WINDOW, dragWidth, shownWidth, sideContent, sidePanelWorkspace, tabLabelsShown,
  type SideContent,
} from './panel'
import { shortcutHint } from '../frame/shortcuts'

const TABS: { id: SideTab; label: string; icon: LucideIcon }[] = [
  { id: 'dashboard', label: 'Dashboard', icon: LayoutGrid },
  { id: 'files', label: 'Files', icon: FolderTree },
  { id: 'changes', label: 'Changes', icon: GitCompareArrows },
  { id: 'notes', label: 'Notes', icon: NotebookPen },
]

// The strip over the panel's left edge. A drag writes the stored width on every move, starting from
// the stored width (not the drawn one), and saves it when the pointer is released anywhere; a double
// click saves the default width.
function ResizeHandle() {
  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.preventDefault()
    const startX = e.clientX
    const startWidth = useStore.getState().sideWidth
    setResizeCursor('col-resize')
    const move = (ev: PointerEvent) => useStore.setState({ sideWidth: dragWidth(startWidth, startX, ev.clientX) })
    const up = () => {
      setResizeCursor(null)
      window.removeEventListener('pointermove', move)
      window.removeEventListener('pointerup', up)
      const s = useStore.getState()
      s.setPrefs({ sideWidth: s.sideWidth })
    }
    window.addEventListener('pointermove', move)
    window.addEventListener('pointerup', up)
  }
  return (
    <div
      title="Drag to resize"
      onPointerDown={onPointerDown}
      onDoubleClick={() => useStore.getState().setPrefs({ sideWidth: SIDE_WIDTH_DEFAULT })}
      className="absolute inset-y-0 left-0 z-10 w-1.5 cursor-col-resize transition-colors hover:bg-accent/40"
    />
  )
}

function TabButton({
  tab, selected, showLabel, badge,
}: {
  tab: (typeof TABS)[number]
  selected: boolean
  showLabel: boolean
  badge?: number
}) {
  const Icon = tab.icon
  return (
    <button
      type="button"
      aria-pressed={selected}
      aria-label={tab.label}
      title={tab.label}
      onClick={() => useStore.getState().setPrefs({ sideTab: tab.id })}
      className={cn(
        'inline-flex h-7 shrink-0 items-center gap-1.5 rounded-md px-2 text-[12.5px] font-medium transition-colors',
        selected ? 'bg-hover text-text' : 'text-muted hover:text-text',
      )}
    >
      <Icon size={13} className="shrink-0" aria-hidden="true" />
      {showLabel && <span>{tab.label}</span>}
      {badge !== undefined && badge > 0 && (
        <span className="shrink-0 rounded-full bg-accent-soft px-1.5 text-[10.5px] text-accent tabular-nums">{badge}</span>
      )}
    </button>
  )
}

const px = (value: string) => Number.parseFloat(value) || 0

// The tab strip. Which labels show is measured after every render and whenever the strip or a
// label changes size (the panel's width, a font that finished loading, the badge's digits): the
// labels' widths come from a hidden copy of them in the buttons' own text style.
function TabStrip({ sideTab, wide, badge }: { sideTab: SideTab; wide: boolean; badge?: number }) {
  const selected = TABS.findIndex((t) => t.id === sideTab)
  const strip = useRef<HTMLDivElement>(null)
  const measures = useRef<HTMLDivElement>(null)
  const [shown, setShown] = useState<boolean[]>(() => TABS.map((_, i) => wide || i === selected))
  const rendered = TABS.map((_, i) => i === selected || (wide && shown[i] === true))
  const renderedRef = useRef(rendered)
  renderedRef.current = rendered

  useLayoutEffect(() => {
    const el = strip.current
    const labelEls = measures.current
    if (!el || !labelEls) return
    const fit = () => {
      const buttons = [...el.querySelectorAll<HTMLElement>(':scope > button')]
      const first = buttons[0]
      if (!first || buttons.length !== TABS.length) return
      const labelGap = px(getComputedStyle(first).columnGap)
      const labels = [...labelEls.children].map((l) => l.getBoundingClientRect().width + labelGap)
      const now = renderedRef.current
      const bare = buttons.reduce((sum, b, i) => sum + b.getBoundingClientRect().width - (now[i] && i !== selected ? labels[i] ?? 0 : 0), 0)
        + px(getComputedStyle(el).columnGap) * (buttons.length - 1)
      const next = tabLabelsShown(selected, wide, bare, labels, el.getBoundingClientRect().width)
      if (next.some((v, i) => v !== shown[i])) setShown(next)
    }
    fit()
    const observer = new ResizeObserver(fit)
    observer.observe(el)
    for (const l of labelEls.children) observer.observe(l)
    return () => observer.disconnect()
  })

  return (
    <div ref={strip} className="relative flex min-w-0 flex-1 items-center gap-0.5 overflow-hidden">
      {TABS.map((tab, i) => (
        <TabButton
          key={tab.id}
          tab={tab}
          selected={i === selected}
          showLabel={rendered[i] === true}
          badge={tab.id === 'changes' ? badge : undefined}
        />
      ))}
      <div ref={measures} aria-hidden="true" className="invisible absolute left-0 top-0 flex h-0 w-0 overflow-hidden text-[12.5px] font-medium">
        {TABS.map((tab) => <span key={tab.id} className="whitespace-nowrap">{tab.label}</span>)}
      </div>
    </div>
  )
}

function CentredText({ children }: { children: ReactNode }) {
  return <div className="p-6 text-center text-[13px] text-faint">{children}</div>
}

// The tab content. The changes list and the diff view are one view per workspace, so the commit
// box keeps its text while a diff is shown.
function Content({ content }: { content: SideContent }) {
  switch (content.view) {
    case 'dashboard':
      return <Dashboard />
    case 'text':
      return <CentredText>{content.text}</CentredText>
    case 'notes':
      return <NotesView key={content.key} workspaceId={content.workspaceId} />
    case 'fileBrowser':
      return <FileBrowser key={content.workspaceId} workspaceId={content.workspaceId} />
    case 'image':
      return <ImageViewer key={content.key} workspaceId={content.workspaceId} path={content.path} />
    case 'editor':
      return <FileEditor key={content.key} workspaceId={content.workspaceId} path={content.path} line={content.line} />
    case 'changes':
      return <ChangesTab key={content.workspaceId} workspaceId={content.workspaceId} />
    case 'diff':
      return <ChangesTab key={content.workspaceId} workspaceId={content.workspaceId} diff={content} />
  }
}

// The right-hand column: header with the four tabs, the Changes badge and "Hide panel", the resize
// handle, and the selected tab's content.
export function SidePanel() {
  const { sideTab, sideWidth, openFile, openDiff } = useStore(
    useShallow((s) => ({ sideTab: s.sideTab, sideWidth: s.sideWidth, openFile: s.openFile, openDiff: s.openDiff })),
  )
  const workspaceId = useStore(sidePanelWorkspace)
  const windowWidth = useWindowWidth()
  const git = useGitStatus(workspaceId)
  const allLabels = windowWidth >= TAB_LABELS_MIN_WINDOW
  const content = sideContent({ sideTab, openFile, openDiff }, workspaceId)
  return (
    <aside
      aria-label="Side panel"
      style={{ width: shownWidth(sideWidth, windowWidth) }}
      className="relative flex shrink-0 flex-col overflow-hidden rounded-xl border border-line bg-panel"
    >
      <ResizeHandle />
      <div className="flex h-10 shrink-0 items-center gap-0.5 border-b border-line px-1.5">
        <TabStrip sideTab={sideTab} wide={allLabels} badge={git.status?.files.length} />
        <IconButton label={`Hide panel (${shortcutHint('sidePanel')})`} onClick={() => useStore.getState().setPrefs({ sideOpen: false })}>
          <X size={14} />
        </IconButton>
      </div>
      <div className="flex min-h-0 flex-1 flex-col">
        <Suspense fallback={null}>
          <Content content={content} />
        </Suspense>
      </div>
    </aside>
  )
}
