import { useEffect, useState } from 'react'
import { AppWindow, CodeXml, FolderOpen, SquareTerminal } from 'lucide-react'
import { api } from '../api'
import { MenuItem, MenuSection } from '../kit'
import { toastError } from '../store'
import type { OpenTarget } from '../types'
import { words } from '../words'

// The applications that open a folder, fetched once per page and shared by every section. A failed
// fetch leaves the file manager alone.
let openTargets: Promise<OpenTarget[]> | undefined
let loadedTargets: OpenTarget[] | undefined

export const FALLBACK_TARGETS: readonly OpenTarget[] = [{ id: 'finder', name: 'Finder' }]

export function loadOpenTargets(): Promise<OpenTarget[]> {
  openTargets ??= api
    .listOpenTargets()
    .catch(() => [...FALLBACK_TARGETS])
    .then((list) => (loadedTargets = list))
  return openTargets
}

// Forgets the fetched list, so the next section fetches again. For tests.
export function forgetOpenTargets(): void {
  openTargets = undefined
  loadedTargets = undefined
}

// The name a target is shown by: the file manager in the platform's word.
export function openTargetName(target: OpenTarget): string {
  return target.id === 'finder' ? words.fileManagerName : target.name
}

function TargetIcon({ id }: { id: string }) {
  if (id === 'finder') return <FolderOpen size={14} />
  if (id === 'terminal') return <SquareTerminal size={14} />
  if (id === 'vscode' || id === 'cursor' || id === 'zed' || id === 'windsurf') return <CodeXml size={14} />
  if (id === 'xcode') return <AppWindow size={14} />
  return null
}

// "Open in": one row per target; a click closes the menu and opens the folder (the workspace
// folder when no path is given) in that application. Shows nothing until the list is loaded.
export function OpenInSection({ workspaceId, path, onClose }: { workspaceId: string; path?: string; onClose: () => void }) {
  const [targets, setTargets] = useState<OpenTarget[] | undefined>(loadedTargets)
  useEffect(() => {
    let shown = true
    void loadOpenTargets().then((list) => {
      if (shown) setTargets(list)
    })
    return () => {
      shown = false
    }
  }, [])
  if (!targets || targets.length === 0) return null
  const open = (target: OpenTarget) => {
    onClose()
    api.openIn(workspaceId, target.id, path).catch(toastError)
  }
  return (
    <div>
      <MenuSection>Open in</MenuSection>
      {targets.map((t) => (
        <MenuItem key={t.id} icon={<TargetIcon id={t.id} />} label={openTargetName(t)} onClick={() => open(t)} />
      ))}
    </div>
  )
}
