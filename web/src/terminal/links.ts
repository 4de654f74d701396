// File paths in terminal output as links. A path may wrap over several rows; the rows of one
// logical line are joined before matching, and each match is mapped back to the cells it covers.

// The part of a terminal buffer the matcher reads; `getLine` is 0-based.
export interface BufferLike {
  readonly length: number
  getLine(y: number): { readonly isWrapped: boolean; translateToString(trimRight?: boolean): string } | undefined
}

export interface LogicalLine {
  text: string
  // Buffer row (0-based) of the first joined row.
  first: number
  // Text offset at which each joined row starts, in row order; starts[0] is 0.
  starts: number[]
}

// The logical line holding buffer row `y`: up while a row continues the one above, down while the
// next row continues it. Trailing blanks are dropped from the last row only, so blanks inside a
// wrapped path stay where they are.
export function logicalLine(buffer: BufferLike, y: number): LogicalLine {
  let first = y
  while (first > 0 && buffer.getLine(first)?.isWrapped) first--
  let last = y
  while (last + 1 < buffer.length && buffer.getLine(last + 1)?.isWrapped) last++
  let text = ''
  const starts: number[] = []
  for (let row = first; row <= last; row++) {
    starts.push(text.length)
    text += buffer.getLine(row)?.translateToString(row === last) ?? ''
  }
  return { text, first, starts }
}

// Paths with at least one folder, then the bare well-known names; each with its ":N" suffixes.
const NAME = '[A-Za-z0-9_@.+-]+'
const FOLDER_PATH =
  `(?<![A-Za-z0-9_/.:-])(?:/|~/|\\./|\\.\\./)?(?:${NAME}/)+${NAME}\\.[A-Za-z][A-Za-z0-9_]{0,7}(?::\\d+){0,2}(?![A-Za-z0-9_/])`
const BARE_NAME =
  '(?<![A-Za-z0-9_/.-])(?:package\\.json|README\\.md|Cargo\\.toml|tsconfig\\.json|AGENTS\\.md|CLAUDE\\.md)(?::\\d+)?(?![A-Za-z0-9_/])'
const FILE_LINK = new RegExp(`${FOLDER_PATH}|${BARE_NAME}`, 'g')

export interface FileMatch {
  // Text offsets of the match: first character and one past the last.
  start: number
  end: number
  path: string
  line?: number
}

// Every file link in `text`, left to right. The path is the match without its ":N" groups, the
// line the first group's number. Web addresses are not file links.
export function fileMatches(text: string): FileMatch[] {
  const out: FileMatch[] = []
  for (const m of text.matchAll(FILE_LINK)) {
    const suffix = /(?::\d+)+$/.exec(m[0])
    const path = suffix ? m[0].slice(0, suffix.index) : m[0]
    if (/^https?:/i.test(path)) continue
    const line = suffix ? Number(suffix[0].split(':')[1]) : undefined
    out.push({ start: m.index, end: m.index + m[0].length, path, ...(line === undefined ? {} : { line }) })
  }
  return out
}

// A cell of the buffer, 1-based, as link ranges give it.
export interface Cell {
  x: number
  y: number
}

export interface FileLink {
  start: Cell
  end: Cell
  path: string
  line?: number
}

function cellAt(line: LogicalLine, offset: number): Cell {
  let i = line.starts.length - 1
  while (i > 0 && line.starts[i]! > offset) i--
  return { x: offset - line.starts[i]! + 1, y: line.first + i + 1 }
}

// The file links that touch buffer row `y` (0-based), with their first and last cells.
export function fileLinksOnRow(buffer: BufferLike, y: number): FileLink[] {
  const line = logicalLine(buffer, y)
  const links: FileLink[] = []
  for (const m of fileMatches(line.text)) {
    const start = cellAt(line, m.start)
    const end = cellAt(line, m.end - 1)
    if (start.y > y + 1 || end.y < y + 1) continue
    links.push({ start, end, path: m.path, ...(m.line === undefined ? {} : { line: m.line }) })
  }
  return links
}

// The workspace-relative form of a clicked path: without a leading "./", then shortened by the
// pane's folder and then by the workspace folder where it starts with that folder and "/". Null
// when what remains still starts with "/" or "~", that is when it lies outside the workspace.
export function workspaceRelative(path: string, cwd?: string, root?: string): string | null {
  let p = path.startsWith('./') ? path.slice(2) : path
  for (const folder of [cwd, root]) {
    if (!folder) continue
    const prefix = folder.endsWith('/') ? folder : folder + '/'
    if (p.startsWith(prefix)) p = p.slice(prefix.length)
  }
  return p.startsWith('/') || p.startsWith('~') ? null : p
}
