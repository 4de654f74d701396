import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { ArrowUp, Hammer, ListChecks, Paperclip, Square } from 'lucide-react'
import { useShallow } from 'zustand/react/shallow'
import { KeyCap, cn } from '../../kit'
import { recordById, useStore } from '../../store'
import { AttachmentChips } from './AttachmentChips'
import { appendWithBlank, applyInsert, attachResult, isSendEnter, pendingInsert, type Draft } from './edits'
import { MentionList } from './MentionList'
import { AgentPicker, EffortPicker, ModelPicker, toolbarButton } from './Pickers'
import { useFileMentions } from './useFileMentions'

// The message box of Thread mode, docked under the messages or in the large form of the start
// screen. The settings live in the store's `composer`; the text, the attachments and the file
// suggestions belong to the box on screen.

export type ComposerForm = 'dock' | 'hero'

export const MAX_TEXT_HEIGHT = 260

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
      openThread: recordById(s.threads, s.activeThreadId),
      draftWorkspaceId: s.draftWorkspaceId,
      activeThreadId: s.activeThreadId,
      insert: s.composerInsert,
    })),
  )
  const workspaceId = openThread?.workspaceId ?? draftWorkspaceId
  const busy = openThread?.status === 'working'
  const [draft, setDraft] = useState<Draft>(EMPTY)
  const box = useRef<HTMLTextAreaElement>(null)
  const mounted = useRef(true)
  const lastInsert = useRef<number | undefined>(useStore.getState().composerInsert?.n)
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
    box.current?.focus()
  }, [])
  const mentions = useFileMentions(workspaceId, attach)

  const send = () => {
    const text = draft.text.trim()
    if (text === '' || busy || workspaceId === undefined) return
    const sent = draft
    setDraft(EMPTY)
    mentions.close()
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
    if (mentions.key(e, sendEnter)) return
    if (sendEnter) {
      e.preventDefault()
      send()
    }
  }

  const onChange = (e: React.ChangeEvent<HTMLTextAreaElement>) => {
    const text = e.target.value
    setDraft((d) => ({ ...d, text }))
    mentions.follow(text)
    fitHeight(e.target)
  }

  const attachButton = () => {
    setDraft((d) => ({ ...d, text: appendWithBlank(d.text, '@') }))
    mentions.start()
    box.current?.focus()
  }

  return (
    <div className="w-full">
      <div
        data-drop-composer=""
        className={cn(
          'relative rounded-2xl border border-line bg-raised transition-[border-color,box-shadow] duration-150 focus-within:border-line-strong focus-within:ring-4 focus-within:ring-accent-soft',
          hero && 'shadow-2xl shadow-black/30',
        )}
      >
        {mentions.shown && <MentionList shown={mentions.shown} onPick={mentions.pick} />}
        {draft.attachments.length > 0 && (
          <AttachmentChips
            paths={draft.attachments}
            onRemove={(path) => setDraft((d) => ({ ...d, attachments: d.attachments.filter((a) => a !== path) }))}
          />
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
