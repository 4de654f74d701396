import { defaultKeymap, history, historyKeymap, indentLess, indentMore } from '@codemirror/commands'
import { css } from '@codemirror/lang-css'
import { html } from '@codemirror/lang-html'
import { javascript } from '@codemirror/lang-javascript'
import { json } from '@codemirror/lang-json'
import { markdown } from '@codemirror/lang-markdown'
import { python } from '@codemirror/lang-python'
import { rust } from '@codemirror/lang-rust'
import {
  HighlightStyle, bracketMatching, foldGutter, indentOnInput, syntaxHighlighting,
} from '@codemirror/language'
import { Compartment, EditorState, type Extension } from '@codemirror/state'
import {
  EditorView, drawSelection, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers, type KeyBinding,
} from '@codemirror/view'
import { tags as t } from '@lezer/highlight'

// The editor's configuration: its language modes, colours, keys and feature list. Colours are
// references to the theme's variables, so a theme switch recolours without rebuilding.

// The language mode of a server language id; none (plain text) for the ids without one.
export function languageMode(language: string, path: string): Extension | undefined {
  const jsx = path.endsWith('x')
  switch (language) {
    case 'typescript':
      return javascript({ typescript: true, jsx })
    case 'javascript':
      return javascript({ jsx })
    case 'json':
      return json()
    case 'css':
      return css()
    case 'html':
      return html()
    case 'rust':
      return rust()
    case 'python':
      return python()
    case 'markdown':
      return markdown()
    default:
      return undefined
  }
}

export const highlightStyle = HighlightStyle.define([
  { tag: [t.keyword, t.modifier, t.operatorKeyword, t.controlKeyword], color: 'var(--syn-keyword)' },
  { tag: [t.string, t.special(t.string), t.regexp], color: 'var(--syn-string)' },
  { tag: [t.number, t.bool, t.null, t.atom], color: 'var(--syn-number)' },
  { tag: [t.lineComment, t.blockComment, t.comment], color: 'var(--faint)', fontStyle: 'italic' },
  { tag: [t.function(t.variableName), t.function(t.propertyName)], color: 'var(--syn-fn)' },
  { tag: [t.typeName, t.className, t.namespace], color: 'var(--syn-type)' },
  { tag: [t.tagName, t.angleBracket], color: 'var(--syn-tag)' },
  { tag: [t.attributeName, t.propertyName], color: 'var(--syn-attr)' },
  { tag: t.heading, color: 'var(--text)', fontWeight: '600' },
  { tag: [t.link, t.url], color: 'var(--accent)', textDecoration: 'underline' },
  { tag: t.emphasis, fontStyle: 'italic' },
  { tag: t.strong, fontWeight: '600' },
])

export const editorTheme = EditorView.theme({
  '&': { height: '100%', fontSize: '12.5px', backgroundColor: 'var(--panel)', color: 'var(--text)' },
  '.cm-scroller': { fontFamily: 'var(--font-geist-mono), ui-monospace, Menlo, monospace', lineHeight: '1.6' },
  '.cm-content': { caretColor: 'var(--text)', padding: '8px 0' },
  '.cm-gutters': { backgroundColor: 'var(--panel)', color: 'var(--faint)', border: 'none', paddingLeft: '6px' },
  '.cm-activeLine': { backgroundColor: 'color-mix(in srgb, var(--hover) 70%, transparent)' },
  '.cm-activeLineGutter': { backgroundColor: 'transparent', color: 'var(--muted)' },
  '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection':
    { backgroundColor: 'var(--accent-soft) !important' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--text)' },
  '&.cm-focused': { outline: 'none' },
  '.cm-matchingBracket, &.cm-focused .cm-matchingBracket': { backgroundColor: 'var(--accent-soft)', outline: 'none' },
  '.cm-foldGutter .cm-gutterElement, .cm-foldPlaceholder': { color: 'var(--faint)' },
})

// The read-only setting: the state refuses edits and the content is not editable at all.
export function readOnlySetting(readOnly: boolean): Extension {
  return [EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)]
}

// The save keys: the command key with S, as the page's key rule has it (Meta, or Ctrl with
// Shift), and the editor's own Mod-S (Ctrl on Linux). Each calls the handler and keeps the
// webview's own action from running.
export function saveKeys(save: () => void): KeyBinding[] {
  const run = () => {
    save()
    return true
  }
  return ['Mod-s', 'Meta-s', 'Ctrl-Shift-s'].map((key) => ({ key, run, preventDefault: true }))
}

// Every feature of the editor, in order.
export function editorExtensions(options: {
  language: string
  path: string
  readOnly: Compartment
  isReadOnly: boolean
  save: () => void
  onChange: (text: string) => void
}): Extension[] {
  return [
    lineNumbers(),
    highlightActiveLineGutter(),
    foldGutter(),
    history(),
    drawSelection(),
    indentOnInput(),
    bracketMatching(),
    highlightActiveLine(),
    syntaxHighlighting(highlightStyle),
    languageMode(options.language, options.path) ?? [],
    editorTheme,
    options.readOnly.of(readOnlySetting(options.isReadOnly)),
    keymap.of([
      ...saveKeys(options.save),
      { key: 'Tab', run: indentMore, shift: indentLess },
      ...defaultKeymap,
      ...historyKeymap,
    ]),
    EditorView.updateListener.of((update) => {
      if (update.docChanged) options.onChange(update.state.doc.toString())
    }),
  ]
}
