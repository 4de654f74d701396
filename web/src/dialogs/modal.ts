import { isCommand, isTab } from '../keys'

// The keyboard and focus rules of an open dialog. While a dialog is open it holds the keyboard:
// - the focus moves into its panel when it opens and is brought back whenever it lands outside;
// - Tab and Shift+Tab go round the panel's controls;
// - Escape closes a dismissable dialog and the dialog's own window key (the confirmation's Enter)
//   runs, wherever the focus is;
// - any other key aimed outside the panel reaches no pane, terminal, editor or field, and no
//   window listener; only command-key chords go on to the window's shortcuts, which hold their
//   own rules under a dialog;
// - when the last dialog closes and the focus has nowhere to be, it goes back to the element that
//   held it before the first dialog opened (or, when nothing held it, the element a pointer press
//   opened the dialog from); when that element cannot take the focus any more (a control shown
//   only under the pointer), its nearest ancestor that can takes it.
// At most one dialog is shown, but a dialog that replaces another mounts before the old one's
// clean-up has settled, so open dialogs form a stack whose top holds the keyboard.

export interface ModalEntry {
  panel: HTMLElement
  // Runs on Escape; answers whether it closed the dialog (a dialog that is not dismissable leaves
  // Escape to the control that has the focus).
  escape: () => boolean
  // The dialog's own key on the window; answers whether it took the key.
  windowKey?: (e: KeyboardEvent) => boolean
  // The element that held the focus before this chain of dialogs opened.
  opener: HTMLElement | null
  // The last control inside the panel that held the focus.
  last: HTMLElement | null
}

const stack: ModalEntry[] = []

export const topModal = (): ModalEntry | undefined => stack[stack.length - 1]

const TABBABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]',
  '[contenteditable]:not([contenteditable="false"])',
].join(', ')

// The controls of a panel that Tab reaches, in document order: enabled, shown, not taken out of
// the order by a negative tab index. A terminal's input counts although the widget hides it.
export function tabbables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => el.tabIndex >= 0 && !el.closest('[inert]') && (el.getClientRects().length > 0 || el.closest('.terminal-host') !== null),
  )
}

// The index Tab (or Shift+Tab, `back`) moves to among `count` controls from `current` (-1 when
// the focus is on none of them), going round at both ends.
export function nextIndex(current: number, count: number, back: boolean): number {
  if (count === 0) return -1
  if (current < 0) return back ? count - 1 : 0
  return (current + (back ? -1 : 1) + count) % count
}

// Puts the focus back into a panel: on the control that last held it, or on the panel itself.
function focusInto(entry: ModalEntry): void {
  const target = entry.last?.isConnected && entry.panel.contains(entry.last) ? entry.last : entry.panel
  target.focus({ preventScroll: true })
}

const holdsFocus = (el: Element | null): boolean => el !== null && el !== document.body && el.isConnected

// The element of the latest primary pointer press: a press on a control does not focus it in
// every engine.
let pressed: Element | null = null

// The element that a dialog opening now gives the focus back to: the focused element, else the
// element just pressed, or, when the new dialog replaces one that is open, that dialog's opener.
export function openerNow(): HTMLElement | null {
  const replaced = topModal()
  if (replaced) return replaced.opener
  const active = document.activeElement as HTMLElement | null
  if (holdsFocus(active)) return active
  return pressed instanceof HTMLElement && pressed.isConnected ? pressed : null
}

// Focuses `el`, or, when it cannot take the focus, its nearest ancestor that can.
function giveFocusBack(el: HTMLElement | null): void {
  for (let at = el; at && at !== document.body; at = at.parentElement) {
    at.focus({ preventScroll: true })
    if (document.activeElement === at) return
  }
}

export function pushModal(entry: ModalEntry): () => void {
  stack.push(entry)
  // A field that took the focus as it mounted (autoFocus) did so before the entry was pushed.
  const active = document.activeElement as HTMLElement | null
  if (active && active !== entry.panel && entry.panel.contains(active)) entry.last = active
  else if (!entry.panel.contains(active)) entry.panel.focus({ preventScroll: true })
  return () => {
    const at = stack.indexOf(entry)
    if (at >= 0) stack.splice(at, 1)
    // A dialog that replaces this one mounts in the same commit; wait for it before giving the
    // focus back. Focus that a view moved somewhere on purpose in the meantime stays there.
    queueMicrotask(() => {
      if (stack.length > 0 || holdsFocus(document.activeElement)) return
      if (entry.opener?.isConnected) giveFocusBack(entry.opener)
    })
  }
}

function onKeyDown(e: KeyboardEvent): void {
  const top = topModal()
  if (!top || e.isComposing) return
  const take = () => {
    e.preventDefault()
    e.stopImmediatePropagation()
  }
  if (e.key === 'Escape' && top.escape()) {
    take()
    return
  }
  if (top.windowKey?.(e)) {
    take()
    return
  }
  const target = e.target instanceof Node ? e.target : null
  const inside = target !== null && top.panel.contains(target)
  if (isTab(e) && !e.ctrlKey && !e.metaKey && !e.altKey) {
    take()
    const list = tabbables(top.panel)
    const active = document.activeElement as HTMLElement | null
    const next = list[nextIndex(active ? list.indexOf(active) : -1, list.length, e.shiftKey)]
    ;(next ?? top.panel).focus()
    return
  }
  if (inside) return
  // A key aimed outside the dialog (the focus was lost to the page's body): it goes no further
  // than the window, and only a command-key chord goes on to the shortcuts there.
  e.stopPropagation()
  if (!isCommand(e)) take()
  focusInto(top)
}

function onFocusIn(e: FocusEvent): void {
  const top = topModal()
  if (!top) return
  const target = e.target as HTMLElement | null
  if (target && top.panel.contains(target)) {
    if (target !== top.panel) top.last = target
    return
  }
  focusInto(top)
}

// Installed once, when the page's code loads and before any view mounts, so that this listener
// comes first among the window's capture listeners and a key held by a dialog never reaches a
// pane's own window listener.
if (typeof window !== 'undefined') {
  window.addEventListener('keydown', onKeyDown, true)
  document.addEventListener('focusin', onFocusIn, true)
  document.addEventListener(
    'pointerdown',
    (e) => {
      if (e.button === 0) pressed = e.target instanceof Element ? e.target : null
    },
    true,
  )
}
