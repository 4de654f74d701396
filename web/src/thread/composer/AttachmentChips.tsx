import { File, Image, X } from 'lucide-react'
import { lastTwoSegments } from '../message/tools'
import { isImageAttachment } from './edits'

// The files attached to the message, one chip each with its remove button.
export function AttachmentChips({ paths, onRemove }: { paths: readonly string[]; onRemove: (path: string) => void }) {
  return (
    <div className="flex flex-wrap gap-1.5 px-4 pt-3.5">
      {paths.map((path) => (
        <span
          key={path}
          data-attachment={path}
          title={path}
          className="inline-flex items-center gap-1.5 rounded-lg border border-line bg-panel py-0.5 pr-1 pl-2 font-mono text-[11.5px] text-muted"
        >
          {isImageAttachment(path) ? <Image size={12} aria-label="Image" className="shrink-0" /> : <File size={12} aria-label="File" className="shrink-0" />}
          {lastTwoSegments(path)}
          <button
            type="button"
            aria-label={`Remove ${path}`}
            onClick={() => onRemove(path)}
            className="rounded p-0.5 hover:bg-hover hover:text-text"
          >
            <X size={11} aria-hidden="true" />
          </button>
        </span>
      ))}
    </div>
  )
}
