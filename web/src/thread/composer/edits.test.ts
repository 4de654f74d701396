import { describe, expect, it } from 'vitest'
import type { EngineDescriptor } from '../../types'
import {
  agentOrder, agentState, appendWithBlank, applyInsert, attachResult, effortFraction, effortLevels, effortOpacity, effortPosition,
  isImageAttachment, isSendEnter, levelAt, levelOffset, mentionQuery, modelGroups, pendingInsert, sliderMax, stepLevel, type InsertRequest,
} from './edits'

describe('file mention trigger', () => {
  it.each<[string, string | null]>([
    ['look at @src/ma', 'src/ma'],
    ['@', ''],
    ['look at @', ''],
    ['line\n@REA', 'REA'],
    ['tab\t@a_b.c/d', 'a_b.c/d'],
    ['look at @src/ma ', null],
    ['a@b', null],
    ['@a @b', 'b'],
    ['@a-b', null],
    ['look at @src', 'src'],
    ['', null],
  ])('%j opens %j', (text, query) => {
    expect(mentionQuery(text)).toBe(query)
  })
})

describe('the Enter that sends', () => {
  const key = (mods: string, k = 'Enter') => ({
    key: k, code: k, metaKey: mods.includes('meta'), ctrlKey: mods.includes('ctrl'), shiftKey: mods.includes('shift'), altKey: mods.includes('alt'),
  })
  it.each<[string, boolean]>([
    ['', true],
    ['shift', false],
    ['ctrl', true],
    ['ctrl+shift', true],
    ['meta', true],
    ['meta+shift', true],
    ['alt', true],
    ['alt+shift', true],
    ['ctrl+shift+alt', true],
  ])('Enter with %j sends: %j', (mods, sends) => {
    expect(isSendEnter(key(mods))).toBe(sends)
  })
  it('is only ever Enter', () => {
    expect(isSendEnter(key('ctrl+shift', 'a'))).toBe(false)
  })
})

describe('attaching and inserting', () => {
  it.each<[string, { text: string; attachments: string[] }, string, { text: string; attachments: string[] }]>([
    ['keeps the blank before the @', { text: 'check @ma', attachments: [] }, 'src/main.ts', { text: 'check ', attachments: ['src/main.ts'] }],
    ['attaches once', { text: 'look at @REA', attachments: ['proj/README.md'] }, 'proj/README.md', { text: 'look at ', attachments: ['proj/README.md'] }],
    ['keeps the path as answered', { text: '@', attachments: [] }, './A b/x', { text: '', attachments: ['./A b/x'] }],
    ['a text without a mention stays', { text: 'no mention', attachments: ['a'] }, 'b', { text: 'no mention', attachments: ['a', 'b'] }],
  ])('%s', (_name, draft, path, expected) => {
    expect(attachResult(draft, path)).toEqual(expected)
  })

  it.each([
    ['', '@', '@'],
    ['fix', '@', 'fix @'],
    ['fix ', '@', 'fix @'],
    ['fix\n', '@', 'fix\n@'],
  ])('appending to %j gives %j', (text, addition, expected) => {
    expect(appendWithBlank(text, addition)).toBe(expected)
  })

  it.each<[string, { text: string; attachments: string[] }, Omit<InsertRequest, 'n'>, { text: string; attachments: string[] }]>([
    ['files only keep the text', { text: 'hi', attachments: ['a'] }, { text: '', replace: false, files: ['a', 'b', 'b'] }, { text: 'hi', attachments: ['a', 'b'] }],
    ['text is appended with a blank', { text: 'hi', attachments: [] }, { text: 'there', replace: false, files: [] }, { text: 'hi there', attachments: [] }],
    ['replace takes the request text', { text: 'hi', attachments: [] }, { text: 'Fix this bug: ', replace: true, files: [] }, { text: 'Fix this bug: ', attachments: [] }],
    ['replace with an empty text clears', { text: 'hi', attachments: [] }, { text: '', replace: true, files: [] }, { text: '', attachments: [] }],
    ['into an empty text', { text: '', attachments: [] }, { text: 'x', replace: false, files: [] }, { text: 'x', attachments: [] }],
  ])('insert: %s', (_name, draft, request, expected) => {
    expect(applyInsert(draft, request)).toEqual(expected)
  })

  it('applies each request once and never the one present at mount', () => {
    const req = (n: number): InsertRequest => ({ text: '', replace: false, files: [], n })
    // The composer remembers the number present when it is first shown.
    let last: number | undefined = req(3).n
    const seen: number[] = []
    for (const r of [req(3), req(3), req(4), req(4), req(5)]) {
      const pending = pendingInsert(r, last)
      if (pending) {
        last = pending.n
        seen.push(pending.n)
      }
    }
    expect(seen).toEqual([4, 5])
    expect(pendingInsert(undefined, undefined)).toBeNull()
    expect(pendingInsert(req(1), undefined)).toEqual(req(1))
  })

  it.each([
    ['/Users/me/shot.PNG', true],
    ['a.jpeg', true],
    ['a.JPG', true],
    ['a.tif', true],
    ['a.TIFF', true],
    ['a.heic', true],
    ['a.svg', false],
    ['png', false],
    ['a.png.txt', false],
  ])('%s shows the image icon: %s', (path, image) => {
    expect(isImageAttachment(path)).toBe(image)
  })
})

