import { describe, expect, it } from 'vitest'
import { parseInline, parseMarkdownSubset, type Block } from './markdown'
import { lastTwoSegments, mergeFileChanges, shortenPath, toolCategory, toolLabel, toolSummary, type ToolCategory } from './tools'

const tool = (name: string, input = '') => ({ name, input })

describe('tool categories', () => {
  it.each<[string, ToolCategory, string]>([
    ['Read', 'read', 'Read'],
    ['NotebookRead', 'read', 'Read'],
    ['Grep', 'search', 'Searched'],
    ['Glob', 'search', 'Searched'],
    ['LS', 'search', 'Searched'],
    ['Edit', 'edit', 'Edited'],
    ['MultiEdit', 'edit', 'Edited'],
    ['Write', 'edit', 'Edited'],
    ['NotebookEdit', 'edit', 'Edited'],
    ['Bash', 'run', 'Ran'],
    ['WebSearch', 'web', 'Browsed'],
    ['WebFetch', 'web', 'Browsed'],
    ['TodoWrite', 'plan', 'Updated'],
    ['bash', 'other', 'bash'],
    ['toString', 'other', 'toString'],
    ['mcp__github__search', 'other', 'github__search'],
    ['xmcp__a', 'other', 'xmcp__a'],
  ])('%s is %s, labelled %s', (name, category, label) => {
    expect(toolCategory(name)).toBe(category)
    expect(toolLabel(name)).toBe(label)
  })
})

describe('tool summary', () => {
  it.each<[string, { name: string; input: string }[], string]>([
    ['one file read twice counts once', [tool('Read', 'a'), tool('Read', 'a'), tool('Read', 'b')], 'Read 2 files'],
    ['one read', [tool('Read', 'a'), tool('Read', 'a')], 'Read 1 file'],
    ['commands count parts, later verbs lower case', [tool('Bash', 'ls'), tool('Bash', 'ls'), tool('Bash', 'pwd'), tool('Grep', 'x')], 'Ran 3 commands, searched 1 pattern'],
    ['edits count distinct inputs', [tool('Edit', 'a'), tool('Write', 'a'), tool('MultiEdit', 'b')], 'Edited 2 files'],
    ['the plan alone', [tool('TodoWrite', '[]')], 'Updated the plan'],
    ['the plan after a read', [tool('Read', 'a'), tool('TodoWrite', '[]'), tool('TodoWrite', '[1]')], 'Read 1 file, updated the plan'],
    ['groups in order of first occurrence', [tool('Bash'), tool('Read', 'a'), tool('Bash'), tool('WebFetch', 'u')], 'Ran 2 commands, read 1 file, browsed 1 page'],
    ['other tools', [tool('mcp__github__search')], 'Used 1 tool'],
    ['other tools of different names share a group', [tool('mcp__a'), tool('Task')], 'Used 2 tools'],
    ['searches count parts', [tool('Glob', 'x'), tool('Glob', 'x')], 'Searched 2 patterns'],
    ['no tools', [], ''],
  ])('%s', (_name, tools, expected) => {
    expect(toolSummary(tools)).toBe(expected)
  })
})

describe('changed files', () => {
  it('merges by path in order of first appearance, summing the counts', () => {
    expect(
      mergeFileChanges([
        { path: 'b.ts', added: 3, removed: 1 },
        { path: 'a.ts', added: 1, removed: 0 },
        { path: 'b.ts', added: 2, removed: 0 },
      ]),
    ).toEqual([
      { path: 'b.ts', added: 5, removed: 1 },
      { path: 'a.ts', added: 1, removed: 0 },
    ])
  })

  it('leaves its input as it was', () => {
    const parts = [{ path: 'a', added: 1, removed: 1 }, { path: 'a', added: 1, removed: 1 }]
    mergeFileChanges(parts)
    expect(parts[0]).toEqual({ path: 'a', added: 1, removed: 1 })
  })
})

