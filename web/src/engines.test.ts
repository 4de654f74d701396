import { describe, expect, it } from 'vitest'
import { DEFAULT_ENGINE, ENGINES, THREAD_ENGINES, engineMaker, runsThreads } from './engines'

describe('engine table', () => {
  it('has one row per id, a maker for every thread engine, and a default that runs threads', () => {
    expect(new Set(ENGINES.map((e) => e.id)).size).toBe(ENGINES.length)
    expect(THREAD_ENGINES).toEqual(['claude', 'codex'])
    expect(runsThreads(DEFAULT_ENGINE)).toBe(true)
  })

  it.each([
    ['claude', true, 'Anthropic'],
    ['codex', true, 'OpenAI'],
    ['gemini', false, undefined],
    ['opencode', false, undefined],
    ['aider', false, undefined],
    ['toString', false, undefined],
  ])('%s: runs threads %s, made by %s', (id, threads, maker) => {
    expect(runsThreads(id)).toBe(threads)
    expect(engineMaker(id)).toBe(maker)
  })
})
