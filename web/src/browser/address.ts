// Addresses typed into a browser pane.

// The address a new browser pane opens on.
export const DEFAULT_BROWSER_URL = 'http://localhost:3000'

// The address of an entry: trimmed; a text without "scheme://" gets "http://" when it starts with
// "localhost", "127." or digits, a dot and digits, and "https://" otherwise. Null for a blank text.
export function normaliseAddress(text: string): string | null {
  const t = text.trim()
  if (t === '') return null
  if (/^[A-Za-z]+:\/\//.test(t)) return t
  return (/^(localhost|127\.|\d+\.\d+)/.test(t) ? 'http://' : 'https://') + t
}

// Whether an address is one a pane may show: it parses and its scheme is http or https.
export function isWebAddress(address: string): boolean {
  try {
    const { protocol } = new URL(address)
    return protocol === 'http:' || protocol === 'https:'
  } catch {
    return false
  }
}

// Whether an address names this machine: http or https directly followed by "localhost", "127.",
// "0.0.0.0" or "[::1]".
export function isLocalAddress(address: string): boolean {
  return /^https?:\/\/(localhost|127\.|0\.0\.0\.0|\[::1\])/i.test(address)
}

// The address in the refusal toast of an entry that is not http or https.
export const NOT_WEB_ADDRESS = 'URL must use http or https'
