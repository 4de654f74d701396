import { createElement, type ReactNode } from 'react'
import type { SyntaxNode } from '@lezer/common'
import { GFM, parser as commonMark } from '@lezer/markdown'
import { highlightRuns } from './highlight'
import { CodeBlock, PreviewLink, PreviewPicture, TaskCheck } from './parts'
import { autolinkTarget } from './links'
import { codeBlockText, codeIndent, decodeEntities, inlineCodeText, normalizeLabel, reduceHtmlBlock, slugger, tableAlignments } from './text'

// The conversion of markdown text into React elements. The text is parsed as CommonMark with
// tables, task lists, strikethrough and bare-URL autolinks; the syntax tree is walked into
// elements. Source text only ever becomes text nodes: raw HTML is reduced to its pictures and
// text, and no attribute of the source reaches an element.

export const markdownParser = commonMark.configure(GFM)

const MARKS = new Set([
  'HeaderMark', 'QuoteMark', 'ListMark', 'LinkMark', 'EmphasisMark', 'CodeMark', 'StrikethroughMark', 'TaskMarker',
  'TableDelimiter', 'LinkTitle', 'LinkLabel', 'Comment', 'ProcessingInstruction', 'CodeInfo',
])

const NOTHING = new Set(['QuoteMark', 'ListMark', 'LinkReference', 'CommentBlock', 'ProcessingInstructionBlock'])

const LINE_BREAK_TAG = /^<br\s*\/?\s*>$/i

function children(node: SyntaxNode): SyntaxNode[] {
  const out: SyntaxNode[] = []
  for (let child = node.firstChild; child; child = child.nextSibling) out.push(child)
  return out
}

// One rendering of one text: its reference table and slug counts.
class Renderer {
  private readonly refs = new Map<string, string>()
  private readonly slug = slugger()

  constructor(private readonly src: string) {}

  private text(node: { from: number; to: number }): string {
    return this.src.slice(node.from, node.to)
  }

  document(doc: SyntaxNode): ReactNode[] {
    for (const child of children(doc)) {
      if (child.name !== 'LinkReference') continue
      const label = child.getChild('LinkLabel')
      const url = child.getChild('URL')
      const key = label ? normalizeLabel(this.text(label)) : ''
      if (url && key !== '' && !this.refs.has(key)) this.refs.set(key, this.text(url))
    }
    return this.blocks(doc)
  }

  private blocks(node: SyntaxNode): ReactNode[] {
    return children(node).map((child) => this.block(child))
  }

  private block(node: SyntaxNode): ReactNode {
    const key = node.from
    const name = node.name
    if (NOTHING.has(name)) return null
    const heading = /^(?:ATX|Setext)Heading(\d)$/.exec(name)
    if (heading) {
      const anchor = this.slug(this.text(node))
      return createElement(`h${heading[1]}`, { key, 'data-anchor': anchor }, this.inline(node))
    }
    switch (name) {
      case 'Blockquote':
        return <blockquote key={key}>{this.blocks(node)}</blockquote>
      case 'BulletList':
        return <ul key={key}>{this.blocks(node)}</ul>
      case 'OrderedList': {
        const mark = node.firstChild?.getChild('ListMark')
        const start = mark ? parseInt(this.text(mark), 10) : NaN
        return (
          <ol key={key} start={Number.isNaN(start) ? 1 : start}>
            {this.blocks(node)}
          </ol>
        )
      }
      case 'ListItem':
        return (
          <li key={key} className={node.getChild('Task') ? 'md-task' : undefined}>
            {this.blocks(node)}
          </li>
        )
      case 'Task': {
        const marker = node.getChild('TaskMarker')
        const done = marker !== null && /x/i.test(this.text(marker))
        return (
          <p key={key}>
            <TaskCheck done={done} />
            <span>{this.inline(node, marker?.to ?? node.from)}</span>
          </p>
        )
      }
      case 'FencedCode':
      case 'CodeBlock':
        return this.code(node)
      case 'HorizontalRule':
        return <hr key={key} />
      case 'Table':
        return this.table(node)
      case 'HTMLBlock':
        return this.html(node)
      default:
        return <p key={key}>{this.inline(node)}</p>
    }
  }

  private code(node: SyntaxNode): ReactNode {
    const pieces = children(node)
      .filter((c) => c.name === 'CodeText' || c.name === 'QuoteMark')
      .map((c) => ({ code: c.name === 'CodeText', from: c.from, to: c.to }))
    const text = codeBlockText(this.src, pieces, codeIndent(this.src, node.from))
    const info = node.name === 'FencedCode' ? node.getChild('CodeInfo') : null
    const runs = info ? highlightRuns(text, this.text(info)) : undefined
    return <CodeBlock key={node.from} text={text} runs={runs} />
  }

