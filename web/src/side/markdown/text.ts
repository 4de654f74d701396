// Text rules of the preview: label normalization, entity decoding and inline code text.

// A link label as the reference table keys it: one leading "[" and one trailing "]" removed,
// trimmed, every run of white space one blank, lower-cased.
export function normalizeLabel(label: string): string {
  let s = label
  if (s.startsWith('[')) s = s.slice(1)
  if (s.endsWith(']')) s = s.slice(0, -1)
  return s.trim().replace(/\s+/g, ' ').toLowerCase()
}

const NAMED: Record<string, string> = {
  amp: '&',
  lt: '<',
  gt: '>',
  quot: '"',
  apos: "'",
  nbsp: '\u00a0',
  copy: '©',
  reg: '®',
  trade: '™',
  mdash: '—',
  ndash: '–',
  hellip: '…',
  rarr: '→',
  larr: '←',
  middot: '·',
  times: '×',
}

const ENTITY = /&(?:#([0-9]+)|#[xX]([0-9a-fA-F]+)|([A-Za-z][A-Za-z0-9]*));/g

// The text with every known entity replaced by its character: the sixteen names in any letter
// case, and decimal or hexadecimal references to a code point in 1..0x10FFFF. Anything else is
// kept as written. The result is text, never markup.
export function decodeEntities(text: string): string {
  if (!text.includes('&')) return text
  return text.replace(ENTITY, (whole, dec: string | undefined, hex: string | undefined, name: string | undefined) => {
    if (name !== undefined) return NAMED[name.toLowerCase()] ?? whole
    const code = dec !== undefined ? Number(dec) : parseInt(hex!, 16)
    return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole
  })
}

// The shown text of inline code from the source between its marks: white-space runs become one
// blank, then, unless the text is all blanks, one blank is removed at each end.
export function inlineCodeText(raw: string): string {
  let s = raw.replace(/\s+/g, ' ')
  if (/[^ ]/.test(s)) {
    if (s.startsWith(' ')) s = s.slice(1)
    if (s.endsWith(' ')) s = s.slice(0, -1)
  }
  return s
}

// Heading slugs of one document: the slug of a heading's source text, with "-1", "-2", …
// appended to later headings of the same slug. An empty slug is answered as undefined and
// counts nothing.
export function slugger(): (source: string) => string | undefined {
  const counts = new Map<string, number>()
  return (source) => {
    const slug = headingSlug(source)
    if (slug === '') return undefined
    const seen = counts.get(slug)
    counts.set(slug, (seen ?? -1) + 1)
    return seen === undefined ? slug : `${slug}-${seen + 1}`
  }
}

// The slug of a heading's source, before duplicates are counted.
export function headingSlug(source: string): string {
  return source
    .replace(/^[ \t]*#+[ \t]*/, '')
    .replace(/\r?\n[=-]+[ \t]*$/, '')
    .replace(/(?:[ \t]+#+)?[ \t]*$/, '')
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/[`*_~]/g, '')
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s_-]/gu, '')
    .trim()
    .replace(/\s/g, '-')
}

// The column alignments of a table's delimiter row, by column index.
export function tableAlignments(delimiterRow: string): ('center' | 'right' | undefined)[] {
  return delimiterRow
    .split('|')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '')
    .map((piece) => (piece.startsWith(':') && piece.endsWith(':') ? 'center' : piece.endsWith(':') ? 'right' : undefined))
}

// An HTML block reduced to its pictures (each `<img` tag's first quoted src and its alt) and its
// plain text: comments, script and style elements removed, other tags blanks, entities decoded,
// white space collapsed, trimmed.
export function reduceHtmlBlock(source: string): { pictures: { src?: string; alt: string }[]; text: string } {
  const pictures = [...source.matchAll(/<img[^>]*>/gi)].map(([tag]) => ({
    src: attribute(tag, 'src'),
    alt: attribute(tag, 'alt') ?? '',
  }))
  const text = decodeEntities(
    source
      .replace(/<!--[\s\S]*?(?:-->|$)/g, '')
      .replace(/<(script|style)\b[\s\S]*?(?:<\/\1\s*>|$)/gi, '')
      .replace(/<[A-Za-z/!?][^>]*>/g, ' '),
  )
    .replace(/\s+/g, ' ')
    .trim()
  return { pictures, text }
}

// The value of a tag's first `name` attribute written in single or double quotes.
function attribute(tag: string, name: string): string | undefined {
  const m = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`, 'i').exec(tag)
  return m ? (m[1] ?? m[2]) : undefined
}

// The text of a code block from its pieces: the code texts and quote marks among the block's
// direct children from the first code text on. The source between pieces and every code text
// are joined (one leading blank dropped after a quote mark, only line breaks kept before one:
// the blanks there are a container's), carriage returns removed, one
// final line break with trailing blanks removed, and up to `indent` leading blanks or tabs
// removed from every line that starts at the start of a source line (the first line of an
// indented block starts at its content already).
export function codeBlockText(source: string, pieces: { code: boolean; from: number; to: number }[], indent: number): string {
  const first = pieces.findIndex((p) => p.code)
  if (first < 0) return ''
  let out = ''
  let afterQuote = false
  const start = pieces[first]!.from
  let end = start
  for (const piece of pieces.slice(first)) {
    let gap = source.slice(end, piece.from)
    if (!piece.code) gap = gap.replace(/[^\n]/g, '')
    else if (afterQuote && (gap.startsWith(' ') || gap.startsWith('\t'))) gap = gap.slice(1)
    out += gap
    if (piece.code) out += source.slice(piece.from, piece.to)
    afterQuote = !piece.code
    end = piece.to
  }
  out = out.replace(/\r/g, '').replace(/\n[ \t]*$/, '')
  if (indent <= 0) return out
  const strip = new RegExp(`^[ \\t]{0,${indent}}`)
  const firstAtLineStart = start === 0 || source[start - 1] === '\n'
  return out
    .split('\n')
    .map((line, i) => (i === 0 && !firstAtLineStart ? line : line.replace(strip, '')))
    .join('\n')
}

// The indentation a code block's lines lose: the width of the block's line before the block,
// after the line's last quote mark and the one blank that follows it.
export function codeIndent(source: string, blockStart: number): number {
  const lead = source.slice(source.lastIndexOf('\n', blockStart - 1) + 1, blockStart)
  const quote = lead.lastIndexOf('>')
  if (quote < 0) return lead.length
  const blank = lead[quote + 1] === ' ' || lead[quote + 1] === '\t' ? 1 : 0
  return lead.length - (quote + 1 + blank)
}
