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

// Shortcuts in the macOS form; a row's alternatives are shown joined by "or".
export const SHORTCUT_GROUPS: { group: string; rows: [label: string, keys: string[]][] }[] = [
  {
    group: 'General',
    rows: [['Command menu', ['⌘K']], ['Settings', ['⌘,']], ['Code / Thread', ['⌘1', '⌘2']], ['Add folder', ['⌘O']]],
  },
  {
    group: 'Panes and tabs',
    rows: [
      ['New terminal right', ['⌘D']],
      ['New terminal below', ['⇧⌘D']],
      ['Browser pane', ['⌥⌘B']],
      ['New tab', ['⌘T']],
      ['Close pane', ['⌘W']],
      ['Previous / next pane', ['⌘[', '⌘]']],
      ['Previous / next tab', ['⇧⌘[', '⇧⌘]']],
      ['Maximize pane', ['⇧⌘↵']],
      ['Find in terminal', ['⌘F']],
    ],
  },
  {
    group: 'Panels',
    rows: [['Sidebar', ['⌘B']], ['Side panel', ['⌘J']], ['Files', ['⌥⌘F']], ['Changes', ['⇧⌘G']]],
  },
]
