export { ActivityChart, UsageButton, UsagePopover, WindowRow } from './UsageView'
export * from './usage'
