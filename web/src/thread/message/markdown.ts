// The small markdown subset of assistant texts: fenced code, headings of levels 1 to 3, numbered
// and bulleted lists, paragraphs, and inline code and bold. Everything else stays plain text. The
// parser works on partial text: a fence that is still open runs to the end.

export type Inline = { type: 'text' | 'code' | 'bold'; text: string }

export type Block =
  | { type: 'code'; lang: string; code: string }
  | { type: 'heading'; level: 1 | 2 | 3; content: Inline[] }
  | { type: 'list'; ordered: boolean; items: Inline[][] }
  | { type: 'paragraph'; content: Inline[] }

const FENCE_OPEN = /```([A-Za-z0-9_-]*)\r?\n/g
const INLINE = /`[^`]+`|\*\*[^*]+\*\*/g
const HEADING = /^(#{1,3})\s+(.+)$/
const NUMBERED = /^\d+\.\s/
const BULLET = /^[•*]\s/

// A text cut at every backtick run and "**" run; the runs lose their markers.
export function parseInline(text: string): Inline[] {
  const out: Inline[] = []
  let at = 0
  for (const m of text.matchAll(INLINE)) {
    if (m.index > at) out.push({ type: 'text', text: text.slice(at, m.index) })
    const run = m[0]
    out.push(run.startsWith('`') ? { type: 'code', text: run.slice(1, -1) } : { type: 'bold', text: run.slice(2, -2) })
    at = m.index + run.length
  }
  if (at < text.length) out.push({ type: 'text', text: text.slice(at) })
  return out
}

function proseBlock(block: string): Block {
  const trimmed = block.trim()
  const heading = trimmed.includes('\n') ? null : HEADING.exec(trimmed)
  if (heading) return { type: 'heading', level: heading[1]!.length as 1 | 2 | 3, content: parseInline(heading[2]!) }
  // The lines of the block without the line breaks that lead or end it.
  const lines = block.replace(/^(?:\r?\n)+|(?:\r?\n)+$/g, '').split(/\r?\n/)
  for (const [ordered, marker] of [[true, NUMBERED], [false, BULLET]] as const) {
    if (lines.every((line) => marker.test(line))) {
      return { type: 'list', ordered, items: lines.map((line) => parseInline(line.replace(marker, ''))) }
    }
  }
  return { type: 'paragraph', content: parseInline(trimmed) }
}

function proseBlocks(prose: string, out: Block[]): void {
  for (const block of prose.split(/(?:\r?\n){2,}/)) {
    if (block.trim() !== '') out.push(proseBlock(block))
  }
}

// The blocks of one text part, in order.
export function parseMarkdownSubset(text: string): Block[] {
  const out: Block[] = []
  let at = 0
  while (at < text.length) {
    FENCE_OPEN.lastIndex = at
    const open = FENCE_OPEN.exec(text)
    if (!open) break
    proseBlocks(text.slice(at, open.index), out)
    const start = open.index + open[0].length
    const close = text.indexOf('```', start)
    const content = text.slice(start, close < 0 ? text.length : close)
    if (content !== '') out.push({ type: 'code', lang: open[1]!, code: content.replace(/\r?\n$/, '') })
    at = close < 0 ? text.length : close + 3
  }
  proseBlocks(text.slice(at), out)
  return out
}
