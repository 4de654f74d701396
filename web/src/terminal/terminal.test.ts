import { describe, expect, it } from 'vitest'
import { terminalKeyAction } from './keyFilter'
import { fileLinksOnRow, fileMatches, workspaceRelative, type BufferLike } from './links'
import { INPUT_PIECE } from '../api'
import { PASTE_END, PASTE_START, pastedInput } from './paste'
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

// The whole input of a paste of `text` (asked again while a piece has not come), with the markers
// when `bracketed`.
function pasted(text: string | (() => string | null | undefined), bracketed: boolean): string {
  const source = pastedInput(text, bracketed)
  let out = ''
  for (let part = source(); part !== undefined; part = source()) if (part !== null) out += part
  return out
}

describe('the paste rule', () => {
  // Each kind of character, and what the program gets for it: only line ends send Enter (CR), tab
  // goes as it is, and every other control character is shown, not acted on.
  it.each<[string, string, string]>([
    ['a letter', 'a', 'a'],
    ['a space', ' ', ' '],
    ['tab', '\t', '\t'],
    ['LF', '\n', '\r'],
    ['CR LF', '\r\n', '\r'],
    ['a lone CR', '\r', '\r'],
    ['LF CR: two line ends', '\n\r', '\r\r'],
    ['NUL', '\x00', '\u2400'],
    ['Ctrl+C (ETX)', '\x03', '\u2403'],
    ['Ctrl+D (EOT)', '\x04', '\u2404'],
    ['backspace', '\x08', '\u2408'],
    ['VT', '\x0b', '\u240b'],
    ['FF', '\x0c', '\u240c'],
    ['Ctrl+Q (XON)', '\x11', '\u2411'],
    ['Ctrl+U (NAK)', '\x15', '\u2415'],
    ['Ctrl+Z (SUB)', '\x1a', '\u241a'],
    ['ESC', '\x1b', '\u241b'],
    ['Ctrl+\\ (FS)', '\x1c', '\u241c'],
    ['US', '\x1f', '\u241f'],
    ['DEL', '\x7f', '\u2421'],
    ['C1 PAD', '\x80', '\ufffd'],
    ['C1 CSI', '\x9b', '\ufffd'],
    ['C1 APC', '\x9f', '\ufffd'],
    ['no-break space', '\xa0', '\xa0'],
    ['a control picture', '\u2403', '\u2403'],
    ['a pair of surrogates', '😀', '😀'],
    ['the end marker', '\x1b[201~', '\u241b[201~'],
    ['the start marker', '\x1b[200~', '\u241b[200~'],
    ['an arrow key', '\x1b[A', '\u241b[A'],
    ['text that would end the paste and run the rest', 'echo SAFE\x1b[201~\x03touch MARK\n', 'echo SAFE\u241b[201~\u2403touch MARK\r'],
  ])('%s: %j is sent as %j', (_what, text, out) => {
    expect(pasted(text, false)).toBe(out)
    expect(pasted(text, true)).toBe(PASTE_START + out + PASTE_END)
  })

  it('sends no control character but tab and CR, whatever the text holds', () => {
    let all = ''
    for (let c = 0; c < 0x100; c++) all += String.fromCharCode(c) + String.fromCharCode(c) + '\n'
    for (const bracketed of [false, true]) {
      const out = pasted(all, bracketed)
      const body = bracketed ? out.slice(PASTE_START.length, -PASTE_END.length) : out
      expect(body.match(/[\x00-\x08\x0a-\x0c\x0e-\x1f\x7f-\x9f]/g)).toBeNull()
      // One Enter for each line end: an LF ends each of the 256 lines, two more LFs are LF's own, and
      // CR's line "\r\r\n" holds a lone CR before its CR LF. Each other unit gives one unit.
      expect(body.split('\r').length - 1).toBe(256 + 2 + 1)
      expect(body.length).toBe(all.length - 1)
    }
  })

  // A text of every kind of character, handed over in pieces cut at every place.
  const mixed = 'a\r\n\x00\x03\r\x1a\x1c\n\x1b[201~\x7f\x80\x9b😀\t\re\n\r\n'
  it.each([false, true])('gives the same input for pieces cut anywhere (bracketed: %s)', (bracketed) => {
    const whole = pasted(mixed, bracketed)
    const cutsOf = (n: number) => Array.from({ length: mixed.length - 1 }, (_, i) => i + 1).filter((i) => i % n === 0)
    const cuttings = [...Array.from({ length: mixed.length - 1 }, (_, i) => [i + 1]), cutsOf(1), cutsOf(2), cutsOf(3)]
    for (const cuts of cuttings) {
      const ends = [...cuts, mixed.length]
      const queue: (string | null)[] = ends.flatMap((end, i) => [null, mixed.slice(i ? ends[i - 1] : 0, end)])
      expect(pasted(() => (queue.length ? queue.shift()! : undefined), bracketed)).toBe(whole)
    }
  })
})

describe('pasted input', () => {
  // Pieces that straddle a slice's end: a marker, CR LF, control characters, a surrogate pair.
  const edges = ['\x1b[201~', '\r\n', '\r\x03\n', '😀', '\n\n', '\x1b[A', '\x00\x7f', '\x9b1~']
  it.each(edges.flatMap((edge) => [0, 1, 2, 3, 5, 6].map((k) => [edge, k] as const)))(
    'gives %j cut %i units in as the whole text would be',
    (edge, k) => {
      const text = 'a'.repeat(INPUT_PIECE - k) + edge + 'b\n'.repeat(3) + 'a'.repeat(INPUT_PIECE) + edge
      const whole = pasted(edge, false)
      const body = 'a'.repeat(INPUT_PIECE - k) + whole + 'b\r'.repeat(3) + 'a'.repeat(INPUT_PIECE) + whole
      for (const bracketed of [false, true]) {
        const parts = partsOf(pastedInput(text, bracketed))
        expect(parts.join('')).toBe(bracketed ? PASTE_START + body + PASTE_END : body)
        expect(Math.max(...parts.map((p) => p.length))).toBeLessThanOrEqual(INPUT_PIECE + 7)
      }
    },
  )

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
    const whole = pasted(text, true)
    for (const cuts of [[1], [2, 6], [7, 8, 9, 10], [text.length - 1], [3, INPUT_PIECE, INPUT_PIECE + 20]]) {
      const pieces = [0, ...cuts, text.length].slice(1).map((end, i, ends) => text.slice(i ? ends[i - 1] : 0, end))
      // Each piece comes after the source was asked once in vain.
      const queue: (string | null)[] = pieces.flatMap((p) => [null, p])
      expect(pasted(() => (queue.length ? queue.shift()! : undefined), true)).toBe(whole)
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
