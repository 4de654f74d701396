import { Suspense, useEffect, useReducer, useRef, type ReactNode } from 'react'
import {
  AddWorkspaceDialog, AgentsDialog, CommandMenu, LaunchPresetDialog, PresetEditor, ResumeConversationDialog, SettingsDialog,
  SetupDialog, type LazyView,
} from '../lazyViews'
import { useStore, type DialogRequest } from '../store'
import { ConfirmDialog } from './ConfirmDialog'

// Each request gets its own number, so a newer request unmounts the dialog of the older one even
// when both are of the same kind, and the older dialog's late answers find it gone.
const numbers = new WeakMap<DialogRequest, number>()
let counter = 0
function requestNumber(request: DialogRequest): number {
  let n = numbers.get(request)
  if (n === undefined) numbers.set(request, (n = ++counter))
  return n
}

// The dialogs whose code loads with their first request.
const LAZY: Partial<Record<DialogRequest['kind'], Pick<LazyView<never>, 'load' | 'ready'>>> = {
  palette: CommandMenu,
  conversations: ResumeConversationDialog,
  launch: LaunchPresetDialog,
  preset: PresetEditor,
  settings: SettingsDialog,
  newWorkspace: AddWorkspaceDialog,
  agents: AgentsDialog,
  setup: SetupDialog,
}

// The request whose dialog is shown: the store's current request once its dialog's code has
// loaded, and until then the one shown before. So a dialog that replaces another still does so in
// one change, and the focus goes on as it does between loaded dialogs.
function useShownRequest(dialog: DialogRequest | null): DialogRequest | null {
  const [, loadedNow] = useReducer((n: number) => n + 1, 0)
  const shown = useRef<DialogRequest | null>(null)
  const view = dialog ? LAZY[dialog.kind] : undefined
  const waiting = view !== undefined && !view.ready()
  if (!waiting) shown.current = dialog
  useEffect(() => {
    if (!waiting) return
    let live = true
    view.load().then(
      () => live && loadedNow(),
      () => {},
    )
    return () => {
      live = false
    }
  }, [view, waiting])
  return shown.current
}

// Shows the dialog of the store's current request; a kind without a dialog shows nothing.
export function DialogHost() {
  const dialog = useShownRequest(useStore((s) => s.dialog))
  const openDialog = useStore((s) => s.openDialog)
  return <Suspense fallback={null}>{dialogOf(dialog, openDialog)}</Suspense>
}

function dialogOf(dialog: DialogRequest | null, openDialog: (request: DialogRequest | null) => void): ReactNode {
  if (!dialog) return null
  const close = () => openDialog(null)
  const key = requestNumber(dialog)
  switch (dialog.kind) {
    case 'confirm':
      return <ConfirmDialog key={key} request={dialog} onClose={close} />
    case 'palette':
      return <CommandMenu key={key} onClose={close} />
    case 'conversations':
      return <ResumeConversationDialog key={key} workspaceId={dialog.workspaceId} onClose={close} />
    case 'launch':
      return <LaunchPresetDialog key={key} workspaceId={dialog.workspaceId} onClose={close} />
    case 'preset':
      return <PresetEditor key={key} preset={dialog.preset} onClose={close} />
    case 'settings':
      return <SettingsDialog key={key} onClose={close} />
    case 'newWorkspace':
      return <AddWorkspaceDialog key={key} onClose={close} />
    case 'agents':
      return <AgentsDialog key={key} onClose={close} />
    case 'setup':
      return <SetupDialog key={key} engine={dialog.engine} action={dialog.action} onClose={close} />
    default:
      return null
  }
}
