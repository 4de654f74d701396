export { Sidebar } from './Sidebar'
export { WorkspaceRow } from './WorkspaceRow'
export * from './derive'
export { DRAG_START_PX, slotAt, usePaneDrag } from './drag'
