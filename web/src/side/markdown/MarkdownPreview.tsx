import './markdown.css'
import { useMemo, useRef } from 'react'
import { folderOf } from './links'
import { PreviewContext, type LinkContext } from './parts'
import { renderMarkdown } from './render'
import { splitFrontMatter } from './frontMatter'

// Scrolls `box` so that the first heading of `slug` is at its top (less the heading's scroll
// margin). Headings are compared by their data-anchor value: the slug never becomes a selector.
function jumpTo(box: HTMLElement | null, slug: string): void {
  if (!box) return
  const heading = [...box.querySelectorAll<HTMLElement>('h1, h2, h3, h4, h5, h6')].find((h) => h.dataset.anchor === slug)
  if (!heading) return
  const margin = parseFloat(getComputedStyle(heading).scrollMarginTop) || 0
  box.scrollTop += heading.getBoundingClientRect().top - box.getBoundingClientRect().top - margin
}

// The rendered view of a markdown file: the front matter as a closed disclosure block, then the
// document. The elements are rebuilt only when the text changes; the link context only when the
// workspace, the path or the link handler change.
export function MarkdownPreview({
  text,
  workspaceId,
  path,
  onLink,
}: {
  text: string
  workspaceId: string
  path: string
  onLink: (path: string) => void
}) {
  const box = useRef<HTMLDivElement>(null)
  const rendered = useMemo(() => {
    const { front, body } = splitFrontMatter(text)
    return (
      <>
        {front !== undefined && (
          <details className="md-front">
            <summary>Front matter</summary>
            <pre>
              <code>{front}</code>
            </pre>
          </details>
        )}
        {renderMarkdown(body)}
      </>
    )
  }, [text])
  const context = useMemo<LinkContext>(
    () => ({ workspaceId, folder: folderOf(path), onLink, jump: (slug) => jumpTo(box.current, slug) }),
    [workspaceId, path, onLink],
  )
  return (
    <div ref={box} data-testid="markdown-preview" className="min-h-0 flex-1 overflow-auto">
      <PreviewContext value={context}>
        <article className="md-view mx-auto max-w-[46rem] px-6 pt-6 pb-16">{rendered}</article>
      </PreviewContext>
    </div>
  )
}
