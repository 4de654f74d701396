import { Suspense, useCallback, useEffect, useRef, useState } from 'react'
import { ArrowLeft, Eye, File, FolderSearch, RotateCcw, Save, SquarePen } from 'lucide-react'
import { api } from '../../api'
import { IconButton } from '../../kit'
import { useStore } from '../../store'
import type { FileContent } from '../../types'
import { words } from '../../words'
import { FIELD_KEYS } from '../../frame/shortcuts'
import { CodeEditorHost, MarkdownPreview } from '../../lazyViews'
import { formatSize, isMarkdownPath, isStaleFailure, kindWord, splitPath, textCase } from './files'
import { previewPreferred, storePreview } from './preview'
import { PathTitle, RevealButton, revealFile } from './shared'
import { errorText } from '../../errors'

// The editor's save key as the platform writes it (the command key with S also saves).

// Asks before `run` when the document has unsaved edits.
const leave = (run: () => void) => useStore.getState().guardSideDoc(undefined, run)

function NoTextCard({ workspaceId, file, path }: { workspaceId: string; file: FileContent; path: string }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 px-6 pb-10 text-center">
      <div className="grid size-12 place-items-center rounded-xl border border-line bg-raised text-muted">
        <File size={20} strokeWidth={1.5} aria-hidden="true" />
      </div>
      <div className="text-[14px] font-medium text-text">{splitPath(path).name}</div>
      <div className="text-[12.5px] text-muted">{`${kindWord(path)} · ${formatSize(file.size)}`}</div>
      <div className="max-w-[19rem] text-[12.5px] text-faint">
        {`Vantrel shows text and images. Open this file from ${words.theFileManager} with the app it belongs to.`}
      </div>
      <button
        type="button"
        onClick={() => revealFile(workspaceId, path)}
        className="mt-2 inline-flex h-8 items-center gap-1.5 rounded-lg border border-line-strong bg-raised px-3 text-[12.5px] font-medium text-text hover:bg-hover"
      >
        <FolderSearch size={14} aria-hidden="true" /> {words.revealInFileManager}
      </button>
    </div>
  )
}

