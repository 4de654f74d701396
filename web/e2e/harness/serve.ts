import { createHash } from 'node:crypto'
import { readFileSync, statSync } from 'node:fs'
import { extname, resolve, sep } from 'node:path'

// Serves the built page from web/dist the way the desktop shell serves its embedded files.

export const DIST = resolve(__dirname, '../../dist')
export const PAGE_ORIGIN = 'http://vantrel.localhost'

// The production content-security policy; the inline scripts' hashes join `script-src`.
export const PRODUCTION_POLICY: Record<string, string> = {
  'default-src': "'self'",
  'base-uri': "'none'",
  'connect-src': "'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*",
  'font-src': "'self' data:",
  'form-action': "'none'",
  'frame-src': 'http: https:',
  'img-src': "'self' data: blob:",
  'object-src': "'none'",
  'script-src': "'self'",
  'style-src': "'self' 'unsafe-inline'",
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
  '.txt': 'text/plain; charset=utf-8',
}

function decodePath(path: string): string {
  try {
    return decodeURIComponent(path)
  } catch {
    // Invalid escapes: decode what decodes, byte by byte, replacing the rest.
    const bytes: number[] = []
    for (let i = 0; i < path.length; i++) {
      const m = /^%([0-9a-fA-F]{2})/.exec(path.slice(i))
      if (m) {
        bytes.push(parseInt(m[1]!, 16))
        i += 2
      } else bytes.push(...Buffer.from(path[i]!))
    }
    return Buffer.from(bytes).toString('utf8')
  }
}

function isFile(path: string): boolean {
  try {
    return statSync(path).isFile()
  } catch {
    return false
  }
}

// The file of dist that a request path names: the path, then ".html", then "/index.html"
// appended, then the start page. Null when nothing inside dist matches.
export function resolvePagePath(pathname: string, dist = DIST): string | null {
  let path = decodePath(pathname)
  if (path.startsWith('/')) path = path.slice(1)
  if (path === '') path = 'index.html'
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, 'index.html']) {
    const full = resolve(dist, candidate)
    if (!full.startsWith(dist + sep)) continue
    if (isFile(full)) return full
  }
  return null
}

export function inlineScriptHashes(html: string): string[] {
  const hashes: string[] = []
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (/\bsrc\s*=/i.test(m[1]!)) continue
    hashes.push(`'sha256-${createHash('sha256').update(m[2]!, 'utf8').digest('base64')}'`)
  }
  return hashes
}

export function policyText(extraScripts: string[]): string {
  return Object.entries(PRODUCTION_POLICY)
    .map(([directive, sources]) => `${directive} ${directive === 'script-src' ? [sources, ...extraScripts].join(' ') : sources}`)
    .join('; ')
}

export interface Served {
  status: number
  headers: Record<string, string>
  body: Buffer
}

// The answer to a request of the page at `pathname`, from the build in `dist`.
export function servePage(pathname: string, dist = DIST): Served {
  const file = resolvePagePath(pathname, dist)
  if (!file) return { status: 404, headers: { 'content-type': 'text/plain' }, body: Buffer.from('Not found') }
  const body = readFileSync(file)
  const type = TYPES[extname(file)] ?? 'application/octet-stream'
  const headers: Record<string, string> = { 'content-type': type }
  if (type.startsWith('text/html')) headers['content-security-policy'] = policyText(inlineScriptHashes(body.toString('utf8')))
  return { status: 200, headers, body }
}
