import { useEffect, useState } from 'react'
import { File, FileBraces, FileCode, FileImage, FileText, FolderSearch, type LucideIcon } from 'lucide-react'
import { api } from '../../api'
import { IconButton, cn } from '../../kit'
import { toastError } from '../../store'
import { words } from '../../words'
import { GIT_TONE_CLASS, fileKind, gitLetter, splitPath, type FileKind } from './files'
import { errorText } from '../../errors'

const KIND_ICONS: Record<FileKind, LucideIcon> = {
  code: FileCode,
  json: FileBraces,
  text: FileText,
  image: FileImage,
  plain: File,
}

// The 13-pixel icon of a file name's kind.
export function FileKindIcon({ name, className }: { name: string; className?: string }) {
  const Icon = KIND_ICONS[fileKind(name)]
  return <Icon size={13} className={cn('shrink-0', className)} aria-hidden="true" />
}

// The text class of a git status letter; empty for a letter without a colour of its own.
export function gitClass(letter: string | undefined): string {
  if (letter === undefined) return ''
  const tone = gitLetter(letter).tone
  return tone ? GIT_TONE_CLASS[tone] : ''
}

// A path in monospace, cut with an ellipsis: the folder part faint, the file name in full colour.
export function PathTitle({ path }: { path: string }) {
  const { folder, name } = splitPath(path)
  return (
    <div title={path} className="min-w-0 flex-1 truncate font-mono text-[12px]">
      <span className="text-faint">{folder}</span>
      <span className="text-text">{name}</span>
    </div>
  )
}

// Shows the file in the desktop's file manager; a failure is toasted.
export function revealFile(workspaceId: string, path: string): void {
  api.revealFile(workspaceId, path).catch(toastError)
}

export function RevealButton({ workspaceId, path }: { workspaceId: string; path: string }) {
  return (
    <IconButton label={words.revealInFileManager} onClick={() => revealFile(workspaceId, path)}>
      <FolderSearch size={14} />
    </IconButton>
  )
}

export interface Picture {
  url: string
  size: number
}

// Reads an image of the workspace once per path into an object URL (the page's content policy
// admits `blob:` images, not the API's origin); the URL is revoked when the path changes or the
// reader goes away. No path reads nothing.
export function usePicture(workspaceId: string, path: string | undefined): { picture?: Picture; error?: string } {
  const [state, setState] = useState<{ picture?: Picture; error?: string }>({})
  useEffect(() => {
    let live = true
    let url: string | undefined
    setState({})
    if (path === undefined) return
    api.readImage(workspaceId, path).then(
      (blob) => {
        if (!live) return
        url = URL.createObjectURL(blob)
        setState({ picture: { url, size: blob.size } })
      },
      (e: unknown) => {
        if (live) setState({ error: errorText(e) })
      },
    )
    return () => {
      live = false
      if (url !== undefined) URL.revokeObjectURL(url)
    }
  }, [workspaceId, path])
  return state
}
