import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { api, makeRepo, open, recordFrames, suite, terminalRows } from './harness'

// A terminal drawn by the GPU renderer, in a browser with WebGL on.

const s = suite({ webgl: true })

describe('terminal with WebGL', () => {
  it('draws with the WebGL renderer and answers typed input', async () => {
    const path = makeRepo(join(s.server.home, 'gl'))
    const ws = await api.createWorkspace({ name: 'gl', path })
    const { pane } = await api.createPane({ workspaceId: ws.id, kind: 'shell' })
    const { page } = await s.context()
    const frames = recordFrames(page)
    await open(page)
    const root = page.locator(`[data-pane-id="${pane.id}"] .terminal-root`)
    await root.locator('.xterm').waitFor()
    expect(await root.getAttribute('data-renderer')).toBe('webgl')
    expect(await root.locator('canvas').count()).toBeGreaterThan(0)
    await page.keyboard.type('echo gl$((20+22))')
    await page.keyboard.press('Enter')
    // The GPU renderer draws no row text into the page: the answer is read off the socket.
    await expect.poll(() => frames.some((f) => f.direction === 'received' && f.payload.includes('gl42'))).toBe(true)
    expect(await terminalRows(page, pane.id)).toEqual([])
  })
})
