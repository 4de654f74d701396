import { describe, expect, it } from 'vitest'
import { diffCounts, parseDiff, type DiffRow } from './diff'

const HEADER = 'diff --git a/f.ts b/f.ts\nindex 1111111..2222222 100644\n--- a/f.ts\n+++ b/f.ts\n'

describe('parseDiff', () => {
  const cases: [name: string, text: string, rows: DiffRow[]][] = [
    [
      'a hunk with counts and a section name numbers both sides',
      `${HEADER}@@ -10,3 +10,4 @@ function f() {\n ctx\n-old\n+new\n+more\n tail\n`,
      [
        { kind: 'hunk', text: 'function f() {' },
        { kind: 'ctx', text: 'ctx', oldLine: 10, newLine: 10 },
        { kind: 'del', text: 'old', oldLine: 11 },
        { kind: 'add', text: 'new', newLine: 11 },
        { kind: 'add', text: 'more', newLine: 12 },
        { kind: 'ctx', text: 'tail', oldLine: 12, newLine: 13 },
      ],
    ],
    [
      'a hunk without counts or section name reads "Line {c}"',
      `${HEADER}@@ -12 +12 @@\n-a\n+b\n`,
      [{ kind: 'hunk', text: 'Line 12' }, { kind: 'del', text: 'a', oldLine: 12 }, { kind: 'add', text: 'b', newLine: 12 }],
    ],
    [
      'a header of another form sets both counters to 0',
      '@@@ -1,2 -1,2 +1,3 @@@\n+x\n',
      [{ kind: 'hunk', text: 'Line 0' }, { kind: 'add', text: 'x', newLine: 0 }],
    ],
    [
      'an added file is numbered from 1',
      'diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n',
      [{ kind: 'hunk', text: 'Line 1' }, { kind: 'add', text: 'one', newLine: 1 }, { kind: 'add', text: 'two', newLine: 2 }],
    ],
    [
      'a binary change is one meta row',
      'diff --git a/i.png b/i.png\nindex 1..2 100644\nBinary files a/i.png and b/i.png differ\n',
      [{ kind: 'meta', text: 'Binary files a/i.png and b/i.png differ' }],
    ],
    [
      'the truncation marker is a meta row inside and outside a hunk',
      `${HEADER}@@ -1 +1 @@\n+a\n[diff truncated]\n`,
      [{ kind: 'hunk', text: 'Line 1' }, { kind: 'add', text: 'a', newLine: 1 }, { kind: 'meta', text: '[diff truncated]' }],
    ],
    ['the marker before any hunk', `${HEADER}\n[diff truncated]\n`, [{ kind: 'meta', text: '[diff truncated]' }]],
    [
      '"\\ No newline at end of file" is a meta row from its third character',
      `${HEADER}@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n`,
      [
        { kind: 'hunk', text: 'Line 1' },
        { kind: 'del', text: 'a', oldLine: 1 },
        { kind: 'meta', text: 'No newline at end of file' },
        { kind: 'add', text: 'a', newLine: 1 },
      ],
    ],
    [
      'context lines holding "+" or "-" after the first character stay context',
      `${HEADER}@@ -3,2 +3,2 @@\n a + b\n -1\n`,
      [{ kind: 'hunk', text: 'Line 3' }, { kind: 'ctx', text: 'a + b', oldLine: 3, newLine: 3 }, { kind: 'ctx', text: '-1', oldLine: 4, newLine: 4 }],
    ],
    [
      'trailing empty context rows are dropped, inner ones kept',
      `${HEADER}@@ -1,3 +1,3 @@\n a\n\n b\n\n\n`,
      [
        { kind: 'hunk', text: 'Line 1' },
        { kind: 'ctx', text: 'a', oldLine: 1, newLine: 1 },
        { kind: 'ctx', text: '', oldLine: 2, newLine: 2 },
        { kind: 'ctx', text: 'b', oldLine: 3, newLine: 3 },
      ],
    ],
    ['header lines alone give no rows', HEADER, []],
    ['an empty text gives no rows', '', []],
  ]
  it.each(cases)('%s', (_name, text, rows) => {
    expect(parseDiff(text)).toEqual(rows)
  })

  it('counts added and removed rows', () => {
    expect(diffCounts(parseDiff(`${HEADER}@@ -1,2 +1,2 @@\n-a\n-b\n+c\n ctx\n`))).toEqual({ added: 1, removed: 2 })
  })
})
