// Unified diff text turned into the rows the diff view draws.

export type DiffRow =
  | { kind: 'hunk'; text: string }
  | { kind: 'meta'; text: string }
  | { kind: 'add'; text: string; newLine: number }
  | { kind: 'del'; text: string; oldLine: number }
  | { kind: 'ctx'; text: string; oldLine: number; newLine: number }

const HUNK = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@(.*)$/
const TRUNCATED = '[diff truncated]'

// The rows of a diff. Outside a hunk only "Binary…" and "[diff truncated]" lines are kept (as meta
// rows); a hunk header sets both line counters (0 when it does not match the usual form). Inside a
// hunk "+", "-" and " " lines are numbered, and "\ …" lines become meta rows without the marker.
// Trailing empty context rows (the text's last line feed) are dropped.
export function parseDiff(text: string): DiffRow[] {
  const rows: DiffRow[] = []
  let inHunk = false
  let oldLine = 0
  let newLine = 0
  for (const line of text.split('\n')) {
    if (line.startsWith('@@')) {
      const m = HUNK.exec(line)
      oldLine = m ? Number(m[1]) : 0
      newLine = m ? Number(m[2]) : 0
      inHunk = true
      const rest = m ? m[3]!.trim() : ''
      rows.push({ kind: 'hunk', text: rest === '' ? `Line ${newLine}` : rest })
    } else if (!inHunk) {
      if (line.startsWith('Binary') || line.startsWith(TRUNCATED)) rows.push({ kind: 'meta', text: line })
    } else if (line.startsWith('+')) {
      rows.push({ kind: 'add', text: line.slice(1), newLine: newLine++ })
    } else if (line.startsWith('-')) {
      rows.push({ kind: 'del', text: line.slice(1), oldLine: oldLine++ })
    } else if (line.startsWith('\\')) {
      rows.push({ kind: 'meta', text: line.slice(2) })
    } else if (line.startsWith(TRUNCATED)) {
      rows.push({ kind: 'meta', text: line })
    } else if (line !== '' || oldLine !== 0 || newLine !== 0) {
      rows.push({ kind: 'ctx', text: line.slice(1), oldLine: oldLine++, newLine: newLine++ })
    }
  }
  while (rows.length > 0) {
    const last = rows[rows.length - 1]!
    if (last.kind !== 'ctx' || last.text !== '') break
    rows.pop()
  }
  return rows
}

// The numbers of added and removed lines among the rows.
export function diffCounts(rows: readonly DiffRow[]): { added: number; removed: number } {
  let added = 0
  let removed = 0
  for (const row of rows) {
    if (row.kind === 'add') added++
    else if (row.kind === 'del') removed++
  }
  return { added, removed }
}
