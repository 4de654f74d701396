import { describe, expect, it } from 'vitest'
import { splitFrontMatter } from './frontMatter'
import { HIGHLIGHT_LIMIT, highlightRuns } from './highlight'
import { anchorSlug, autolinkTarget, folderOf, resolvePath, targetKind } from './links'
import { markdownParser } from './render'
import { codeBlockText, codeIndent, decodeEntities, headingSlug, inlineCodeText, normalizeLabel, reduceHtmlBlock, slugger, tableAlignments } from './text'

describe('front matter', () => {
  it.each([
    ['---\ntitle: A\n---\n# Body\n', 'title: A', '# Body\n'],
    ['---\ntitle: A\n...\nBody', 'title: A', 'Body'],
    ['---\r\ntitle: A\r\nb: 2\r\n---  \r\nBody', 'title: A\nb: 2', 'Body'],
    ['---\ntitle: A\n---\t', 'title: A', ''],
    ['---\n\n---\nBody', '', 'Body'],
  ])('%j has front matter %j and body %j', (text, front, body) => {
    expect(splitFrontMatter(text)).toEqual({ front, body })
  })

  it.each([
    ['no fence on the first line', '\n---\na: 1\n---\n'],
    ['no line between the fences', '---\n---\nBody'],
    ['no closing fence', '---\na: 1\nBody'],
    ['text after the closing fence', '---\na: 1\n--- x\nBody'],
    ['an opening fence with more', '----\na: 1\n---\n'],
  ])('none with %s', (_, text) => {
    expect(splitFrontMatter(text)).toEqual({ body: text })
  })
})

describe('label normalization', () => {
  it.each([
    ['[Docs]', 'docs'],
    ['  Some \t  Label\n here ', 'some label here'],
    ['[[x]]', '[x]'],
    ['[]', ''],
  ])('%j → %j', (label, key) => {
    expect(normalizeLabel(label)).toBe(key)
  })
})

describe('entities', () => {
  it.each([
    ['&copy; &unknown; &#x1F600;', '© &unknown; 😀'],
    ['&AMP; &Lt; &quot;&apos;', '& < "\''],
    ['&nbsp;&reg;&trade;&mdash;&ndash;&hellip;&rarr;&larr;&middot;&times;&gt;', '\u00a0®™—–…→←·×>'],
    ['&#65;&#X42;&#x63;', 'ABc'],
    ['&#0; &#x110000; &#99999999999;', '&#0; &#x110000; &#99999999999;'],
    ['&lt;script&gt;', '<script>'],
    ['a & b; &copy', 'a & b; &copy'],
  ])('%j → %j', (text, decoded) => {
    expect(decodeEntities(text)).toBe(decoded)
  })
})

describe('inline code text', () => {
  it.each([
    [' a ', 'a'],
    ['  a  b\n c ', 'a b c'],
    [' a', 'a'],
    ['   ', ' '],
    ['a', 'a'],
  ])('%j → %j', (raw, shown) => {
    expect(inlineCodeText(raw)).toBe(shown)
  })
})

describe('heading slugs', () => {
  it.each([
    ['## Ünïcode API!', 'ünïcode-api'],
    ['# Title ##  ', 'title'],
    ['Setext title\n====', 'setext-title'],
    ['Setext two\n---  ', 'setext-two'],
    ['## See [the docs](a.md) and ![pic](p.png)', 'see-the-docs-and-pic'],
    ['### `code`_x_ *y* ~~z~~', 'codex-y-z'],
    ['## a  b', 'a--b'],
    ['## Привет, мир 42', 'привет-мир-42'],
    ['## C# and snake-case', 'c-and-snake-case'],
  ])('%j → %j', (source, slug) => {
    expect(headingSlug(source)).toBe(slug)
  })

  it('counts duplicates per slug and gives an empty slug none', () => {
    const slug = slugger()
    expect(['## Setup', '## Setup', '## Other', '## Setup', '## !!!', '## Other'].map(slug)).toEqual([
      'setup', 'setup-1', 'other', 'setup-2', undefined, 'other-1',
    ])
  })
})

describe('table alignments', () => {
  it.each([
    ['|:-:|--:|', ['center', 'right']],
    ['| :--- | :---: | ---: | --- |', [undefined, 'center', 'right', undefined]],
    ['--|:--', [undefined, undefined]],
  ])('%j', (row, align) => {
    expect(tableAlignments(row)).toEqual(align)
  })
})

describe('HTML block reduction', () => {
  it.each([
    ['<p><img src="a.png" alt="A"> Caption</p>', [{ src: 'a.png', alt: 'A' }], 'Caption'],
    ["<IMG alt='x' src='b.png' src=\"c.png\">", [{ src: 'b.png', alt: 'x' }], ''],
    ['<img data-src="no.png">', [{ alt: '' }], ''],
    ['<div>A <!-- hidden --> B<script>alert(1)</script> C</div>', [], 'A B C'],
    ['<style>p { color: red }</style><p>kept</p>', [], 'kept'],
    ['<p>x</p><script>never closed', [], 'x'],
    ['<p>&lt;script&gt; &amp;   more\n text</p>', [], '<script> & more text'],
    ['<!-- only a comment -->', [], ''],
  ])('%j', (source, pictures, text) => {
    expect(reduceHtmlBlock(source)).toEqual({ pictures, text })
  })
})

