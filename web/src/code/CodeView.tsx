import { useShallow } from 'zustand/react/shallow'
import { SplitView } from '../layout/SplitView'
import { activeTab as findActiveTab, recordById, useStore, workspaceTabs } from '../store'
import type { Pane } from '../types'
import { WelcomeScreen } from '../welcome/WelcomeScreen'
import { EmptyTab } from './EmptyTab'
import { PaneFrame } from './PaneFrame'
import { TabBar } from './TabBar'

const renderFrame = (pane: Pane) => <PaneFrame pane={pane} />

// The active workspace in Code mode: its tab bar over a stack of all its tabs, of which only the
// active one is visible. The others are hidden, never unmounted, so their terminals keep their size
// and connection. A workspace without tabs shows an empty-tab view bound to no tab. Without an
// active workspace the Welcome screen takes the place.
export function CodeView() {
  const workspace = useStore((s) => recordById(s.workspaces, s.activeWorkspaceId))
  const tabs = useStore(useShallow((s) => (workspace ? workspaceTabs(s.tabs, workspace.id) : [])))
  const active = useStore((s) => (workspace ? findActiveTab(s.tabs, s.activeTabByWorkspace, workspace.id) : undefined))
  if (!workspace) return <WelcomeScreen />
  return (
    <div className="flex h-full min-h-0 flex-col gap-2" data-code-view={workspace.id}>
      {tabs.length > 0 && <TabBar workspace={workspace} tabs={tabs} activeTab={active} />}
      <div className="relative min-h-0 flex-1">
        {tabs.length === 0 && <EmptyTab key={workspace.id} workspace={workspace} />}
        {tabs.map((tab) => {
          const shown = tab.id === active?.id
          return (
            <div
              key={tab.id}
              className="absolute inset-0"
              style={{ visibility: shown ? 'visible' : 'hidden' }}
              data-tab-panel={tab.id}
              aria-hidden={!shown}
            >
              {tab.layout ? (
                <SplitView tabId={tab.id} node={tab.layout} renderPane={renderFrame} />
              ) : (
                <EmptyTab workspace={workspace} tabId={tab.id} shown={shown} />
              )}
            </div>
          )
        })}
      </div>
    </div>
  )
}
