// Front matter: a first line "---", at least one line, then a closing line "---" or "..." with
// optional blanks or tabs after it. Line ends may be CR LF.

const FRONT = /^---\r?\n([^\n]*(?:\n[^\n]*)*?)\r?\n(?:---|\.\.\.)[ \t]*(?:\r?\n|$)/

// The front matter (carriage returns removed) and the text after its closing line; without
// front matter, the whole text as the body.
export function splitFrontMatter(text: string): { front?: string; body: string } {
  const m = FRONT.exec(text)
  if (!m) return { body: text }
  return { front: m[1]!.replace(/\r/g, ''), body: text.slice(m[0].length) }
}
