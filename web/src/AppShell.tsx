import { BootScreen } from './BootScreen'

// The root component. It shows the boot screen until the application frame takes over.
export function AppShell() {
  return <BootScreen />
}
