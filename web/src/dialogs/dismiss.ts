import type { RefObject } from 'react'
import { useDismiss } from '../kit'

// The dismissal rule of a dialog, from mount to unmount: a mouse press outside the panel closes it,
// and so does Escape wherever the focus is, before a terminal or editor holding the focus sees it.
export function useDialogDismissal(panel: RefObject<HTMLElement | null>, close: () => void, active = true): void {
  useDismiss([panel], close, active, { firstEscape: true })
}
