import { describe, expect, it } from 'vitest'
import { terminalKeyAction } from './keyFilter'
import { fileLinksOnRow, fileMatches, workspaceRelative, type BufferLike } from './links'
import { INPUT_PIECE } from '../api'
import { PASTE_END, PASTE_START, pastedInput, stripPasteMarkers } from './paste'
import { partsOf } from '../test/records'

// A buffer of fixed-width rows; a row given as [text, true] continues the row above.
function buffer(cols: number, rows: (string | [string, true])[]): BufferLike {
  const lines = rows.map((r) => {
    const [text, isWrapped] = typeof r === 'string' ? [r, false] : r
    const full = text.padEnd(cols)
    return { isWrapped, translateToString: (trim?: boolean) => (trim ? full.replace(/\s+$/, '') : full) }
  })
  return { length: lines.length, getLine: (y) => lines[y] }
}

const found = (text: string) => fileMatches(text).map((m) => [text.slice(m.start, m.end), m.path, m.line])

describe('file-link matcher', () => {
  it.each<[string, [string, string, number | undefined][]]>([
    ['see src/app/page.tsx:42:7 here', [['src/app/page.tsx:42:7', 'src/app/page.tsx', 42]]],
    ['at ./lib/a.ts:3', [['./lib/a.ts:3', './lib/a.ts', 3]]],
    ['../up/x.rs', [['../up/x.rs', '../up/x.rs', undefined]]],
    ['/home/me/proj/src/main.cpp:10:2:9', [['/home/me/proj/src/main.cpp:10:2', '/home/me/proj/src/main.cpp', 10]]],
    ['~/notes/todo.md', [['~/notes/todo.md', '~/notes/todo.md', undefined]]],
    ['(@scope/pkg-a/index.d.ts)', [['@scope/pkg-a/index.d.ts', '@scope/pkg-a/index.d.ts', undefined]]],
    ['edit package.json:4 and README.md', [['package.json:4', 'package.json', 4], ['README.md', 'README.md', undefined]]],
    ['Cargo.toml tsconfig.json AGENTS.md CLAUDE.md', [['Cargo.toml', 'Cargo.toml', undefined], ['tsconfig.json', 'tsconfig.json', undefined], ['AGENTS.md', 'AGENTS.md', undefined], ['CLAUDE.md', 'CLAUDE.md', undefined]]],
    // Bare names: one suffix at most, and not part of a longer name or path.
    ['package.json:4:2', [['package.json:4', 'package.json', 4]]],
    ['my-package.json xpackage.json', []],
    ['notes.md index.ts', []],
    // Boundaries of paths with folders.
    ['a/b.ts/c', []],
    ['x:src/a.ts', []],
    ['src/a.tsabcdefgh', []],
    ['src/a.ts9 src/b.js_', [['src/a.ts9', 'src/a.ts9', undefined], ['src/b.js_', 'src/b.js_', undefined]]],
    ['src/a.123', []],
    ['src/a.abcdefghi', []],
    ['src/a.ts:12:3 src/b.ts', [['src/a.ts:12:3', 'src/a.ts', 12], ['src/b.ts', 'src/b.ts', undefined]]],
    // Web addresses are web links only.
    ['https://example.com/docs/page.html', []],
    ['http://127.0.0.1:3000/src/app.js', []],
  ])('%j', (text, links) => {
    expect(found(text)).toEqual(links)
  })

  it('maps a path wrapped over two rows to one link on both rows, trailing blanks dropped', () => {
    // 20 columns: "see  src/app/compone" then "nts/page.tsx:4 ok".
    const b = buffer(20, ['$ ls', 'see  src/app/compone', ['nts/page.tsx:4 ok', true], 'next'])
    const link = { start: { x: 6, y: 2 }, end: { x: 14, y: 3 }, path: 'src/app/components/page.tsx', line: 4 }
    expect(fileLinksOnRow(b, 1)).toEqual([link])
    expect(fileLinksOnRow(b, 2)).toEqual([link])
    expect(fileLinksOnRow(b, 0)).toEqual([])
    expect(fileLinksOnRow(b, 3)).toEqual([])
  })

  it('keeps blanks inside a wrapped line and skips links that do not touch the row', () => {
    const b = buffer(10, ['a/b.ts    ', ['      c/d.', true], ['md', true]])
    expect(fileLinksOnRow(b, 0)).toEqual([{ start: { x: 1, y: 1 }, end: { x: 6, y: 1 }, path: 'a/b.ts' }])
    expect(fileLinksOnRow(b, 2)).toEqual([{ start: { x: 7, y: 2 }, end: { x: 2, y: 3 }, path: 'c/d.md' }])
    expect(fileLinksOnRow(b, 1)).toEqual(fileLinksOnRow(b, 2))
  })
})

