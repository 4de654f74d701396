export { SidePanel } from './SidePanel'
export { useGitStatus, type GitStatusLoad } from './gitStatus'
export { isImagePath, sideContent, sidePanelWorkspace, type SideContent } from './panel'
