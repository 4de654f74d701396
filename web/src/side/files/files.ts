// Pure rules of the Files tab: the image and markdown tests, the size format, the git letters,
// the file kind icon and kind word, the shortened search row and the tree's refresh value.

import { hasStatus } from '../../errors'

const IMAGE = /\.(png|jpe?g|gif|webp|avif|bmp|ico)$/i

// Whether a path names an image the image viewer shows, by its extension in any letter case.
export function isImagePath(path: string): boolean {
  return IMAGE.test(path)
}

// Whether a path names a markdown file, by its extension in any letter case.
export function isMarkdownPath(path: string): boolean {
  return /\.(md|mdx|markdown)$/i.test(path)
}

// A byte count as "512 B", "1.5 KB", "3.0 MB" or "1.25 GB".
export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`
  return `${(n / 1024 ** 3).toFixed(2)} GB`
}

export type GitTone = 'warn' | 'ok' | 'bad' | 'accent'

// How a git status letter is drawn: the letter shown and its colour token, none for an unknown letter.
export function gitLetter(letter: string): { shown: string; tone?: GitTone } {
  switch (letter) {
    case 'M':
      return { shown: 'M', tone: 'warn' }
    case 'A':
      return { shown: 'A', tone: 'ok' }
    case '?':
      return { shown: 'U', tone: 'ok' }
    case 'D':
      return { shown: 'D', tone: 'bad' }
    case 'R':
      return { shown: 'R', tone: 'accent' }
    case 'U':
      return { shown: 'U', tone: 'bad' }
    default:
      return { shown: letter }
  }
}

// The text class of a git colour token.
export const GIT_TONE_CLASS: Record<GitTone, string> = {
  warn: 'text-warn',
  ok: 'text-ok',
  bad: 'text-bad',
  accent: 'text-accent',
}

export type FileKind = 'code' | 'json' | 'text' | 'image' | 'plain'

const CODE_EXTENSIONS = new Set(['ts', 'tsx', 'js', 'jsx', 'rs', 'py', 'swift', 'go', 'css', 'html'])

// The icon kind of a file name. The extension is the text after the last "." (the whole name
// without a dot) and compares exactly; images are recognised in any letter case.
export function fileKind(name: string): FileKind {
  const ext = name.slice(name.lastIndexOf('.') + 1)
  if (CODE_EXTENSIONS.has(ext)) return 'code'
  if (ext === 'json') return 'json'
  if (ext === 'md' || ext === 'txt') return 'text'
  if (isImagePath(name)) return 'image'
  return 'plain'
}

const KIND_WORDS: [extensions: string[], word: string][] = [
  [['dmg', 'iso', 'img', 'sparseimage'], 'Disk image'],
  [['zip', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'zst', '7z', 'rar'], 'Archive'],
  [['pdf'], 'PDF document'],
  [['mp4', 'mov', 'm4v', 'webm', 'mkv', 'avi'], 'Video'],
  [['mp3', 'wav', 'm4a', 'aac', 'flac', 'ogg'], 'Audio'],
  [['ttf', 'otf', 'woff', 'woff2'], 'Font'],
  [['sqlite', 'sqlite3', 'db'], 'Database'],
  [['psd', 'ai', 'sketch', 'fig', 'heic', 'tif', 'tiff', 'icns'], 'Image'],
  [['doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'pages', 'numbers', 'key'], 'Document'],
  [['pkg', 'exe', 'dll', 'so', 'dylib', 'a', 'o', 'wasm', 'node', 'class', 'jar'], 'Program file'],
]

// The kind word of a file without text: the first row whose extension ends the path, in any letter case.
export function kindWord(path: string): string {
  const lower = path.toLowerCase()
  for (const [extensions, word] of KIND_WORDS) {
    if (extensions.some((ext) => lower.endsWith(`.${ext}`))) return word
  }
  return 'Binary file'
}

// The workspace-relative path of a search result. The server writes the workspace's name and "/"
// first; the name may itself hold "/", so it is stripped whole when the text starts with it, and
// otherwise the first segment is.
export function searchRowPath(result: string, workspaceName: string | undefined): string {
  if (workspaceName !== undefined && workspaceName !== '' && result.startsWith(`${workspaceName}/`)) {
    return result.slice(workspaceName.length + 1)
  }
  const slash = result.indexOf('/')
  return slash < 0 ? result : result.slice(slash + 1)
}

// A tree node's refresh value: it changes on every Refresh and on every "git.changed" event.
export function refreshValue(refreshCounter: number, gitTick: number): number {
  return 100_000 * refreshCounter + gitTick
}

// The folder part of a path with its trailing "/", and the file name.
export function splitPath(path: string): { folder: string; name: string } {
  const slash = path.lastIndexOf('/')
  return { folder: path.slice(0, slash + 1), name: path.slice(slash + 1) }
}

// What the editor can show of a file: all its text, only its beginning (a too-large text file,
// read-only), or no text at all (binary, or too large with an empty beginning).
export function textCase(file: { binary: boolean; tooLarge: boolean; content: string }): 'text' | 'beginning' | 'none' {
  if (file.tooLarge && !file.binary && file.content !== '') return 'beginning'
  if (file.binary || file.tooLarge) return 'none'
  return 'text'
}

// Whether a save failure means the file changed on disk since it was read: the server refuses
// such a save with 409, and no other save failure with that status.
export function isStaleFailure(failure: unknown): boolean {
  return hasStatus(failure, 409)
}
