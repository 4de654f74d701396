export { cn } from './cn'
export { STATUS_WORDS, StatusDot, StatusPill, relativeTime, worktreeBranchName } from './status'
export {
  Button, Field, IconButton, KeyCap, MenuItem, MenuSection, MenuSeparator, Segmented, ShortcutCaps, Switch, badgeText, inputClass,
  type SegmentOption,
} from './controls'
export { Popover, popoverPosition } from './Popover'
export { Select, selectPlacement, type SelectOption } from './Select'
export { Tooltips, tooltipPosition } from './Tooltips'
export { EngineIcon, hasEngineMark } from './EngineIcon'
export { LogoMark } from './LogoMark'
export {
  createRequestToken, setResizeCursor, useDismiss, usePeriodicRefresh, useRequestToken, useWindowWidth, type RequestToken,
} from './hooks'
export { WindowedRows } from './WindowedRows'
