import { useEffect, useRef } from 'react'
import { Compartment, EditorSelection } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { editorExtensions, loadLanguageMode, modePending, readOnlySetting } from './editorSetup'

interface Props {
  value: string
  language: string
  path: string
  readOnly: boolean
  line?: number
  onChange: (text: string) => void
  onSave: () => void
}

// One editor instance filling its element. The instance is made again from the current value
// whenever the path, the language or the line changes; with a line above 0 the cursor goes to
// that line (or the last), which is scrolled to the middle, and the editor takes the focus. A
// value from outside that differs from the document replaces it; the read-only flag is switched
// in place; the handlers are read at call time, so the latest ones are used.
export function CodeEditorHost({ value, language, path, readOnly, line, onChange, onSave }: Props) {
  const element = useRef<HTMLDivElement>(null)
  const view = useRef<EditorView | null>(null)
  const compartment = useRef(new Compartment())
  const mode = useRef(new Compartment())
  // The text the document last reported; a value equal to it is the document's own.
  const reported = useRef(value)
  const latest = useRef({ value, readOnly, onChange, onSave })
  latest.current = { value, readOnly, onChange, onSave }

  useEffect(() => {
    const v = new EditorView({
      parent: element.current!,
      doc: latest.current.value,
      extensions: editorExtensions({
        language,
        path,
        readOnly: compartment.current,
        isReadOnly: latest.current.readOnly,
        mode: mode.current,
        save: () => latest.current.onSave(),
        onChange: (text) => {
          reported.current = text
          latest.current.onChange(text)
        },
      }),
    })
    view.current = v
    reported.current = latest.current.value
    if (line !== undefined && line > 0) {
      const doc = v.state.doc
      const at = doc.line(Math.min(line, doc.lines)).from
      v.dispatch({ selection: EditorSelection.cursor(at), effects: EditorView.scrollIntoView(at, { y: 'center' }) })
      v.focus()
    }
    // A language whose mode is still loading is plain text until it has loaded.
    let live = true
    if (modePending(language)) {
      loadLanguageMode(language, path).then(
        (ext) => {
          if (live && ext) v.dispatch({ effects: mode.current.reconfigure(ext) })
        },
        () => {},
      )
    }
    return () => {
      live = false
      v.destroy()
      view.current = null
    }
  }, [path, language, line])

  useEffect(() => {
    const v = view.current
    if (v && value !== reported.current && v.state.doc.toString() !== value) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } })
  }, [value])

  useEffect(() => {
    view.current?.dispatch({ effects: compartment.current.reconfigure(readOnlySetting(readOnly)) })
  }, [readOnly])

  return <div ref={element} data-testid="code-editor" className="min-h-0 flex-1 overflow-hidden" />
}