describe('shortened paths', () => {
  it.each<[string, string | undefined, string]>([
    ['/work/app/src/a.ts', '/work/app', 'src/a.ts'],
    ['/work/application/a.ts', '/work/app', '/work/application/a.ts'],
    ['/work/app', '/work/app', '/work/app'],
    ['/other/a.ts', '/work/app', '/other/a.ts'],
    ['rg --files', '/work/app', 'rg --files'],
    ['/work/app/a.ts', undefined, '/work/app/a.ts'],
    ['/work/app/a.ts', '', '/work/app/a.ts'],
  ])('%s under %s is %s', (path, root, expected) => {
    expect(shortenPath(path, root)).toBe(expected)
  })

  it.each([
    ['/Users/me/shot.PNG', 'me/shot.PNG'],
    ['proj/README.md', 'proj/README.md'],
    ['README.md', 'README.md'],
    ['/a/b/c/', 'b/c'],
  ])('the chip of %s reads %s', (path, label) => {
    expect(lastTwoSegments(path)).toBe(label)
  })
})

const p = (text: string): Block => ({ type: 'paragraph', content: [{ type: 'text', text }] })
const t = (text: string) => [{ type: 'text' as const, text }]

describe('markdown subset', () => {
  it.each<[string, string, Block[]]>([
    ['empty text', '', []],
    ['blank text', ' \n\n  \n', []],
    ['one paragraph keeps single line breaks', 'a\nb', [p('a\nb')]],
    ['two or more line breaks cut blocks', 'a\n\n\n\nb', [p('a'), p('b')]],
    ['an open fence shows at once', 'Look:\n```js\nlet a', [p('Look:'), { type: 'code', lang: 'js', code: 'let a' }]],
    ['a closed fence loses one final line break', '```ts\nx\n\n```', [{ type: 'code', lang: 'ts', code: 'x\n' }]],
    ['the closing backticks may stand mid-line', '```\nx ```after', [{ type: 'code', lang: '', code: 'x ' }, p('after')]],
    ['a tag of letters, digits, _ and -', '```c-plus_2\ny\n```', [{ type: 'code', lang: 'c-plus_2', code: 'y' }]],
    ['a tag with other characters is no fence', '```c++\ny', [p('```c++\ny')]],
    ['backticks without a line break are no fence', '```js', [p('```js')]],
    ['an empty fence is dropped', '```js\n```\ntext', [p('text')]],
    ['three # make a heading', '### Title', [{ type: 'heading', level: 3, content: t('Title') }]],
    ['one # with blanks around', '  # Big  ', [{ type: 'heading', level: 1, content: t('Big') }]],
    ['four # are a paragraph', '#### Title', [p('#### Title')]],
    ['# without white space is a paragraph', '#Title', [p('#Title')]],
    ['a heading needs a single line', '## A\nB', [p('## A\nB')]],
    [
      'a numbered list always counts from its own lines',
      '1. a\n3. b',
      [{ type: 'list', ordered: true, items: [t('a'), t('b')] }],
    ],
    ['* and • make a bulleted list', '* a\n• b', [{ type: 'list', ordered: false, items: [t('a'), t('b')] }]],
    ['dashes make no list', '- a\n- b', [p('- a\n- b')]],
    ['every line must match', '* a\nb', [p('* a\nb')]],
    ['indented lines do not match', '* a\n  * b', [p('* a\n  * b')]],
    [
      'a list straight after a fence',
      '```\nx\n```\n* a\n* b\n',
      [{ type: 'code', lang: '', code: 'x' }, { type: 'list', ordered: false, items: [t('a'), t('b')] }],
    ],
  ])('%s', (_name, text, blocks) => {
    expect(parseMarkdownSubset(text)).toEqual(blocks)
  })

  it.each<[string, ReturnType<typeof parseInline>]>([
    ['plain', t('plain')],
    ['a `b` c', [{ type: 'text', text: 'a ' }, { type: 'code', text: 'b' }, { type: 'text', text: ' c' }]],
    ['**b**', [{ type: 'bold', text: 'b' }]],
    ['`**b**`', [{ type: 'code', text: '**b**' }]],
    ['**a*b**', t('**a*b**')],
    ['``', t('``')],
    ['*i* _u_ [l](x)', t('*i* _u_ [l](x)')],
    ['<img src=x onerror=alert(1)>', t('<img src=x onerror=alert(1)>')],
  ])('inline %j', (text, inline) => {
    expect(parseInline(text)).toEqual(inline)
  })

  it('formats inside headings and list items', () => {
    expect(parseMarkdownSubset('## A `b`\n\n1. **c**')).toEqual([
      { type: 'heading', level: 2, content: [{ type: 'text', text: 'A ' }, { type: 'code', text: 'b' }] },
      { type: 'list', ordered: true, items: [[{ type: 'bold', text: 'c' }]] },
    ])
  })
})
