import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { ArrowUp, File, Hammer, Image, ListChecks, Paperclip, Square, X } from 'lucide-react'
import { useShallow } from 'zustand/react/shallow'
import { api } from '../../api'
import { KeyCap, MenuSection, cn, useRequestToken } from '../../kit'
import { useStore } from '../../store'
import { lastTwoSegments } from '../message/tools'
import {
  appendWithBlank, applyInsert, attachResult, isImageAttachment, isSendEnter, mentionQuery, pendingInsert, type Draft,
} from './edits'
import { AgentPicker, EffortPicker, ModelPicker, toolbarButton } from './Pickers'

// The message box of Thread mode, docked under the messages or in the large form of the start
// screen. The settings live in the store's `composer`; the text, the attachments and the file
// suggestions belong to the box on screen.

export type ComposerForm = 'dock' | 'hero'

export const MAX_TEXT_HEIGHT = 260

interface Suggestions {
  query: string
  results: string[]
  index: number
}

const EMPTY: Draft = { text: '', attachments: [] }

function fitHeight(el: HTMLTextAreaElement | null) {
  if (!el) return
  el.style.height = 'auto'
  el.style.height = `${Math.min(el.scrollHeight, MAX_TEXT_HEIGHT)}px`
}

function ModeSwitch() {
  const mode = useStore((s) => s.composer.mode)
  const options = [
    { value: 'build', label: 'Build', tip: 'Can edit files and run commands', Icon: Hammer },
    { value: 'plan', label: 'Plan', tip: 'Read only. Proposes a plan first', Icon: ListChecks },
  ] as const
  return (
    <div role="radiogroup" aria-label="Mode" className="inline-flex rounded-lg border border-line bg-panel p-0.5">
      {options.map(({ value, label, tip, Icon }) => (
        <button
          key={value}
          type="button"
          role="radio"
          aria-checked={mode === value}
          title={tip}
          onClick={() => useStore.getState().setComposer({ mode: value })}
          className={cn(
            'inline-flex h-6 items-center gap-1 rounded-md px-2 text-[12px] font-medium transition-colors',
            mode === value ? 'bg-hover text-text' : 'text-muted hover:text-text',
          )}
        >
          <Icon size={12} aria-hidden="true" />
          {label}
        </button>
      ))}
    </div>
  )
}