  private table(node: SyntaxNode): ReactNode {
    const delimiter = children(node).find((c) => c.name === 'TableDelimiter')
    const align = delimiter ? tableAlignments(this.text(delimiter)) : []
    const cells = (row: SyntaxNode, Cell: 'th' | 'td') =>
      row.getChildren('TableCell').map((cell, i) => {
        const textAlign = align[i]
        return (
          <Cell key={cell.from} style={textAlign ? { textAlign } : undefined}>
            {this.inline(cell)}
          </Cell>
        )
      })
    const head = node.getChild('TableHeader')
    const rows = node.getChildren('TableRow')
    return (
      <div key={node.from} className="md-table">
        <table>
          {head && (
            <thead>
              <tr>{cells(head, 'th')}</tr>
            </thead>
          )}
          {rows.length > 0 && (
            <tbody>
              {rows.map((row) => (
                <tr key={row.from}>{cells(row, 'td')}</tr>
              ))}
            </tbody>
          )}
        </table>
      </div>
    )
  }

  private html(node: SyntaxNode): ReactNode {
    const { pictures, text } = reduceHtmlBlock(this.text(node))
    const shown = pictures.filter((p) => p.src !== undefined)
    if (shown.length === 0 && text === '') return null
    return (
      <p key={node.from}>
        {shown.map((p, i) => (
          <PreviewPicture key={i} src={p.src!} alt={p.alt} />
        ))}
        {shown.length > 0 && text !== '' ? ' ' : null}
        {text}
      </p>
    )
  }

  // The inline content of `node` between `from` and `to`: the text between its direct children,
  // and each child rendered.
  private inline(node: SyntaxNode, from = node.from, to = node.to): ReactNode[] {
    const out: ReactNode[] = []
    let pos = from
    for (let child = node.firstChild; child; child = child.nextSibling) {
      if (child.to <= from) continue
      if (child.from >= to) break
      if (child.from > pos) out.push(this.src.slice(pos, child.from))
      out.push(this.span(child))
      pos = child.to
    }
    if (pos < to) out.push(this.src.slice(pos, to))
    return out
  }

  private span(node: SyntaxNode): ReactNode {
    const key = node.from
    const name = node.name
    if (MARKS.has(name)) return null
    switch (name) {
      case 'Emphasis':
        return <em key={key}>{this.inline(node)}</em>
      case 'StrongEmphasis':
        return <strong key={key}>{this.inline(node)}</strong>
      case 'Strikethrough':
        return <del key={key}>{this.inline(node)}</del>
      case 'InlineCode': {
        const marks = node.getChildren('CodeMark')
        const raw = marks.length >= 2 ? this.src.slice(marks[0]!.to, marks[marks.length - 1]!.from) : this.text(node)
        return <code key={key}>{inlineCodeText(raw)}</code>
      }
      case 'Link':
      case 'Image':
        return this.link(node)
      case 'Autolink': {
        const url = node.getChild('URL')
        const text = url ? this.text(url) : ''
        return (
          <PreviewLink key={key} target={autolinkTarget(text, true)}>
            {text}
          </PreviewLink>
        )
      }
      case 'URL': {
        const text = this.text(node)
        return (
          <PreviewLink key={key} target={autolinkTarget(text, false)}>
            {text}
          </PreviewLink>
        )
      }
      case 'HardBreak':
        return <br key={key} />
      case 'Escape':
        return this.src.slice(node.from + 1, node.to)
      case 'Entity':
        return decodeEntities(this.text(node))
      case 'HTMLTag':
        return LINE_BREAK_TAG.test(this.text(node)) ? <br key={key} /> : null
      default:
        return this.inline(node)
    }
  }

  private link(node: SyntaxNode): ReactNode {
    const marks = node.getChildren('LinkMark')
    const open = marks[0]
    const close = marks[1]
    const label = open && close ? this.src.slice(open.to, close.from) : ''
    const content = open && close ? this.inline(node, open.to, close.from) : this.inline(node)
    const url = node.getChild('URL')
    let target: string | undefined
    if (url) {
      target = this.text(url)
    } else {
      const ref = node.getChild('LinkLabel')
      const refText = ref ? this.text(ref) : ''
      target = this.refs.get(normalizeLabel(refText.length > 2 ? refText : label))
    }
    if (target === undefined) return this.text(node)
    if (target.startsWith('<')) target = target.slice(1)
    if (target.endsWith('>')) target = target.slice(0, -1)
    target = decodeEntities(target)
    if (node.name === 'Image') return <PreviewPicture key={node.from} src={target} alt={label} />
    const title = node.getChild('LinkTitle')
    return (
      <PreviewLink key={node.from} target={target} title={title ? this.text(title).slice(1, -1) : undefined}>
        {content}
      </PreviewLink>
    )
  }
}

// The elements of a markdown text (without its front matter).
export function renderMarkdown(text: string): ReactNode[] {
  return new Renderer(text).document(markdownParser.parse(text).topNode)
}