describe('relative paths', () => {
  it.each([
    ['docs/guide.md#install', '', 'docs/guide.md'],
    ['./README.md', '', 'README.md'],
    ['../../x.md', '', undefined],
    ['../x.md', 'docs', 'x.md'],
    ['../../x.md', 'a/b', 'x.md'],
    ['/top.md', 'a/b', 'top.md'],
    ['img/a%20b.png?v=2', 'docs', 'docs/img/a b.png'],
    ['%E0%A4%A', '', '%E0%A4%A'],
    ['.//a/./b', 'd', 'd/a/b'],
    ['#only', 'd', undefined],
    ['..', '', undefined],
    ['a/..', '', undefined],
  ])('%j from %j → %j', (target, folder, path) => {
    expect(resolvePath(target, folder)).toBe(path)
  })

  it.each([
    ['guide.md', ''],
    ['docs/guide.md', 'docs'],
    ['a/b/c.md', 'a/b'],
  ])('folder of %j is %j', (path, folder) => {
    expect(folderOf(path)).toBe(folder)
  })
})

describe('link targets', () => {
  it.each([
    ['https://example.com/', 'web'],
    ['HTTP://EXAMPLE.COM', 'web'],
    ['#setup', 'anchor'],
    ['javascript:alert(1)', 'none'],
    ['mailto:a@b.org', 'none'],
    ['//example.com/a.png', 'none'],
    ['http:/x', 'none'],
    ['docs/guide.md', 'file'],
    ['../../x.md', 'file'],
  ])('%j is %s', (target, kind) => {
    expect(targetKind(target)).toBe(kind)
  })

  it.each([
    ['#Setup', 'setup'],
    ['#%C3%BC', 'ü'],
    ['#%E0%A4%A', undefined],
  ])('anchor %j names %j', (target, slug) => {
    expect(anchorSlug(target)).toBe(slug)
  })

  it.each([
    ['www.x.org', false, 'https://www.x.org'],
    ['https://x.org/a', false, 'https://x.org/a'],
    ['me@x.org', false, 'mailto:me@x.org'],
    ['mailto:me@x.org', false, 'mailto:me@x.org'],
    ['me@x.org', true, 'mailto:me@x.org'],
    ['http://x.org', true, 'http://x.org'],
  ])('autolink %j (bracketed %s) → %j', (text, bracketed, target) => {
    expect(autolinkTarget(text, bracketed)).toBe(target)
  })
})

// The code block text of the first code block the parser finds in `text`.
function firstCodeText(text: string): string {
  const tree = markdownParser.parse(text)
  let out: string | undefined
  tree.iterate({
    enter(ref) {
      if (out !== undefined) return false
      if (ref.name !== 'FencedCode' && ref.name !== 'CodeBlock') return
      const node = ref.node
      const pieces: { code: boolean; from: number; to: number }[] = []
      for (let c = node.firstChild; c; c = c.nextSibling) {
        if (c.name === 'CodeText' || c.name === 'QuoteMark') pieces.push({ code: c.name === 'CodeText', from: c.from, to: c.to })
      }
      out = codeBlockText(text, pieces, codeIndent(text, node.from))
      return false
    },
  })
  return out ?? ''
}

describe('code block text', () => {
  it.each([
    ['a fenced block', '```\na\n  b\n```\n', 'a\n  b'],
    ['a fence opened with three blanks', '   ```\n   a\n     b\n  c\n```\n', 'a\n  b\nc'],
    ['an indented block', '    a\n      b\n    c\n', 'a\n  b\nc'],
    ['indented code in a list item', '- item\n\n        a\n          b\n', '  a\n    b'],
    ['indented code in a quote', '>     a\n>       b\n', 'a\n  b'],
    ['a fenced block in a quote in a list item', '- > ```\n  > a\n  >   b\n  > ```\n', 'a\n  b'],
    ['a fenced block in a list item', '- item\n\n  ```\n  a\n    b\n  ```\n', 'a\n  b'],
    ['a fenced block in a quote', '> ```\n> a\n>   b\n> ```\n', 'a\n  b'],
    ['CR LF line ends', '```\r\na\r\nb\r\n```\r\n', 'a\nb'],
    ['an unclosed fence with a trailing blank line', '```\na\n   ', 'a'],
  ])('%s', (_, text, code) => {
    expect(firstCodeText(text)).toBe(code)
  })
})

describe('highlighting', () => {
  const classesOf = (code: string, info: string) => highlightRuns(code, info)?.flatMap((r) => (r.classes ? r.classes.split(' ') : []))

  it('highlights a TSX block with the typed JSX dialect and keeps line breaks as text', () => {
    const code = 'const a: number = <div>{1}</div>\nexport type T = string'
    const runs = highlightRuns(code, 'TSX')!
    expect(runs.map((r) => r.text).join('')).toBe(code)
    expect(runs.some((r) => r.text === '\n' && r.classes === undefined)).toBe(true)
    expect(classesOf(code, 'TSX')).toEqual(expect.arrayContaining(['tok-keyword', 'tok-typeName', 'tok-number']))
  })

  it.each([
    ['js', 'let a = 1', 'tok-keyword'],
    ['jsx title="x"', 'let a = <b/>', 'tok-keyword'],
    ['json', '{"a": true}', 'tok-bool'],
    ['css', 'a { color: red }', 'tok-propertyName'],
    ['html', '<p class="x">t</p>', 'tok-string'],
    ['rust', 'fn main() {}', 'tok-keyword'],
    ['py', 'def f(): pass', 'tok-keyword'],
  ])('highlights %j', (info, code, cls) => {
    expect(classesOf(code, info)).toContain(cls)
  })

  it.each([
    ['go', 'func main() {}'],
    ['', 'let a = 1'],
    ['json', `[${'1,'.repeat(125_000)}1]`],
  ])('keeps a %j block of its length plain', (info, code) => {
    expect(highlightRuns(code, info)).toBeUndefined()
  })

  it('highlights right up to the limit', () => {
    const code = `"${'x'.repeat(HIGHLIGHT_LIMIT - 2)}"`
    expect(highlightRuns(code, 'json')).toEqual([{ text: code, classes: 'tok-string' }])
  })
})
