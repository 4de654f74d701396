import { useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { Send } from 'lucide-react'
import { matches } from '../../keys'
import { FIELD_KEYS } from '../../frame/shortcuts'
import { EngineIcon, cn } from '../../kit'
import { useStore } from '../../store'
import { terminalRegistry } from '../../terminal/registry'
import { words } from '../../words'
import { loadNote, saveNote, targetAgent, textToSend } from './notes'

export const NOTE_SAVE_MS = 300

// The scratch pad of one workspace. Each change is written 300 ms after the last keystroke; a write
// still waiting when the view goes away is made then, so nothing typed is lost. Send pastes the
// selection, or the whole note, into the focused agent pane without pressing Enter.
export function NotesView({ workspaceId }: { workspaceId: string }) {
  const [text, setText] = useState(() => loadNote(workspaceId))
  const area = useRef<HTMLTextAreaElement>(null)
  const unsaved = useRef<string | null>(null)
  const target = useStore((s) => targetAgent(s.panes, s.focusedPaneId, workspaceId))

  useEffect(() => {
    unsaved.current = text
    const timer = setTimeout(() => {
      saveNote(workspaceId, text)
      unsaved.current = null
    }, NOTE_SAVE_MS)
    return () => clearTimeout(timer)
  }, [workspaceId, text])

  useEffect(
    () => () => {
      if (unsaved.current !== null) saveNote(workspaceId, unsaved.current)
      unsaved.current = null
    },
    [workspaceId],
  )

  const send = () => {
    const el = area.current
    if (!target || !el) return
    const out = textToSend(el.value, el.selectionStart, el.selectionEnd)
    if (out === '') return
    terminalRegistry.get(target.id)?.paste(out)
    const s = useStore.getState()
    s.focusPane(target.id, true)
    s.toast(`Sent to ${target.label}. Press Enter in the pane to submit.`, 'info')
  }

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.code !== 'Enter' || e.nativeEvent.isComposing) return
    if (matches(e, FIELD_KEYS.send.keys)) {
      e.preventDefault()
      send()
    } else if (e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey) {
      // Control+Enter is a line break, as Enter is.
      e.preventDefault()
      const el = e.currentTarget
      el.setRangeText('\n', el.selectionStart, el.selectionEnd, 'end')
      setText(el.value)
    }
  }

  const blank = text.trim() === ''
  const disabled = !target || blank
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <textarea
        ref={area}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
        spellCheck
        aria-label="Notes"
        placeholder={`Draft prompts, keep a todo list, paste errors.\n\nSelect text and press ${FIELD_KEYS.send.hint} to send it to the focused agent.`}
        className="min-h-0 flex-1 resize-none bg-transparent p-4 text-[13px] leading-relaxed text-text outline-none placeholder:text-faint"
      />
      <div className="flex shrink-0 items-center gap-2 border-t border-line px-3 py-2">
        <span className="min-w-0 flex-1 truncate text-[11.5px] text-faint">
          Saved on {words.thisComputer} · {text.length.toLocaleString()} characters
        </span>
        <button
          type="button"
          onClick={send}
          disabled={disabled}
          title={target ? `Send to ${target.label} (${FIELD_KEYS.send.hint})` : 'Focus an agent pane to send'}
          className={cn(
            'inline-flex h-7 shrink-0 items-center gap-1.5 rounded-md px-2.5 text-[12px] font-medium',
            disabled ? 'bg-hover text-faint' : 'bg-accent text-white hover:brightness-110',
          )}
        >
          {target?.engine && <EngineIcon engine={target.engine} size={12} />}
          <span className="max-w-40 truncate">{target ? `Send to ${target.label}` : 'Send to agent'}</span>
          <Send size={12} aria-hidden="true" />
        </button>
      </div>
    </div>
  )
}
