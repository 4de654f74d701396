export { UsageButton } from './UsageButton'
export * from './usage'
