import { describe, expect, it } from 'vitest'
import { chord, hint, keyCaps, linuxKeys, matches } from './keys'
import { SHORTCUTS } from './frame/shortcuts'
import { SHORTCUT_GROUPS } from './dialogs/settings/sections'

const key = (code: string, mods: { meta?: boolean; ctrl?: boolean; shift?: boolean; alt?: boolean } = {}) => ({
  code, metaKey: !!mods.meta, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, altKey: !!mods.alt,
})

describe('chords', () => {
  it.each([
    ['⌘K', 'Ctrl+Shift+K', 'KeyK'],
    ['⌘1', 'Ctrl+Shift+1', 'Digit1'],
    ['⌘,', 'Ctrl+Shift+,', 'Comma'],
    ['⌥⌘B', 'Ctrl+Shift+Alt+B', 'KeyB'],
    ['⇧⌘G', 'Ctrl+Shift+Alt+G', 'KeyG'],
    ['⇧⌘↵', 'Ctrl+Shift+Alt+Enter', 'Enter'],
    ['⇧⌘Return', 'Ctrl+Shift+Alt+Enter', 'Enter'],
    ['⌘}', 'Ctrl+Shift+Alt+]', 'BracketRight'],
    ['⇧⌘[', 'Ctrl+Shift+Alt+[', 'BracketLeft'],
    ['⌘]', 'Ctrl+Shift+]', 'BracketRight'],
  ])('%s is %s elsewhere and itself on macOS', (shortcut, linux, code) => {
    expect(hint(shortcut, false)).toBe(linux)
    expect(hint(shortcut, true)).toBe(shortcut)
    expect(chord(shortcut).code).toBe(code)
  })

  it.each(['K', '⇧K', '⌘', '⌘Ä'])('rejects %s', (s) => {
    expect(() => chord(s)).toThrow()
  })

  it('key caps follow the platform', () => {
    expect(keyCaps('⇧⌘D', true)).toEqual(['⇧', '⌘', 'D'])
    expect(keyCaps('⇧⌘Return', true)).toEqual(['⇧', '⌘', '↵'])
    expect(keyCaps('⇧⌘D', false)).toEqual(['Ctrl', 'Shift', 'Alt', 'D'])
    expect(linuxKeys('⇧⌘D')).toEqual(['Control', 'Shift', 'Alt', 'KeyD'])
  })
})

describe('matching', () => {
  it.each([
    ['⌘1', key('Digit1', { ctrl: true, shift: true }), true],
    ['⌘1', key('Digit1', { meta: true }), true],
    ['⌘1', key('Digit1', { ctrl: true }), false],
    ['⌘1', key('Digit1', { meta: true, shift: true }), false],
    ['⌘D', key('KeyD', { ctrl: true, shift: true, alt: true }), false],
    ['⇧⌘D', key('KeyD', { ctrl: true, shift: true, alt: true }), true],
    ['⇧⌘D', key('KeyD', { ctrl: true, shift: true }), false],
    ['⇧⌘D', key('KeyD', { meta: true, shift: true }), true],
    ['⇧⌘D', key('KeyD', { meta: true, alt: true }), false],
    ['⌥⌘B', key('KeyB', { meta: true, alt: true }), true],
    ['⌥⌘B', key('KeyB', { ctrl: true, shift: true, alt: true }), true],
    ['⌘}', key('BracketRight', { meta: true, shift: true }), true],
    ['⌘}', key('BracketRight', { ctrl: true, shift: true, alt: true }), true],
    ['⌘]', key('BracketRight', { ctrl: true, shift: true, alt: true }), false],
    ['⌘K', key('KeyK', { meta: true, ctrl: true }), false],
    ['⌘K', key('KeyJ', { ctrl: true, shift: true }), false],
  ])('%s against %o is %s', (shortcut, event, expected) => {
    expect(matches(event, shortcut)).toBe(expected)
  })

  it('no two rows of the shortcut table share an id or a key in the Ctrl+Shift chord', () => {
    expect(new Set(SHORTCUTS.map((r) => r.id)).size).toBe(SHORTCUTS.length)
    const seen = new Map<string, string>()
    for (const row of SHORTCUTS) {
      const forms = new Set(row.keys.map((s) => linuxKeys(s).join('+')))
      expect(forms.size, `${row.id} has keys of two chords`).toBe(1)
      const form = [...forms][0]!
      expect(seen.get(form), `${row.id} collides`).toBeUndefined()
      seen.set(form, row.id)
    }
  })

  it('the Settings groups list only ids of the table, each row once', () => {
    const listed = SHORTCUT_GROUPS.flatMap((g) => g.lines.flatMap((l) => l.ids as readonly string[]))
    expect([...listed].sort()).toEqual(SHORTCUTS.map((r) => r.id as string).sort())
    for (const line of SHORTCUT_GROUPS.flatMap((g) => g.lines)) {
      expect(line.ids.length === 1 || line.label !== undefined, `${line.ids.join()} needs a label`).toBe(true)
    }
  })
})