// The file view of a text path: reads the file once, edits it, and saves it with the version it
// was read at. Unsaved edits are registered with the store, so every navigation that would drop
// them asks first. Binary and too-large files are never saved.
export function FileEditor({ workspaceId, path, line }: { workspaceId: string; path: string; line?: number }) {
  const [file, setFile] = useState<FileContent | undefined>()
  const [text, setText] = useState('')
  const [error, setError] = useState<string | undefined>()
  const [saving, setSaving] = useState(false)
  const [stale, setStale] = useState(false)
  const [preview, setPreview] = useState(() => isMarkdownPath(path) && line === undefined && previewPreferred())
  const [lastLine, setLastLine] = useState(line)
  if (line !== lastLine) {
    setLastLine(line)
    if (line !== undefined) setPreview(false)
  }

  const alive = useRef(true)
  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  const read = () => {
    api.readFile(workspaceId, path).then(
      (answer) => {
        if (!alive.current) return
        setFile(answer)
        setText(answer.content)
      },
      (e: unknown) => {
        if (alive.current) setError(errorText(e))
      },
    )
  }
  useEffect(read, [])
  // The view's widget loads while the file is read.
  useEffect(() => {
    void (preview ? MarkdownPreview.load() : CodeEditorHost.load()).catch(() => {})
  }, [preview])

  const shown = file ? textCase(file) : undefined
  const dirty = file !== undefined && text !== file.content

  const setDirtyDoc = useStore((s) => s.setDirtyDoc)
  useEffect(() => {
    const own = (d?: { workspaceId: string; path: string }) => d?.workspaceId === workspaceId && d.path === path
    if (dirty) setDirtyDoc({ workspaceId, path })
    else if (own(useStore.getState().dirtyDoc)) setDirtyDoc(undefined)
    return () => {
      if (own(useStore.getState().dirtyDoc)) setDirtyDoc(undefined)
    }
  }, [dirty, workspaceId, path, setDirtyDoc])

  // The latest state for the save handler, which the editor calls from its key map.
  const latest = useRef({ file, text })
  latest.current = { file, text }
  const savingNow = useRef(false)
  const save = async () => {
    const { file: current, text: sent } = latest.current
    if (!current || current.binary || current.tooLarge || sent === current.content || savingNow.current) return
    savingNow.current = true
    setSaving(true)
    try {
      const answer = await api.writeFile(workspaceId, path, sent, current.version)
      if (!alive.current) return
      setFile(answer)
      setText((t) => (t === sent ? answer.content : t))
      useStore.getState().toast(`Saved ${splitPath(path).name}`, 'info')
    } catch (e) {
      if (!alive.current) return
      if (isStaleFailure(e)) setStale(true)
      else useStore.getState().toast(errorText(e), 'error')
    } finally {
      savingNow.current = false
      if (alive.current) setSaving(false)
    }
  }

  const reload = () => {
    setError(undefined)
    setStale(false)
    read()
  }

  // A workspace file the preview links to; the store asks first when edits would be dropped.
  const openLinked = useCallback((linked: string) => useStore.getState().openFileInSide(workspaceId, linked), [workspaceId])

  const flipPreview = () => {
    const next = !preview
    storePreview(next)
    setPreview(next)
  }

  const markdown = isMarkdownPath(path)
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex h-10 shrink-0 items-center gap-1 border-b border-line pr-2 pl-1">
        <IconButton label="Back to files" onClick={() => leave(() => useStore.getState().closeSideDoc())}>
          <ArrowLeft size={14} />
        </IconButton>
        <div className="flex min-w-0 flex-1 items-center gap-1.5">
          <PathTitle path={path} />
          {dirty && <span title="Unsaved" data-testid="unsaved-dot" className="size-1.5 shrink-0 rounded-full bg-text" />}
        </div>
        {markdown && file && shown !== 'none' && (
          <IconButton label={preview ? 'Edit the text' : 'Show the preview'} onClick={flipPreview}>
            {preview ? <SquarePen size={14} /> : <Eye size={14} />}
          </IconButton>
        )}
        <RevealButton workspaceId={workspaceId} path={path} />
        {shown === 'text' && (
          <button
            type="button"
            title={`Save (${FIELD_KEYS.save.hint})`}
            disabled={!dirty || saving}
            onClick={() => void save()}
            className="inline-flex h-7 shrink-0 items-center gap-1 rounded-md px-2 text-[12px] font-medium text-muted transition-colors hover:bg-hover hover:text-text disabled:pointer-events-none disabled:opacity-40"
          >
            <Save size={13} aria-hidden="true" /> Save
          </button>
        )}
      </div>
      {stale && (
        <div className="flex shrink-0 items-center gap-2 border-b border-warn/30 bg-warn/10 px-3 py-2 text-[12px] text-warn">
          <span className="min-w-0 flex-1">This file changed on disk, probably by an agent.</span>
          <button type="button" onClick={reload} className="inline-flex shrink-0 items-center gap-1 font-medium hover:underline">
            <RotateCcw size={12} aria-hidden="true" /> Reload
          </button>
        </div>
      )}
      {error !== undefined && <div className="shrink-0 p-4 text-[12px] text-bad">{error}</div>}
      <Suspense fallback={null}>
        {!file ? (
          error === undefined && <div className="p-4 text-[12px] text-faint">Opening…</div>
        ) : shown === 'none' ? (
          <NoTextCard workspaceId={workspaceId} file={file} path={path} />
        ) : shown === 'beginning' ? (
          <>
            <div className="shrink-0 border-b border-line bg-raised px-3 py-2 text-[12px] text-muted">
              {`Showing the beginning of this file, to read only. At ${formatSize(file.size)} it is too large to edit here.`}
            </div>
            <CodeEditorHost value={file.content} language={file.language} path={path} readOnly line={line} onChange={() => {}} onSave={() => {}} />
          </>
        ) : preview ? (
          <MarkdownPreview text={text} workspaceId={workspaceId} path={path} onLink={openLinked} />
        ) : (
          <CodeEditorHost value={text} language={file.language} path={path} readOnly={false} line={line} onChange={setText} onSave={() => void save()} />
        )}
      </Suspense>
    </div>
  )
}
