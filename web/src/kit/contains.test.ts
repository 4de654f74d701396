import { describe, expect, it } from 'vitest'
import { lowerContains } from './contains'
import { seededRandom, testSeed } from '../test/random'

describe('lowerContains', () => {
  it.each([
    ['Parse the Log', 'parse', true],
    ['Parse the Log', 'the l', true],
    ['Parse the Log', 'logs', false],
    ['a+b (c)', '+b (', true],
    ['a.b', 'a.', true],
    ['axb', 'a.', false],
    ['path\\to', '\\t', true],
    ['Kelvin \u212a', 'k', true],
    ['\u0130stanbul', 'i', true],
    ['STRASSE', 'ß', false],
    ['Éclair', 'éc', true],
  ])('%j holds %j: %s', (text, q, expected) => {
    expect(lowerContains(q)(text)).toBe(expected)
  })

  // Texts and queries of ASCII letters and signs, accented letters and letters whose lower case
  // is ASCII or longer: the answer is always that of the lower-cased copy.
  it('answers as the lower-cased copy does (seeded)', () => {
    const seed = testSeed()
    const random = seededRandom(seed)
    const letters = ['a', 'A', 'b', 'K', 'k', 'i', 'I', '.', '*', '\\', '(', ' ', 'é', 'É', '\u0130', '\u212a', 'ß', 'ſ', 'Σ', 'ς']
    const text = (n: number) => Array.from({ length: n }, () => letters[Math.floor(random() * letters.length)]).join('')
    for (let round = 0; round < 5000; round++) {
      const t = text(Math.floor(random() * 12))
      const q = (random() < 0.5 ? t.slice(Math.floor(random() * t.length), Math.floor(random() * (t.length + 1))) : text(1 + Math.floor(random() * 3))).toLowerCase()
      expect(lowerContains(q)(t), `seed ${seed}: ${JSON.stringify(t)} holds ${JSON.stringify(q)}`).toBe(t.toLowerCase().includes(q))
    }
  })
})
