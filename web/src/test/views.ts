import {
  AddWorkspaceDialog, AgentsDialog, ChangesTab, CommandMenu, FileEditor, ImageViewer, LaunchPresetDialog, NotesView, PresetEditor,
  ResumeConversationDialog, SettingsDialog, SetupDialog,
} from '../lazyViews'

// Loads the code of views that load with their first use, so that tests draw them at once.
export const loadDialogs = () =>
  Promise.all(
    [AddWorkspaceDialog, AgentsDialog, CommandMenu, LaunchPresetDialog, PresetEditor, ResumeConversationDialog, SettingsDialog, SetupDialog].map(
      (v) => v.load(),
    ),
  )
export const loadSideViews = () => Promise.all([ChangesTab, FileEditor, ImageViewer, NotesView].map((v) => v.load()))
