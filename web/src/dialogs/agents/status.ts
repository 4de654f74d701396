import type { EngineDescriptor } from '../../types'

export type EngineTone = 'ok' | 'warn' | 'off'

export interface EngineStatus {
  label: string
  tone: EngineTone
}

// The status of an agent as shown everywhere: whether it is installed and signed in.
export function engineStatus(e: Pick<EngineDescriptor, 'installed' | 'auth'>): EngineStatus {
  if (!e.installed) return { label: 'Not installed', tone: 'off' }
  if (!e.auth) return { label: 'Ready', tone: 'ok' }
  if (!e.auth.loggedIn) return { label: 'Not signed in', tone: 'warn' }
  if (e.auth.account) return { label: `Signed in as ${e.auth.account}`, tone: 'ok' }
  if (e.auth.method) return { label: `Signed in with ${e.auth.method}`, tone: 'ok' }
  return { label: 'Signed in', tone: 'ok' }
}

// The first dotted version number in a version text ("claude 2.0.14 (…)" gives 2.0.14), or the
// whole text when it holds none.
export function shortVersion(text: string): string {
  return /\d+(?:\.\d+)+/.exec(text)?.[0] ?? text
}

export type SetupAction = 'install' | 'login'

// The one set-up action an agent offers: install when missing, log in when signed out, else an
// account switch (also a log-in) when it has a log-in command; null when it offers none.
export function engineAction(
  e: Pick<EngineDescriptor, 'installed' | 'auth' | 'installCommand' | 'loginCommand'>,
): { action: SetupAction; label: 'Install' | 'Log in' | 'Switch account' } | null {
  if (!e.installed) return e.installCommand !== null ? { action: 'install', label: 'Install' } : null
  if (e.loginCommand === null) return null
  return e.auth && !e.auth.loggedIn ? { action: 'login', label: 'Log in' } : { action: 'login', label: 'Switch account' }
}
