import { createContext, useContext, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react'
import { Check, Copy } from 'lucide-react'
import { api } from '../../api'
import { toastError } from '../../store'
import { isImagePath } from '../files/files'
import { usePicture } from '../files/shared'
import type { Run } from './highlight'
import { anchorSlug, hasScheme, resolvePath, targetKind } from './links'

// The pieces of a rendered preview that act: links, pictures and the code block's copy button.
// They read the preview's link context, so the rendered tree does not depend on it.

export interface LinkContext {
  workspaceId: string
  // The file's folder, empty at the workspace root.
  folder: string
  // Opens a workspace file (through the editor's leaving guard).
  onLink: (path: string) => void
  // Scrolls the first heading of the slug to the top of the preview.
  jump: (slug: string) => void
}

export const PreviewContext = createContext<LinkContext | undefined>(undefined)

function useLinkContext(): LinkContext {
  const context = useContext(PreviewContext)
  if (!context) throw new Error('A preview link outside a preview')
  return context
}

// A link of the preview. A web link asks the server to open it in the default browser; an
// anchor scrolls to its heading; a workspace file goes to the link handler; any other target,
// and a file target that resolves to nothing, is plain text.
export function PreviewLink({ target, title, children }: { target: string; title?: string; children: ReactNode }) {
  const context = useLinkContext()
  const kind = targetKind(target)
  const path = kind === 'file' ? resolvePath(target, context.folder) : undefined
  if (kind === 'none' || (kind === 'file' && path === undefined)) return <>{children}</>
  const run = () => {
    if (kind === 'web') {
      api.openExternal(target).catch(toastError)
    } else if (kind === 'anchor') {
      const slug = anchorSlug(target)
      if (slug !== undefined) context.jump(slug)
    } else {
      context.onLink(path!)
    }
  }
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'Enter') return
    e.preventDefault()
    run()
  }
  return (
    <a role="link" tabIndex={0} title={title ?? path ?? target} onClick={run} onKeyDown={onKeyDown}>
      {children}
    </a>
  )
}

// The last "/"-segment of a source, else "Image", as the text of a picture shown as a link.
function pictureWord(src: string, alt: string): string {
  return alt || src.split('/').pop() || 'Image'
}

// A picture of the preview. Only a relative source that resolves to an image path of the
// workspace is read, as a blob; anything else, and a picture still being read, is a link to
// the source as written.
export function PreviewPicture({ src, alt }: { src: string; alt: string }) {
  const context = useLinkContext()
  const path = hasScheme(src) || src.startsWith('//') ? undefined : resolvePath(src, context.folder)
  const { picture } = usePicture(context.workspaceId, path !== undefined && isImagePath(path) ? path : undefined)
  if (picture) return <img src={picture.url} alt={alt} />
  return (
    <span className="md-image">
      <PreviewLink target={src}>{pictureWord(src, alt)}</PreviewLink>
    </span>
  )
}

// How long the copy button says "Copied".
const COPIED_MS = 1200

// A code block: its text in runs, and a copy button that shows once the pointer is over the
// block or the button has the keyboard focus.
export function CodeBlock({ text, runs }: { text: string; runs?: Run[] }) {
  const [copied, setCopied] = useState(false)
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  useEffect(() => () => clearTimeout(timer.current), [])
  const copy = () => {
    navigator.clipboard?.writeText(text).catch(() => {})
    setCopied(true)
    clearTimeout(timer.current)
    timer.current = setTimeout(() => setCopied(false), COPIED_MS)
  }
  return (
    <div className="md-code">
      <button type="button" className="md-copy" onClick={copy}>
        {copied ? <Check size={11} aria-hidden="true" /> : <Copy size={11} aria-hidden="true" />}
        {copied ? 'Copied' : 'Copy'}
      </button>
      <pre>
        <code>{runs ? runs.map((run, i) => (run.classes ? <span key={i} className={run.classes}>{run.text}</span> : run.text)) : text}</code>
      </pre>
    </div>
  )
}

// The check box of a task item.
export function TaskCheck({ done }: { done: boolean }) {
  return done ? (
    <span className="md-check" role="img" aria-label="Done" data-done="">
      <Check size={10} strokeWidth={3} aria-hidden="true" />
    </span>
  ) : (
    <span className="md-check" role="img" aria-label="To do" />
  )
}
