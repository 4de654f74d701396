// Where preview links and pictures lead: the class of a target, the target of an autolink, and
// the resolution of a relative path against the file's folder.

// Whether a text starts with a URI scheme: a letter, then letters, digits, "+", "." or "-", then ":".
export function hasScheme(text: string): boolean {
  return /^[A-Za-z][A-Za-z0-9+.-]*:/.test(text)
}

export type TargetKind = 'web' | 'anchor' | 'none' | 'file'

// The one class of a link target: an http or https URL (any case) is a web link, "#…" an anchor,
// another scheme or "//…" no link, and anything else a workspace file.
export function targetKind(target: string): TargetKind {
  if (/^https?:\/\//i.test(target)) return 'web'
  if (target.startsWith('#')) return 'anchor'
  if (hasScheme(target) || target.startsWith('//')) return 'none'
  return 'file'
}

// The heading slug an anchor target names: the text after "#", URI-decoded and lower-cased;
// undefined when the decoding fails (no heading matches it).
export function anchorSlug(target: string): string | undefined {
  try {
    return decodeURIComponent(target.slice(1)).toLowerCase()
  } catch {
    return undefined
  }
}

// The target of an autolink's text. Written in angle brackets: the text when it has a scheme,
// else "mailto:" and the text. Bare: the text when it has a scheme, "mailto:" and the text for
// an e-mail address, else "https://" and the text.
export function autolinkTarget(text: string, bracketed: boolean): string {
  if (hasScheme(text)) return text
  if (bracketed || /^[^\s/@]+@[^\s/@]+$/.test(text)) return `mailto:${text}`
  return `https://${text}`
}

// The workspace path a relative target names from `folder` (empty at the workspace root): cut
// at the first "?" or "#", URI-decoded (kept as written when that fails), "/" first starts at
// the root, "." and empty segments skipped, ".." one folder up. Undefined for an empty result
// or a walk above the root.
export function resolvePath(target: string, folder: string): string | undefined {
  let path = target.replace(/[?#].*$/s, '')
  try {
    path = decodeURIComponent(path)
  } catch {
    // Malformed escapes: the text as written.
  }
  if (path === '') return undefined
  const parts = path.startsWith('/') ? [] : folder.split('/').filter((s) => s !== '')
  for (const segment of path.split('/')) {
    if (segment === '' || segment === '.') continue
    if (segment === '..') {
      if (parts.length === 0) return undefined
      parts.pop()
    } else {
      parts.push(segment)
    }
  }
  return parts.length === 0 ? undefined : parts.join('/')
}

// The folder of a workspace path: everything before its last "/", empty at the root.
export function folderOf(path: string): string {
  const slash = path.lastIndexOf('/')
  return slash < 0 ? '' : path.slice(0, slash)
}
