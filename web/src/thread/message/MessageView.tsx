import { memo, useEffect, useRef, useState, type ReactNode } from 'react'
import {
  Check, ChevronRight, CircleAlert, Copy, FileDiff, FileSearch, Globe, ListChecks, LoaderCircle, Pencil, SquareTerminal, Wrench,
  type LucideIcon,
} from 'lucide-react'
import { cn } from '../../kit'
import { splitPath } from '../../side/files/files'
import type { Message } from '../../types'
import { parseMarkdownSubset, type Block, type Inline } from './markdown'
import {
  CATEGORY_WORDS, lastTwoSegments, mergeFileChanges, shortenPath, toolCategory, toolLabel, toolSummary,
  type FileChangePart, type ToolCategory, type ToolPart,
} from './tools'

// One stored thread message as the thread view shows it. Every text goes in as a text node.

const CATEGORY_ICONS: Record<ToolCategory, LucideIcon> = {
  read: FileSearch,
  search: FileSearch,
  edit: Pencil,
  run: SquareTerminal,
  web: Globe,
  plan: ListChecks,
  other: Wrench,
}

export const COPIED_MS = 1200

function UserMessage({ message }: { message: Message }) {
  const attachments = message.attachments ?? []
  const text = message.parts.flatMap((p) => (p.type === 'text' ? [p.text] : [])).join('')
  return (
    <div data-role="user" className="flex flex-col items-end gap-1.5">
      {attachments.length > 0 && (
        <div className="flex flex-wrap justify-end gap-1.5">
          {attachments.map((path) => (
            <span key={path} title={path} className="rounded-md border border-line px-1.5 py-0.5 font-mono text-[11px] text-muted">
              {lastTwoSegments(path)}
            </span>
          ))}
        </div>
      )}
      <div className="max-w-[85%] rounded-2xl rounded-br-md bg-raised px-4 py-2.5 text-[14px] leading-6 break-words whitespace-pre-wrap text-text">
        {text}
      </div>
    </div>
  )
}

function Counter({ added, removed }: { added: number; removed: number }) {
  return (
    <span className="flex shrink-0 items-center gap-1.5 font-mono text-[11.5px] tabular-nums">
      <span className="text-ok">+{added}</span>
      <span className="text-bad">{'\u2212'}{removed}</span>
    </span>
  )
}

function ToolRow({ tool, root }: { tool: ToolPart; root?: string }) {
  const [open, setOpen] = useState(false)
  const output = (tool.output ?? '').trim()
  const Icon = CATEGORY_ICONS[toolCategory(tool.name)]
  return (
    <div>
      <button
        type="button"
        data-tool-row=""
        disabled={output === ''}
        aria-expanded={output === '' ? undefined : open}
        onClick={() => setOpen((o) => !o)}
        className={cn(
          'flex h-7 w-full items-center gap-2 rounded-md px-1.5 text-left text-[12.5px] disabled:cursor-default',
          output !== '' && 'hover:bg-hover',
          open && 'bg-hover',
        )}
      >
        <Icon size={13} className="shrink-0 text-faint" aria-hidden="true" />
        <span className="shrink-0 text-muted">{toolLabel(tool.name)}</span>
        <span className="min-w-0 flex-1 truncate font-mono text-[12px] text-text">{shortenPath(tool.input, root)}</span>
        {tool.state === 'running' && <LoaderCircle size={12} className="shrink-0 animate-spin text-faint" aria-label="Running" />}
        {tool.state === 'error' && <CircleAlert size={12} className="shrink-0 text-bad" aria-label="Failed" />}
      </button>
      {open && output !== '' && (
        <pre
          data-tool-output=""
          className={cn(
            'mt-px ml-[26px] max-h-56 overflow-auto rounded-md border border-line bg-raised px-2.5 py-2 font-mono text-[11.5px] leading-[1.55] break-words whitespace-pre-wrap',
            tool.state === 'error' ? 'text-bad' : 'text-muted',
          )}
        >
          {output}
        </pre>
      )}
    </div>
  )
}

function ToolLine({ tools, live, root }: { tools: ToolPart[]; live: boolean; root?: string }) {
  const [open, setOpen] = useState(false)
  const running = live ? tools.find((t) => t.state === 'running') : undefined
  const failed = tools.filter((t) => t.state === 'error').length
  return (
    <div>
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex h-7 max-w-full items-center gap-1.5 text-[12.5px] text-muted hover:text-text"
      >
        <ChevronRight size={13} className={cn('shrink-0 text-faint transition-transform', open && 'rotate-90')} aria-hidden="true" />
        {running ? (
          <>
            <LoaderCircle size={12} className="shrink-0 animate-spin text-faint" aria-hidden="true" />
            <span className="shrink-0">{CATEGORY_WORDS[toolCategory(running.name)].verb}</span>
            <span className="min-w-0 truncate font-mono text-[12px] text-faint">{shortenPath(running.input, root)}</span>
          </>
        ) : (
          <span data-tool-summary="" className="min-w-0 truncate">{toolSummary(tools)}</span>
        )}
        {failed > 0 && (
          <span className="flex shrink-0 items-center gap-1 text-bad">
            <CircleAlert size={12} aria-hidden="true" />
            {`${failed} failed`}
          </span>
        )}
      </button>
      {open && (
        <div className="mt-1 ml-1.5 flex flex-col gap-px border-l border-line pl-3">
          {tools.map((tool) => (
            <ToolRow key={tool.id} tool={tool} root={root} />
          ))}
        </div>
      )}
    </div>
  )
}

