import { beforeAll, describe, it } from 'vitest'
import { PAGE_ORIGIN, suite } from '../../web/e2e/harness'
import { buildBareMarkdown } from '../../web/bench/pages'
import { RUNS, report, serveBare, type Page } from './support'

// The markdown preview of a generated 1 MB README (headings, paragraphs with links and emphasis,
// lists, tables, tsx and json fences, HTML blocks): time from setting the text to the article
// drawn, and the parse alone; anchor in the same run and page: the same text through `marked`
// into a div by innerHTML. `marked` is installed for this benchmark only, into bench/.out. A
// figure, never a pass or fail.
// Run: cd web && flock /tmp/port8787.lock npm run bench:files

const s = suite({ server: false })
const SIZE = 1_000_000

// A README of at least `size` characters made of numbered sections.
function readme(size: number): string {
  const parts: string[] = ['# Generated README\n\nA long document for the preview.\n']
  let length = parts[0]!.length
  for (let i = 0; length < size; i++) {
    const section = `
## Section ${i}

Paragraph ${i} with [a link](docs/file-${i}.md), *emphasis*, **strong text**, \`inline code\`, ~~old~~ and https://example.com/page/${i} in it.
Another line with [a reference][ref] and an anchor to [the top](#generated-readme) &copy; &mdash; done.

- an item with **bold**
- another with [a link](#section-${i})
  - a nested item
- [x] a done task

1. first
2. second

| Name | Count | Note |
|:--|:-:|--:|
| alpha | ${i} | *yes* |
| beta | ${i + 1} | \`no\` |

\`\`\`tsx
export function Item${i}({ name }: { name: string }) {
  return <li className="item">{name.toUpperCase()}</li>
}
\`\`\`

\`\`\`json
{ "id": ${i}, "name": "item-${i}", "tags": ["a", "b"], "ok": true }
\`\`\`

<div align="center"><strong>Note ${i}</strong>: an HTML block &amp; its text.</div>

> A quote with *emphasis* ${i}.
`
    parts.push(section)
    length += section.length
  }
  parts.push('\n[ref]: docs/reference.md\n')
  return parts.join('')
}

let bare: Record<string, Buffer>
const text = readme(SIZE)

beforeAll(async () => {
  bare = await buildBareMarkdown()
}, 300_000)

type Measure = '__preview' | '__parse' | '__marked'
const measure = (page: Page, fn: Measure) =>
  page.evaluate(([f, t]) => (window as unknown as Record<string, (t: string) => Promise<number> | number>)[f]!(t), [fn, text] as const)

describe(`markdown preview of a ${(text.length / 1e6).toFixed(2)} MB README`, () => {
  it('text to article drawn, and the parse alone; anchor: marked into innerHTML', async () => {
    const { page } = await s.context()
    await serveBare(page, bare)
    await page.goto(`${PAGE_ORIGIN}/bare/index.html`, { waitUntil: 'load' })
    const drawn: number[] = []
    const parse: number[] = []
    const anchor: number[] = []
    for (let i = 0; i < RUNS; i++) {
      drawn.push(await measure(page, '__preview'))
      parse.push(await measure(page, '__parse'))
      anchor.push(await measure(page, '__marked'))
    }
    report('text to article drawn', drawn, anchor)
    report('parse alone', parse, anchor)
  })
})