describe('link path in the workspace', () => {
  it.each<[string, string | undefined, string | undefined, string | null]>([
    ['./src/a.ts', undefined, '/w', 'src/a.ts'],
    ['src/a.ts', '/w', '/w', 'src/a.ts'],
    ['/w/wt/src/a.ts', '/w/wt', '/w', 'src/a.ts'],
    ['/w/src/a.ts', '/w/wt', '/w', 'src/a.ts'],
    ['/w/src/a.ts', undefined, '/w/', 'src/a.ts'],
    ['/wx/a.ts', undefined, '/w', null],
    ['/etc/hosts.txt', '/w', '/w', null],
    ['~/notes/todo.md', '/w', '/w', null],
    ['./~x/a.ts', undefined, undefined, null],
    ['../up/a.ts', '/w', '/w', '../up/a.ts'],
  ])('%s in %s of %s is %s', (path, cwd, root, out) => {
    expect(workspaceRelative(path, cwd, root)).toBe(out)
  })
})

describe('paste sanitiser', () => {
  it.each([
    ['ell', 'ell'],
    ['a\x1b[201~\rb', 'a\rb'],
    ['\x1b[200~x\x1b[201~', 'x'],
    ['a\x1b[20\x1b[201~1~b', 'ab'],
    ['a\x1b[20\x1b[20\x1b[200~0~1~b', 'ab'],
    ['\x1b[A', '\x1b[A'],
    ["'it'\\''s here' ", "'it'\\''s here' "],
    ['', ''],
  ])('%j is pasted as %j', (text, out) => {
    expect(stripPasteMarkers(text)).toBe(out)
  })
})