function ChangedFiles({ parts, root }: { parts: FileChangePart[]; root?: string }) {
  const entries = mergeFileChanges(parts)
  const added = entries.reduce((n, e) => n + e.added, 0)
  const removed = entries.reduce((n, e) => n + e.removed, 0)
  return (
    <div data-changed-files="" className="overflow-hidden rounded-lg border border-line">
      <div className="flex h-8 items-center gap-2 border-b border-line bg-raised px-3 text-[12px] text-muted">
        <FileDiff size={13} className="shrink-0 text-faint" aria-hidden="true" />
        <span className="flex-1">{`${entries.length} ${entries.length === 1 ? 'file' : 'files'} changed`}</span>
        <Counter added={added} removed={removed} />
      </div>
      {entries.map((entry) => {
        const { folder, name } = splitPath(shortenPath(entry.path, root))
        return (
          <div key={entry.path} className="flex h-7 items-center gap-2 px-3 text-[12px]">
            <span className="min-w-0 flex-1 truncate font-mono" title={entry.path}>
              <span className="text-faint">{folder}</span>
              <span className="text-text">{name}</span>
            </span>
            <Counter added={entry.added} removed={entry.removed} />
          </div>
        )
      })}
    </div>
  )
}

function InlineText({ content }: { content: Inline[] }) {
  return content.map((piece, i) =>
    piece.type === 'code' ? (
      <code key={i} className="rounded bg-raised px-1 py-0.5 font-mono text-[12.5px]">
        {piece.text}
      </code>
    ) : piece.type === 'bold' ? (
      <strong key={i} className="font-semibold">{piece.text}</strong>
    ) : (
      piece.text
    ),
  )
}

function CodeBlock({ lang, code }: { lang: string; code: string }) {
  const [copied, setCopied] = useState(false)
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  useEffect(() => () => clearTimeout(timer.current), [])
  const copy = () => {
    if (!navigator.clipboard) return
    void navigator.clipboard.writeText(code).then(
      () => {
        setCopied(true)
        clearTimeout(timer.current)
        timer.current = setTimeout(() => setCopied(false), COPIED_MS)
      },
      () => {},
    )
  }
  return (
    <div className="group overflow-hidden rounded-xl border border-line bg-raised">
      <div className="flex h-8 items-center border-b border-line px-3 text-[11px] text-faint">
        <span className="flex-1 font-mono">{lang || 'code'}</span>
        <button
          type="button"
          onClick={copy}
          className="flex items-center gap-1 opacity-0 transition-opacity group-hover:opacity-100 hover:text-text focus-visible:opacity-100"
        >
          {copied ? <Check size={11} aria-hidden="true" /> : <Copy size={11} aria-hidden="true" />}
          {copied ? 'Copied' : 'Copy'}
        </button>
      </div>
      <pre className="overflow-x-auto px-3 py-2.5 font-mono text-[12.5px] leading-[1.6]">
        <code>{code}</code>
      </pre>
    </div>
  )
}

const HEADING_SIZES = { 1: 'text-[17px]', 2: 'text-[15.5px]', 3: 'text-[14.5px]' } as const

function BlockView({ block }: { block: Block }): ReactNode {
  switch (block.type) {
    case 'code':
      return <CodeBlock lang={block.lang} code={block.code} />
    case 'heading':
      return (
        <p role="heading" aria-level={block.level} className={cn('font-semibold', HEADING_SIZES[block.level])}>
          <InlineText content={block.content} />
        </p>
      )
    case 'list': {
      const List = block.ordered ? 'ol' : 'ul'
      return (
        <List className={cn('flex flex-col gap-1 pl-5 marker:text-faint', block.ordered ? 'list-decimal' : 'list-disc')}>
          {block.items.map((item, i) => (
            <li key={i}>
              <InlineText content={item} />
            </li>
          ))}
        </List>
      )
    }
    case 'paragraph':
      return (
        <p className="whitespace-pre-wrap">
          <InlineText content={block.content} />
        </p>
      )
  }
}

const MarkdownText = memo(function MarkdownText({ text }: { text: string }) {
  return (
    <div className="flex flex-col gap-3 text-[14px] leading-[1.7] break-words text-text">
      {parseMarkdownSubset(text).map((block, i) => (
        <BlockView key={i} block={block} />
      ))}
    </div>
  )
})

function AssistantMessage({ message, root, live }: { message: Message; root?: string; live: boolean }) {
  const tools: ToolPart[] = []
  const changes: FileChangePart[] = []
  const texts: string[] = []
  for (const part of message.parts) {
    if (part.type === 'tool') tools.push(part)
    else if (part.type === 'file_change') changes.push(part)
    else if (part.type === 'text') texts.push(part.text)
  }
  return (
    <div data-role="assistant" className="flex flex-col gap-3">
      {tools.length > 0 && <ToolLine tools={tools} live={live} root={root} />}
      {changes.length > 0 && <ChangedFiles parts={changes} root={root} />}
      {texts.map((text, i) => (
        <MarkdownText key={i} text={text} />
      ))}
    </div>
  )
}

// A message of the list; re-rendered only when its record, the root or the live flag change.
export const MessageView = memo(function MessageView({ message, root, live = false }: { message: Message; root?: string; live?: boolean }) {
  return (
    <div data-message-id={message.id}>
      {message.role === 'user' ? <UserMessage message={message} /> : <AssistantMessage message={message} root={root} live={live} />}
    </div>
  )
})
