import { describe, expect, it } from 'vitest'
import { seededRandom, testSeed } from '../test/random'
import { tab, thread, workspace } from '../test/records'
import { oncePerList, recordById, workspaceTabs, workspaceThreads } from '.'

// The indexed lookups answer what a walk over the whole list answers, for lists drawn at random:
// ids repeated, workspaces without records, equal times and positions, which the index must order
// as a stable sort of the list would.

const byTime = (a: { updatedAt: string }, b: { updatedAt: string }) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0)

describe('indexed lookups', () => {
  it('answer as a walk over the list does (seeded)', () => {
    const seed = testSeed()
    const random = seededRandom(seed)
    const below = (n: number) => Math.floor(random() * n)
    for (let round = 0; round < 300; round++) {
      const where = `seed ${seed}, round ${round}`
      const spaces = Array.from({ length: 1 + below(8) }, (_, i) => workspace(`w${i}`))
      const ids = ['w-none', ...spaces.map((w) => w.id)]
      const threads = Array.from({ length: below(200) }, () =>
        thread(`t${below(150)}`, ids[below(ids.length)]!, { updatedAt: `2026-01-0${1 + below(3)}T0${below(3)}:00:00Z`, title: `n${below(1000)}` }),
      )
      const tabs = Array.from({ length: below(40) }, (_, i) => tab(`tab${i % 30}`, ids[below(ids.length)]!, below(5)))
      for (const id of [...ids, 'w-other']) {
        expect(workspaceThreads(threads, id), where).toEqual(threads.filter((t) => t.workspaceId === id).sort(byTime))
        expect(workspaceTabs(tabs, id), where).toEqual(tabs.filter((t) => t.workspaceId === id).sort((a, b) => a.position - b.position))
        expect(recordById(spaces, id), where).toBe(spaces.find((w) => w.id === id))
      }
      for (let i = 0; i < 20; i++) {
        const id = `t${below(160)}`
        expect(recordById(threads, id), where).toBe(threads.find((t) => t.id === id))
      }
      expect(recordById(threads, undefined), where).toBeUndefined()
    }
  })

  it('are made once per list and again for a new list', () => {
    let made = 0
    const count = oncePerList((list: readonly number[]) => {
      made++
      return { n: list.length }
    })
    const list = [1, 2, 3]
    const first = count(list)
    expect(count(list)).toBe(first)
    expect(made).toBe(1)
    const next = [...list, 4]
    expect(count(next)).toEqual({ n: 4 })
    expect(made).toBe(2)
    // A workspace's threads are one shared list while the thread list is the same array.
    const threads = [thread('a', 'w'), thread('b', 'w')]
    expect(workspaceThreads(threads, 'w')).toBe(workspaceThreads(threads, 'w'))
    expect(workspaceThreads([...threads], 'w')).not.toBe(workspaceThreads(threads, 'w'))
  })
})