export function Composer({ form = 'dock', focus = false }: { form?: ComposerForm; focus?: boolean }) {
  const { mode, openThread, draftWorkspaceId, activeThreadId, insert } = useStore(
    useShallow((s) => ({
      mode: s.composer.mode,
      openThread: s.threads.find((t) => t.id === s.activeThreadId),
      draftWorkspaceId: s.draftWorkspaceId,
      activeThreadId: s.activeThreadId,
      insert: s.composerInsert,
    })),
  )
  const workspaceId = openThread?.workspaceId ?? draftWorkspaceId
  const busy = openThread?.status === 'working'
  const [draft, setDraft] = useState<Draft>(EMPTY)
  const [suggest, setSuggest] = useState<Suggestions | null>(null)
  const box = useRef<HTMLTextAreaElement>(null)
  const mounted = useRef(true)
  const lastInsert = useRef<number | undefined>(useStore.getState().composerInsert?.n)
  const search = useRequestToken()
  const canSend = draft.text.trim() !== '' && workspaceId !== undefined
  const hero = form === 'hero'
  const side = hero ? 'bottom' : 'top'

  useEffect(() => {
    mounted.current = true
    return () => {
      mounted.current = false
    }
  }, [])

  useEffect(() => {
    if (focus) box.current?.focus()
  }, [focus, activeThreadId])

  // The suggestions follow their query and the target workspace; late or failed answers change
  // nothing.
  const query = suggest?.query
  useEffect(() => {
    if (query === undefined || workspaceId === undefined) return
    const current = search.next()
    api.searchFiles(workspaceId, query).then(
      (results) => {
        if (current()) setSuggest((s) => (s ? { ...s, results, index: 0 } : s))
      },
      () => {},
    )
  }, [query, workspaceId, search])

  // Insert requests: the one present when the box was first shown is never applied.
  useEffect(() => {
    const request = pendingInsert(insert, lastInsert.current)
    if (!request) return
    lastInsert.current = request.n
    let second = 0
    const first = requestAnimationFrame(() => {
      setDraft((d) => applyInsert(d, request))
      box.current?.focus()
      second = requestAnimationFrame(() => {
        const el = box.current
        if (!el) return
        el.setSelectionRange(el.value.length, el.value.length)
        fitHeight(el)
      })
    })
    return () => {
      cancelAnimationFrame(first)
      cancelAnimationFrame(second)
    }
  }, [insert])

  useLayoutEffect(() => {
    if (draft.text === '') fitHeight(box.current)
  }, [draft.text])

  const attach = useCallback((path: string) => {
    setDraft((d) => attachResult(d, path))
    setSuggest(null)
    box.current?.focus()
  }, [])

  const send = () => {
    const text = draft.text.trim()
    if (text === '' || busy || workspaceId === undefined) return
    const sent = draft
    setDraft(EMPTY)
    setSuggest(null)
    void useStore
      .getState()
      .sendThread(text, sent.attachments)
      .then((stored) => {
        // A message the server did not store comes back, unless the box was written in since.
        if (stored || !mounted.current) return
        setDraft((d) => (d.text === '' && d.attachments.length === 0 ? sent : d))
      })
  }

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing) return
    const sendEnter = isSendEnter(e.nativeEvent)
    if (suggest && suggest.results.length > 0 && !(e.key === 'Enter' && !sendEnter)) {
      const n = suggest.results.length
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault()
        const step = e.key === 'ArrowDown' ? 1 : -1
        setSuggest({ ...suggest, index: (suggest.index + step + n) % n })
        return
      }
      if (e.key === 'Enter' || e.key === 'Tab') {
        e.preventDefault()
        attach(suggest.results[suggest.index] ?? suggest.results[0]!)
        return
      }
      if (e.key === 'Escape') {
        e.preventDefault()
        e.stopPropagation()
        setSuggest(null)
        return
      }
    }
    if (sendEnter) {
      e.preventDefault()
      send()
    }
  }

  const onChange = (e: React.ChangeEvent<HTMLTextAreaElement>) => {
    const text = e.target.value
    setDraft((d) => ({ ...d, text }))
    const q = mentionQuery(text)
    setSuggest((s) => (q === null ? null : { query: q, results: s?.results ?? [], index: 0 }))
    fitHeight(e.target)
  }

  const attachButton = () => {
    setDraft((d) => ({ ...d, text: appendWithBlank(d.text, '@') }))
    setSuggest((s) => ({ query: '', results: s?.results ?? [], index: 0 }))
    box.current?.focus()
  }

  const shown = suggest && suggest.results.length > 0 ? suggest : null
  return (
    <div className="w-full">
      <div
        data-drop-composer=""
        className={cn(
          'relative rounded-2xl border border-line bg-raised transition-[border-color,box-shadow] duration-150 focus-within:border-line-strong focus-within:ring-4 focus-within:ring-accent-soft',
          hero && 'shadow-2xl shadow-black/30',
        )}
      >
        {shown && (
          <div
            role="listbox"
            aria-label="Files in this workspace"
            className="absolute bottom-[calc(100%+8px)] left-3 z-40 w-96 rounded-xl border border-line bg-panel p-1 shadow-2xl shadow-black/40"
          >
            <MenuSection>Files in this workspace</MenuSection>
            {shown.results.map((path, i) => (
              <div
                key={path}
                role="option"
                aria-selected={i === shown.index}
                onMouseDown={(e) => {
                  e.preventDefault()
                  attach(path)
                }}
                className={cn(
                  'flex h-7 cursor-pointer items-center gap-2 rounded-lg px-2',
                  i === shown.index ? 'bg-hover text-text' : 'text-muted',
                )}
              >
                <File size={13} className="shrink-0 text-faint" aria-hidden="true" />
                <span className="min-w-0 truncate font-mono text-[12px]">{path}</span>
              </div>
            ))}
          </div>
        )}
        {draft.attachments.length > 0 && (
          <div className="flex flex-wrap gap-1.5 px-4 pt-3.5">
            {draft.attachments.map((path) => (
              <span
                key={path}
                data-attachment={path}
                title={path}
                className="inline-flex items-center gap-1.5 rounded-lg border border-line bg-panel py-0.5 pr-1 pl-2 font-mono text-[11.5px] text-muted"
              >
                {isImageAttachment(path) ? (
                  <Image size={12} aria-label="Image" className="shrink-0" />
                ) : (
                  <File size={12} aria-label="File" className="shrink-0" />
                )}
                {lastTwoSegments(path)}
                <button
                  type="button"
                  aria-label={`Remove ${path}`}
                  onClick={() => setDraft((d) => ({ ...d, attachments: d.attachments.filter((a) => a !== path) }))}
                  className="rounded p-0.5 hover:bg-hover hover:text-text"
                >
                  <X size={11} aria-hidden="true" />
                </button>
              </span>
            ))}
          </div>
        )}
        <textarea
          ref={box}
          value={draft.text}
          rows={hero ? 3 : 1}
          aria-label="Message"
          placeholder={mode === 'plan' ? 'What should we plan? Nothing is edited in Plan mode.' : 'Describe a task, ask a question, or paste an error'}
          onChange={onChange}
          onKeyDown={onKeyDown}
          className={cn(
            'block w-full resize-none bg-transparent px-4 text-text outline-none placeholder:text-faint',
            hero ? 'min-h-[84px] pt-4 text-[15px] leading-[1.6]' : 'min-h-6 pt-3.5 text-[14px] leading-6',
          )}
        />
        <div className="flex items-center gap-1 px-2.5 pt-2 pb-2.5">
          <button type="button" title="Attach a file (@)" aria-label="Attach a file (@)" onClick={attachButton} className={toolbarButton(false)}>
            <Paperclip size={15} aria-hidden="true" />
          </button>
          <ModeSwitch />
          <div className="flex-1" />
          <AgentPicker side={side} />
          <ModelPicker side={side} />
          <EffortPicker side={side} />
          {busy ? (
            <button
              type="button"
              title="Stop"
              aria-label="Stop"
              onClick={() => openThread && useStore.getState().stopThread(openThread.id).catch(() => {})}
              className="ml-0.5 inline-flex size-8 shrink-0 items-center justify-center rounded-full bg-text"
            >
              <Square size={11} className="fill-panel text-panel" aria-hidden="true" />
            </button>
          ) : (
            <button
              type="button"
              title="Send (Enter)"
              aria-label="Send"
              disabled={!canSend}
              onClick={send}
              className={cn(
                'ml-0.5 inline-flex size-8 shrink-0 items-center justify-center rounded-full transition-colors',
                canSend ? 'bg-accent text-white' : 'bg-hover text-faint',
              )}
            >
              <ArrowUp size={16} strokeWidth={2.4} aria-hidden="true" />
            </button>
          )}
        </div>
      </div>
      {hero && (
        <div className="mt-2.5 flex items-center justify-center gap-4 text-[11.5px] text-faint">
          <span>
            <KeyCap>↵</KeyCap> send
          </span>
          <span>
            <KeyCap>⇧↵</KeyCap> new line
          </span>
          <span>
            <KeyCap>@</KeyCap> mention a file
          </span>
          <span>Drop images or files here</span>
        </div>
      )}
    </div>
  )
}
