import { useStore, type DialogRequest } from '../store'
import { CommandMenu } from './CommandMenu'
import { AddWorkspaceDialog } from './AddWorkspaceDialog'
import { AgentsDialog } from './agents/AgentsDialog'
import { SetupDialog } from './agents/SetupDialog'
import { ConfirmDialog } from './ConfirmDialog'
import { LaunchPresetDialog } from './presets/LaunchPresetDialog'
import { PresetEditor } from './presets/PresetEditor'
import { ResumeConversationDialog } from './ResumeConversationDialog'
import { SettingsDialog } from './settings/SettingsDialog'

// Each request gets its own number, so a newer request unmounts the dialog of the older one even
// when both are of the same kind, and the older dialog's late answers find it gone.
const numbers = new WeakMap<DialogRequest, number>()
let counter = 0
function requestNumber(request: DialogRequest): number {
  let n = numbers.get(request)
  if (n === undefined) numbers.set(request, (n = ++counter))
  return n
}

// Shows the dialog of the store's current request; a kind without a dialog shows nothing.
export function DialogHost() {
  const dialog = useStore((s) => s.dialog)
  const openDialog = useStore((s) => s.openDialog)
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
