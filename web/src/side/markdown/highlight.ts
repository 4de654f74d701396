import { javascriptLanguage } from '@codemirror/lang-javascript'
import { cssLanguage } from '@codemirror/lang-css'
import { htmlLanguage } from '@codemirror/lang-html'
import { jsonLanguage } from '@codemirror/lang-json'
import { pythonLanguage } from '@codemirror/lang-python'
import { rustLanguage } from '@codemirror/lang-rust'
import type { Parser } from '@lezer/common'
import { classHighlighter, highlightCode } from '@lezer/highlight'

// Highlighting of code blocks with the editor's language parsers, as runs of text with the
// standard highlighter's class names. No markup is produced: the caller draws each run as text.

// Code longer than this is shown plain.
export const HIGHLIGHT_LIMIT = 200_000

const js = javascriptLanguage.parser
const PARSERS: Record<string, () => Parser> = {
  js: () => js,
  javascript: () => js,
  mjs: () => js,
  cjs: () => js,
  jsx: () => js.configure({ dialect: 'jsx' }),
  ts: () => js.configure({ dialect: 'ts' }),
  typescript: () => js.configure({ dialect: 'ts' }),
  tsx: () => js.configure({ dialect: 'ts jsx' }),
  json: () => jsonLanguage.parser,
  jsonc: () => jsonLanguage.parser,
  css: () => cssLanguage.parser,
  html: () => htmlLanguage.parser,
  rs: () => rustLanguage.parser,
  rust: () => rustLanguage.parser,
  py: () => pythonLanguage.parser,
  python: () => pythonLanguage.parser,
}

const configured = new Map<string, Parser>()

// The parser a fenced block's language word selects (its first word, in any case), if any.
export function codeParser(info: string): Parser | undefined {
  const word = info.trim().split(/\s+/)[0]!.toLowerCase()
  const make = Object.hasOwn(PARSERS, word) ? PARSERS[word] : undefined
  if (!make) return undefined
  let parser = configured.get(word)
  if (!parser) configured.set(word, (parser = make()))
  return parser
}

export interface Run {
  text: string
  // The highlighter's class names; none for plain text.
  classes?: string
}

// The highlighted runs of `code` in the language of `info`; undefined when the word selects no
// parser or the code is longer than the limit. Line breaks are "\n" runs.
export function highlightRuns(code: string, info: string): Run[] | undefined {
  const parser = code.length <= HIGHLIGHT_LIMIT ? codeParser(info) : undefined
  if (!parser) return undefined
  const runs: Run[] = []
  highlightCode(
    code,
    parser.parse(code),
    classHighlighter,
    (text, classes) => runs.push(classes ? { text, classes } : { text }),
    () => runs.push({ text: '\n' }),
  )
  return runs
}