const engine = (id: string, extra: Partial<EngineDescriptor> = {}): EngineDescriptor => ({
  id, name: id, models: [], defaultModel: '', efforts: ['medium'], installed: true, auth: null, installCommand: null, loginCommand: null,
  version: null, ...extra,
})

describe('effort slider', () => {
  const four = ['low', 'medium', 'high', 'xhigh']
  const five = ['low', 'medium', 'high', 'xhigh', 'max']

  it('takes the descriptor efforts, or medium alone', () => {
    expect(effortLevels(engine('codex', { efforts: four }))).toEqual(four)
    expect(effortLevels(undefined)).toEqual(['medium'])
    expect(effortLevels(engine('x', { efforts: [] }))).toEqual(['medium'])
  })

  it.each<[string, string[], string, number, number, number]>([
    // name, levels, effort, position, fraction, slider max
    ['one level', ['medium'], 'medium', 0, 1, 1],
    ['one level, effort not offered', ['medium'], 'max', 0, 1, 1],
    ['four levels, first', four, 'low', 0, 0, 3],
    ['four levels, third', four, 'high', 2, 2 / 3, 3],
    ['four levels, effort not offered', four, 'max', 0, 0, 3],
    ['five levels, last', five, 'max', 4, 1, 4],
    ['five levels, middle', five, 'high', 2, 0.5, 4],
  ])('%s', (_name, levels, effort, position, fraction, max) => {
    expect(effortPosition(levels, effort)).toBe(position)
    expect(effortFraction(position, levels.length)).toBeCloseTo(fraction)
    expect(sliderMax(levels.length)).toBe(max)
  })

  it('fades the icon from 0.45 to 1', () => {
    expect(effortOpacity(0)).toBeCloseTo(0.45)
    expect(effortOpacity(1)).toBeCloseTo(1)
  })

  it.each<[number, number, number[]]>([
    // levels, track width, offsets of every level
    [1, 200, [100]],
    [4, 276, [12, 96, 180, 264]],
    [5, 224, [12, 62, 112, 162, 212]],
  ])('%i levels on a %i px track sit at %j', (n, width, offsets) => {
    expect(Array.from({ length: n }, (_, i) => levelOffset(i, n, width))).toEqual(offsets)
  })

  it.each<[string[], number, string | undefined]>([
    // a track at x 100, 224 px wide: the span runs from 112 to 312
    [five, 0, 'low'],
    [five, 112, 'low'],
    [five, 136, 'low'],
    [five, 138, 'medium'],
    [five, 212, 'high'],
    [five, 312, 'max'],
    [five, 900, 'max'],
    [four, 212, 'high'],
    [four, 178, 'medium'],
    [['medium'], 150, 'medium'],
    [['medium'], 212, undefined],
  ])('%j at x %i gives %s', (levels, x, level) => {
    expect(levelAt(levels, x, 100, 224)).toBe(level)
  })

  it.each<[string[], string, 1 | -1, string]>([
    [four, 'high', 1, 'xhigh'],
    [four, 'xhigh', 1, 'xhigh'],
    [four, 'low', -1, 'low'],
    [four, 'medium', -1, 'low'],
    [four, 'max', 1, 'medium'],
    [['medium'], 'medium', 1, 'medium'],
  ])('%j from %s by %i is %s', (levels, effort, step, expected) => {
    expect(stepLevel(levels, effort, step)).toBe(expected)
  })
})

describe('agent and model lists', () => {
  it('puts claude and codex first, each group in server order', () => {
    const list = [engine('gemini'), engine('codex'), engine('opencode'), engine('claude')]
    expect(agentOrder(list).map((e) => e.id)).toEqual(['codex', 'claude', 'gemini', 'opencode'])
  })

  it.each<[string, EngineDescriptor, string, string, boolean]>([
    ['claude signed in', engine('claude', { auth: { loggedIn: true } }), 'Anthropic', 'faint', true],
    ['claude without sign-in state', engine('claude'), 'Anthropic', 'faint', true],
    ['codex signed out', engine('codex', { auth: { loggedIn: false } }), 'Signed out', 'warn', true],
    ['codex missing', engine('codex', { installed: false }), 'Not installed', 'faint', false],
    ['gemini installed', engine('gemini'), 'Terminal panes only', 'faint', false],
    ['opencode missing', engine('opencode', { installed: false }), 'Terminal panes only', 'faint', false],
  ])('%s', (_name, e, line, tone, choosable) => {
    expect(agentState(e)).toEqual({ line, tone, choosable })
  })

  it('opens More models when the chosen one is among them', () => {
    const models = [{ id: 'a', name: 'A' }, { id: 'b', name: 'B', more: true }, { id: 'c', name: 'C' }]
    expect(modelGroups(models, 'b')).toEqual({ main: [models[0], models[2]], more: [models[1]], moreOpen: true })
    expect(modelGroups(models, 'a').moreOpen).toBe(false)
    expect(modelGroups([], 'a')).toEqual({ main: [], more: [], moreOpen: false })
  })
})
