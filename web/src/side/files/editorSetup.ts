import { defaultKeymap, history, historyKeymap, indentLess, indentMore } from '@codemirror/commands'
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

// The language modes by server language id, each loaded with the first file of its language; the
// ids without one are plain text.
type ModeMaker = (path: string) => Extension
const MODES: Record<string, () => Promise<ModeMaker>> = {
  typescript: () => import('@codemirror/lang-javascript').then((m) => (path) => m.javascript({ typescript: true, jsx: path.endsWith('x') })),
  javascript: () => import('@codemirror/lang-javascript').then((m) => (path) => m.javascript({ jsx: path.endsWith('x') })),
  json: () => import('@codemirror/lang-json').then((m) => () => m.json()),
  css: () => import('@codemirror/lang-css').then((m) => () => m.css()),
  html: () => import('@codemirror/lang-html').then((m) => () => m.html()),
  rust: () => import('@codemirror/lang-rust').then((m) => () => m.rust()),
  python: () => import('@codemirror/lang-python').then((m) => () => m.python()),
  markdown: () => import('@codemirror/lang-markdown').then((m) => () => m.markdown()),
}

const loadedModes = new Map<string, ModeMaker>()
const loadingModes = new Map<string, Promise<ModeMaker>>()

// The language mode of a language whose module has loaded; undefined while it loads, and for a
// language without a mode.
export function languageMode(language: string, path: string): Extension | undefined {
  return loadedModes.get(language)?.(path)
}

// Whether `language` has a mode whose module has not loaded yet.
export function modePending(language: string): boolean {
  return Object.hasOwn(MODES, language) && !loadedModes.has(language)
}

// The language mode of a server language id, once its module has loaded; undefined (plain text)
// for the ids without one. A failed load is tried again at the next call.
export async function loadLanguageMode(language: string, path: string): Promise<Extension | undefined> {
  if (!Object.hasOwn(MODES, language)) return undefined
  let loading = loadingModes.get(language)
  if (!loading) {
    loading = MODES[language]!().then(
      (make) => {
        loadedModes.set(language, make)
        return make
      },
      (e: unknown) => {
        loadingModes.delete(language)
        throw e
      },
    )
    loadingModes.set(language, loading)
  }
  return (await loading)(path)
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
  // Holds the language mode, which a caller puts in once its module has loaded.
  mode: Compartment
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
    options.mode.of(languageMode(options.language, options.path) ?? []),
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
