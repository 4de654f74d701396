import { isCommand } from '../keys'

// What a key event does in a terminal, decided before the widget sees it:
// "pass"     the widget handles it;
// "skip"     the widget leaves it to the page (command chords: the window's shortcuts and the
//            system's copy and paste);
// "newline"  the widget leaves it and ESC CR is sent instead (Shift+Enter where asked for).
// Plain Control combinations always pass, so Ctrl+C reaches the program.
export type KeyAction = 'pass' | 'skip' | 'newline'

type KeyLike = Pick<KeyboardEvent, 'type' | 'key' | 'code' | 'metaKey' | 'ctrlKey' | 'shiftKey' | 'altKey'>

export function terminalKeyAction(e: KeyLike, newlineOnShiftEnter: boolean): KeyAction {
  if (e.type !== 'keydown') return 'pass'
  if (isCommand(e)) return 'skip'
  const enter = e.key === 'Enter' || e.code === 'Enter' || e.code === 'NumpadEnter'
  if (newlineOnShiftEnter && enter && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) return 'newline'
  return 'pass'
}

// The input of Shift+Enter in an agent pane.
export const SHIFT_ENTER_INPUT = '\x1b\r'
