import { render } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { ensureSyntaxTree } from '@codemirror/language'
import { EditorState } from '@codemirror/state'
import { CodeEditorHost } from './CodeEditorHost'
import { loadLanguageMode } from './editorSetup'

const content = (root: HTMLElement) => root.querySelector('.cm-content') as HTMLElement

describe('code editor host', () => {
  it('switches read-only in place, takes a new value from outside, and is made again for another line', () => {
    const props = { language: 'typescript', path: 'a.ts', onChange: vi.fn(), onSave: vi.fn() }
    const { container, rerender } = render(<CodeEditorHost {...props} value="const a = 1" readOnly={false} />)
    const first = content(container)
    expect(first.getAttribute('contenteditable')).toBe('true')
    rerender(<CodeEditorHost {...props} value="const a = 1" readOnly />)
    expect(content(container)).toBe(first)
    expect(first.getAttribute('contenteditable')).toBe('false')
    rerender(<CodeEditorHost {...props} value="const b = 2" readOnly />)
    expect(content(container)).toBe(first)
    expect(first.textContent).toBe('const b = 2')
    rerender(<CodeEditorHost {...props} value="const b = 2" readOnly line={1} />)
    expect(content(container)).not.toBe(first)
    expect(content(container).textContent).toBe('const b = 2')
  })
})

describe('language modes', () => {
  const mode = async (language: string, path: string) => {
    const ext = await loadLanguageMode(language, path)
    return ext === undefined ? undefined : EditorState.create({ extensions: ext }).facet(EditorState.languageData).length > 0
  }
  it.each([
    ['typescript', 'index.ts', true],
    ['javascript', 'a.mjs', true],
    ['json', 'a.json', true],
    ['markdown', 'README.md', true],
    ['rust', 'a.rs', true],
    ['python', 'a.py', true],
    ['css', 'a.css', true],
    ['html', 'a.html', true],
    ['yaml', 'a.yaml', undefined],
    ['toml', 'a.toml', undefined],
    ['shell', 'a.sh', undefined],
    ['swift', 'a.swift', undefined],
    ['text', 'notes', undefined],
  ])('%s (%s) has a mode: %s', async (language, path, has) => {
    expect(await mode(language, path)).toBe(has)
  })

  it('parses JSX only in paths ending in "x"', async () => {
    const tree = async (path: string) => {
      const state = EditorState.create({ doc: 'const a = <b>c</b>', extensions: (await loadLanguageMode('typescript', path))! })
      return String(ensureSyntaxTree(state, state.doc.length, 1000))
    }
    expect(await tree('App.tsx')).toContain('JSX')
    expect(await tree('index.ts')).not.toContain('JSX')
  })
})
