// Seeded random numbers for tests that draw many cases: a failure names its seed, and
// PAGE_TEST_SEED replays it.

// The seed of a run: PAGE_TEST_SEED when set, else a new one each run.
export function testSeed(): number {
  const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env
  const given = Number(env?.PAGE_TEST_SEED)
  return Number.isInteger(given) && given > 0 ? given : 1 + Math.floor(Math.random() * 0x7fffffff)
}

// Numbers in [0, 1) from a 32-bit xorshift state started at `seed`.
export function seededRandom(seed: number): () => number {
  let x = seed | 0 || 1
  return () => {
    x ^= x << 13
    x ^= x >>> 17
    x ^= x << 5
    return (x >>> 0) / 2 ** 32
  }
}
