import { act, fireEvent, render, screen } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { useStore } from '../../store'
import { fakeApi, settle, type FakeApi } from '../../test/fakeApi'
import { MarkdownPreview } from './MarkdownPreview'

let f: FakeApi
let urls: string[]

beforeEach(() => {
  f = fakeApi()
  urls = []
  URL.createObjectURL = vi.fn(() => {
    urls.push(`blob:${urls.length}`)
    return urls[urls.length - 1]!
  })
  URL.revokeObjectURL = vi.fn()
})

function show(text: string, path = 'guide.md', onLink = vi.fn()) {
  const view = render(<MarkdownPreview text={text} workspaceId="w1" path={path} onLink={onLink} />)
  return { ...view, article: view.container.querySelector('article.md-view')!, onLink }
}

describe('markdown preview', () => {
  it('shows front matter first, then the document, with anchored headings counted per slug', () => {
    const { article } = show('---\ntitle: A\n...\n# Guide\n\n## Setup\n\ntext\n\n## Setup\n\n## Ünïcode API!\n')
    const front = article.querySelector('details.md-front')!
    expect(front.querySelector('summary')!.textContent).toBe('Front matter')
    expect(front.querySelector('pre code')!.textContent).toBe('title: A')
    expect(front.hasAttribute('open')).toBe(false)
    expect([...article.querySelectorAll('[data-anchor]')].map((h) => `${h.tagName}:${h.getAttribute('data-anchor')}`)).toEqual([
      'H1:guide', 'H2:setup', 'H2:setup-1', 'H2:ünïcode-api',
    ])
  })

  it('keeps raw HTML out: entities and reduced blocks are text, scripts and handlers vanish', () => {
    const { article } = show(
      '&lt;script&gt;alert(1)&lt;/script&gt; &copy; &unknown;\n\n<div onclick="x()">Text <b>bold</b><script>window.__x=1</script></div>\n\nInline <span style="color:red">tag</span><br/>next\n',
    )
    expect(article.querySelectorAll('script, b, span[style], div[onclick]').length).toBe(0)
    expect(article.querySelectorAll('[onclick], [style]').length).toBe(0)
    const paragraphs = [...article.querySelectorAll('p')].map((p) => p.textContent)
    expect(paragraphs).toEqual(['<script>alert(1)</script> © &unknown;', 'Text bold', 'Inline tagnext'])
    expect(article.querySelectorAll('p br').length).toBe(1)
  })

  it('looks up references from the document level only and shows a missing one as its source', () => {
    const { article, onLink } = show('[docs][] and [the guide][Docs] and [missing]\n\n> [quoted]: other.md\n\n[quoted]\n\n[Docs]: ./README.md\n')
    const links = screen.getAllByRole('link')
    expect(links.map((a) => [a.textContent, a.getAttribute('title')])).toEqual([
      ['docs', 'README.md'],
      ['the guide', 'README.md'],
    ])
    expect(article.textContent).toContain('[missing]')
    expect(article.textContent).toContain('[quoted]')
    fireEvent.click(links[1]!)
    expect(onLink).toHaveBeenCalledWith('README.md')
  })

  it('classifies link targets: files resolve from the folder, other schemes and walks above the root are text', () => {
    f.openExternal.mockResolvedValue(undefined)
    const { onLink } = show(
      '[g](guide.md#install "The guide") [esc](../../x.md) [up](../top.md) [js](javascript:alert(1)) [w](HTTPS://example.com/) www.x.org me@x.org <a@b.org>\n',
      'docs/index.md',
    )
    const links = screen.getAllByRole('link')
    expect(links.map((a) => [a.textContent, a.getAttribute('title')])).toEqual([
      ['g', 'The guide'],
      ['up', 'top.md'],
      ['w', 'HTTPS://example.com/'],
      ['www.x.org', 'https://www.x.org'],
    ])
    fireEvent.keyDown(links[0]!, { key: 'Enter' })
    expect(onLink).toHaveBeenCalledWith('docs/guide.md')
    fireEvent.click(links[3]!)
    expect(f.openExternal).toHaveBeenCalledWith('https://www.x.org')
    expect(links.every((a) => a.tabIndex === 0)).toBe(true)
  })

  it('toasts a web link that fails to open', async () => {
    f.openExternal.mockRejectedValue(new Error('No browser'))
    show('[w](https://example.com/)\n')
    fireEvent.click(screen.getByRole('link'))
    await act(settle)
    expect(useStore.getState().toastMsg).toMatchObject({ text: 'No browser', tone: 'error' })
  })

  it('reads workspace pictures as blobs and shows every other picture as a link', async () => {
    f.readImage.mockResolvedValue(new Blob(['png']))
    const { article, unmount } = show(
      '<p><img src="a.png" alt="A"> Caption</p>\n\n![remote](https://example.com/r.png) ![](//cdn/x.png) ![](docs/diagram.svg) ![up](../../u.png)\n',
    )
    await act(settle)
    expect(f.readImage.mock.calls).toEqual([['w1', 'a.png']])
    const first = article.querySelector('p')!
    expect([...first.childNodes].map((n) => n.nodeName)).toEqual(['IMG', '#text', '#text'])
    expect(first.textContent).toBe(' Caption')
    expect([first.querySelector('img')!.getAttribute('src'), first.querySelector('img')!.alt]).toEqual(['blob:0', 'A'])
    const images = [...article.querySelectorAll('span.md-image')].map((s) => [s.textContent, s.querySelector('a')?.getAttribute('title') ?? null])
    expect(images).toEqual([
      ['remote', 'https://example.com/r.png'],
      ['x.png', null],
      ['diagram.svg', 'docs/diagram.svg'],
      ['up', null],
    ])
    unmount()
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:0')
  })

  it('draws tables with their alignments, tasks, lists and code', () => {
    const { article } = show(
      '| a | b | c |\n|:-:|--:|---|\n| 1 | 2 | 3 |\n\n- [x] done\n- [ ] to do\n\n3. three\n4. four\n\n```TSX\nconst a = <b/>\n```\n\n```go\nfunc main() {}\n```\n\nUse `  a   b ` here ~~gone~~.\n',
    )
    const align = (sel: string) => [...article.querySelectorAll<HTMLElement>(sel)].map((c) => c.style.textAlign)
    expect(align('th')).toEqual(['center', 'right', ''])
    expect(align('td')).toEqual(['center', 'right', ''])
    expect(article.querySelector('.md-table > table > thead > tr')).not.toBeNull()
    const checks = [...article.querySelectorAll('li.md-task .md-check')]
    expect(checks.map((c) => [c.getAttribute('aria-label'), c.hasAttribute('data-done')])).toEqual([
      ['Done', true],
      ['To do', false],
    ])
    expect(article.querySelector('ol')!.getAttribute('start')).toBe('3')
    const [tsx, go] = [...article.querySelectorAll('.md-code')]
    expect(tsx!.querySelector('span.tok-keyword')!.textContent).toBe('const')
    expect(tsx!.querySelector('code')!.textContent).toBe('const a = <b/>')
    expect(go!.querySelector('code')!.innerHTML).toBe('func main() {}')
    expect(article.querySelector('p > code')!.textContent).toBe('a b')
    expect(article.querySelector('del')!.textContent).toBe('gone')
  })

  it('copies the code text and says so for a while', async () => {
    vi.useFakeTimers()
    const writeText = vi.fn(() => Promise.resolve())
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    show('```js\nlet a = 1\n```\n')
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }))
    expect(writeText).toHaveBeenCalledWith('let a = 1')
    expect(screen.getByRole('button').textContent).toBe('Copied')
    act(() => vi.advanceTimersByTime(1199))
    expect(screen.getByRole('button').textContent).toBe('Copied')
    act(() => vi.advanceTimersByTime(1))
    expect(screen.getByRole('button').textContent).toBe('Copy')
    vi.useRealTimers()
  })

  it('rebuilds the elements only for a new text', () => {
    const onLink = vi.fn()
    const { article, rerender } = show('# One\n', 'a.md', onLink)
    const heading = article.querySelector('h1')
    rerender(<MarkdownPreview text={'# One\n'} workspaceId="w1" path="b/a.md" onLink={onLink} />)
    expect(article.querySelector('h1')).toBe(heading)
    rerender(<MarkdownPreview text={'# Two\n'} workspaceId="w1" path="b/a.md" onLink={onLink} />)
    expect(article.querySelector('h1')!.textContent!.trim()).toBe('Two')
  })
})
