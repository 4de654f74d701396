import { shortcutKeys, shortcutRow, type ShortcutId } from '../../frame/shortcuts'
import type { Theme } from '../../store'

// The fixed contents of the Settings sections.

export type SectionId = 'general' | 'appearance' | 'notifications' | 'agents' | 'shortcuts'

export const THEME_CARDS: { id: Theme; label: string; frame: string; panel: string; line: string; ink: string; accent: string }[] = [
  { id: 'dark', label: 'Dark', frame: '#0a0a0b', panel: '#141415', line: '#262629', ink: '#ececee', accent: '#5b7bfa' },
  { id: 'light', label: 'Light', frame: '#ececee', panel: '#ffffff', line: '#e3e3e6', ink: '#17171a', accent: '#4565f0' },
]

export const TEXT_SIZES: { value: number; label: string }[] = [
  { value: 11.5, label: 'Small' },
  { value: 12.5, label: 'Default' },
  { value: 13.5, label: 'Large' },
  { value: 15, label: 'Largest' },
]

// The Settings list of shortcuts. A line names shortcuts of the table by id: one line, one
// shortcut under its own label; a line of several has a label of its own and shows their keys
// joined by "or".
export interface ShortcutLine {
  ids: readonly ShortcutId[]
  label?: string
}

export const SHORTCUT_GROUPS: { group: string; lines: ShortcutLine[] }[] = [
  {
    group: 'General',
    lines: [{ ids: ['palette'] }, { ids: ['settings'] }, { label: 'Code / Thread', ids: ['codeMode', 'threadMode'] }, { ids: ['addFolder'] }],
  },
  {
    group: 'Panes and tabs',
    lines: [
      { ids: ['terminalRight'] },
      { ids: ['terminalBelow'] },
      { ids: ['browser'] },
      { ids: ['newTab'] },
      { ids: ['closePane'] },
      { label: 'Previous / next pane', ids: ['previousPane', 'nextPane'] },
      { label: 'Previous / next tab', ids: ['previousTab', 'nextTab'] },
      { ids: ['zoom'] },
      { ids: ['find'] },
    ],
  },
  {
    group: 'Panels',
    lines: [{ ids: ['sidebar'] }, { ids: ['sidePanel'] }, { ids: ['files'] }, { ids: ['changes'] }],
  },
]

export function lineLabel(line: ShortcutLine): string {
  return line.label ?? shortcutRow(line.ids[0]!).label
}

// The key combinations a line shows, in the macOS form.
export function lineKeys(line: ShortcutLine): string[] {
  return line.ids.map(shortcutKeys)
}
