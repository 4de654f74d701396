import { afterEach, describe, expect, it, vi } from 'vitest'
import type { NotificationRecord } from '../types'
import { TONES, playTone } from './tones'
import { decide, type WatchInput } from './watch'

const n = (id: string, kind: NotificationRecord['kind'] = 'done'): NotificationRecord => ({
  id, kind, title: `${id} title`, body: `${id} body`, at: '2026-01-01T00:00:00Z', read: false, target: { type: 'pane', id: 'p' },
})

const base: Omit<WatchInput, 'known' | 'list'> = { sounds: true, notifyWhenAway: true, focused: false, bridge: true }

describe('notification watcher', () => {
  it('seeds the known ids from the first list and raises nothing', () => {
    const d = decide({ ...base, known: null, list: [n('a', 'waiting'), n('b', 'error')] })
    expect([...d.known]).toEqual(['a', 'b'])
    expect(d.tone).toBeUndefined()
    expect(d.system).toBeNull()
  })

  it('keeps the known set when nothing is new, as after a reconnect snapshot', () => {
    const known = new Set(Array.from({ length: 100 }, (_, i) => `n${i}`))
    const d = decide({ ...base, known, list: [...known].map((id) => n(id, 'waiting')) })
    expect(d.known).toBe(known)
    expect(d.tone).toBeUndefined()
    expect(d.system).toBeNull()
  })

  const cases: [string, Partial<WatchInput>, string[], string | undefined, string[] | null, boolean][] = [
    // name, input over base, new kinds, tone, system notifications, attention
    ['a done one', {}, ['done'], 'done', ['x0'], false],
    ['done and waiting: the waiting tone', {}, ['done', 'waiting'], 'waiting', ['x0', 'x1'], true],
    ['error over done', {}, ['done', 'error'], 'error', ['x0', 'x1'], false],
    ['sounds off', { sounds: false }, ['done'], undefined, ['x0'], false],
    ['with the focus: a tone only', { focused: true }, ['waiting'], 'waiting', null, false],
    ['without a bridge: a tone only', { bridge: false }, ['waiting'], 'waiting', null, false],
    ['notifyWhenAway off: a tone only', { notifyWhenAway: false }, ['waiting'], 'waiting', null, false],
    ['five new ones: three notifications and attention', {}, ['done', 'done', 'error', 'done', 'waiting'], 'waiting', ['x0', 'x1', 'x2'], true],
  ]
  it.each(cases)('%s', (_name, over, kinds, tone, system, attention) => {
    const known = new Set(['old'])
    const fresh = kinds.map((k, i) => n(`x${i}`, k as NotificationRecord['kind']))
    const d = decide({ ...base, ...over, known, list: [...fresh, n('old', 'waiting')] })
    expect(d.tone).toBe(tone)
    expect(d.system?.notify.map((x) => x.id) ?? null).toEqual(system)
    expect(d.system?.attention ?? false).toBe(attention)
    expect([...d.known].sort()).toEqual(['old', ...fresh.map((x) => x.id)].sort())
    expect([...known]).toEqual(['old'])
  })
})

describe('tones', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
  })

  it('plays each note through its own oscillator and envelope, resuming a suspended context', () => {
    const started: number[][] = []
    const ramps: unknown[][] = []
    let resumed = 0
    class FakeContext {
      currentTime = 10
      state = 'suspended'
      destination = {}
      resume() {
        resumed++
        return Promise.resolve()
      }
      createOscillator() {
        const osc = {
          type: '',
          frequency: { value: 0 },
          connect: () => {},
          start: (t: number) => started.push([osc.frequency.value, t]),
          stop: (t: number) => started[started.length - 1].push(t),
        }
        return osc
      }
      createGain() {
        return {
          connect: () => {},
          gain: {
            setValueAtTime: (...a: unknown[]) => ramps.push(['set', ...a]),
            linearRampToValueAtTime: (...a: unknown[]) => ramps.push(['linear', ...a]),
            exponentialRampToValueAtTime: (...a: unknown[]) => ramps.push(['exp', ...a]),
          },
        }
      }
    }
    vi.stubGlobal('AudioContext', FakeContext)
    playTone('waiting')
    expect(resumed).toBe(1)
    expect(started).toEqual([
      [987.8, 10, 10 + 0.16 + 0.05],
      [987.8, 10.2, 10.2 + 0.22 + 0.05],
    ])
    expect(ramps.slice(0, 3)).toEqual([
      ['set', 0, 10],
      ['linear', 0.07, 10.012],
      ['exp', 0.0001, 10.16],
    ])
    expect(TONES.done.map((t) => t.frequency)).toEqual([880, 1318.5])
    expect(TONES.error.map((t) => t.frequency)).toEqual([392, 311.1])
  })
})