// Markers removed from the whole text until none is left.
function withoutMarkers(text: string): string {
  let out = text
  for (let prev = ''; prev !== out; ) {
    prev = out
    out = out.replace(/\x1b\[20[01]~/g, '')
  }
  return out
}

describe('pasted input', () => {
  // Pieces that straddle a slice's end: markers, halves that join into one, CR LF, a surrogate pair.
  const edges = ['\x1b[201~', '\x1b[20\x1b[200~1~', '\x1b[2\x1b[20\x1b[200~0~1~', '\r\n', '\r\x1b[201~\n', '😀', '\n\n', '\x1b[A']
  it.each(edges.flatMap((edge) => [0, 1, 2, 3, 5, 6].map((k) => [edge, k] as const)))(
    'gives %j cut %i units in as the whole text would be',
    (edge, k) => {
      const text = 'a'.repeat(INPUT_PIECE - k) + edge + 'b\n'.repeat(3) + 'a'.repeat(INPUT_PIECE) + edge
      const whole = withoutMarkers(text).replace(/\r?\n/g, '\r')
      for (const bracketed of [false, true]) {
        const parts = partsOf(pastedInput(text, bracketed))
        expect(parts.join('')).toBe(bracketed ? PASTE_START + whole + PASTE_END : whole)
        expect(Math.max(...parts.map((p) => p.length))).toBeLessThanOrEqual(INPUT_PIECE + 7)
      }
    },
  )

  it('removes markers nested as deep as a slice is long, each unit looked at once', () => {
    const text = '\x1b[20'.repeat(INPUT_PIECE) + '1~'.repeat(INPUT_PIECE) + 'z\n'
    expect(partsOf(pastedInput(text, false)).join('')).toBe('z\r')
  })

  it('gives nothing while its text is read, then the text; nothing at all when the read fails or finds no text', async () => {
    let done!: (text: string) => void
    const read = pastedInput(new Promise<string>((resolve) => (done = resolve)), true)
    expect(read()).toBeNull()
    done('a\nb')
    await Promise.resolve()
    expect(partsOf(read)).toEqual([PASTE_START, 'a\rb', PASTE_END])
    const failed = pastedInput(Promise.reject(new Error('refused')), true)
    await new Promise((settle) => setTimeout(settle))
    expect(failed()).toBeUndefined()
    const empty = pastedInput(Promise.resolve(''), true)
    await Promise.resolve()
    expect(partsOf(empty)).toEqual([])
  })

  it('gives a text handed over in pieces, cut anywhere and some still to come, as the whole text', () => {
    const text = 'a\r' + '\n\x1b[20' + '1~b\r\n'.repeat(3) + 'x'.repeat(INPUT_PIECE + 5) + '\x1b[201~\r'
    const whole = withoutMarkers(text).replace(/\r?\n/g, '\r')
    for (const cuts of [[1], [2, 6], [7, 8, 9, 10], [text.length - 1], [3, INPUT_PIECE, INPUT_PIECE + 20]]) {
      const pieces = [0, ...cuts, text.length].slice(1).map((end, i, ends) => text.slice(i ? ends[i - 1] : 0, end))
      // Each piece comes after the source was asked once in vain.
      const queue: (string | null)[] = pieces.flatMap((p) => [null, p])
      const source = pastedInput(() => (queue.length ? queue.shift()! : undefined), true)
      const parts: string[] = []
      for (let part = source(); part !== undefined; part = source()) if (part !== null) parts.push(part)
      expect(parts.join('')).toBe(PASTE_START + whole + PASTE_END)
    }
    expect(partsOf(pastedInput(() => undefined, true))).toEqual([])
  })

  it('stops, without its closing marker, once the program has ended', () => {
    let going = true
    const source = pastedInput('x'.repeat(3 * INPUT_PIECE), true, () => going)
    expect(source()).toBe(PASTE_START)
    expect(source()).toBe('x'.repeat(INPUT_PIECE))
    going = false
    expect(source()).toBeUndefined()
  })
})

describe('terminal key filter', () => {
  const key = (over: Partial<KeyboardEvent>) =>
    ({ type: 'keydown', key: 'a', code: 'KeyA', metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, ...over }) as KeyboardEvent
  it.each<[string, Partial<KeyboardEvent>, boolean, string]>([
    ['a letter', {}, true, 'pass'],
    ['Meta+F', { metaKey: true, code: 'KeyF', key: 'f' }, false, 'skip'],
    ['Ctrl+Shift+F', { ctrlKey: true, shiftKey: true, code: 'KeyF', key: 'F' }, false, 'skip'],
    ['Ctrl+C', { ctrlKey: true, code: 'KeyC', key: 'c' }, true, 'pass'],
    ['Ctrl+Alt+C', { ctrlKey: true, altKey: true, code: 'KeyC', key: 'c' }, true, 'pass'],
    ['Shift+Enter in an agent pane', { shiftKey: true, code: 'Enter', key: 'Enter' }, true, 'newline'],
    ['Shift+Enter in a shell', { shiftKey: true, code: 'Enter', key: 'Enter' }, false, 'pass'],
    ['Enter in an agent pane', { code: 'Enter', key: 'Enter' }, true, 'pass'],
    ['Shift+Enter key-up', { type: 'keyup', shiftKey: true, code: 'Enter', key: 'Enter' }, true, 'pass'],
    ['Meta key-press', { type: 'keypress', metaKey: true }, true, 'pass'],
  ])('%s: %s', (_name, over, agent, action) => {
    expect(terminalKeyAction(key(over), agent)).toBe(action)
  })
})
