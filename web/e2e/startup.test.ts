import { join } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import { API, TestServer, api, makeRepo, open, settle, shot, suite } from './harness'
import type { Pane, Workspace } from '../src/types'

// Start-up without a server, and a slow start: this file starts its own servers.

const s = suite({ server: false })
let server: TestServer | undefined

afterEach(async () => {
  await server?.stop()
  server = undefined
})

describe('start-up', () => {
  it('shows the failure screen without a server, and the frame after Try again once it runs', async () => {
    const { page } = await s.context()
    await open(page)
    await page.getByText('Could not reach the Vantrel backend').waitFor()
    expect(await page.locator('h1 + p').textContent()).toBe('Failed to fetch')
    expect(await page.locator('[data-drag-region="true"]').count()).toBe(1)
    await shot(page, 'failure-dark')
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    await settle(page)
    await shot(page, 'failure-light')
    server = await TestServer.start()
    await page.getByRole('button', { name: 'Try again' }).click()
    await page.locator('header').waitFor()
    expect(await page.locator('header').textContent()).toContain('Vantrel')
  })

  it('keeps the boot row fading in without a blink while the answers are held back 1.5 s', async () => {
    server = await TestServer.start()
    const { context, page } = await s.context()
    await context.route(`${API}/**`, async (route) => {
      await new Promise((r) => setTimeout(r, 1500))
      await route.fallback()
    })
    await page.addInitScript(() => {
      const w = window as unknown as { __opacity: number[] }
      w.__opacity = []
      const sample = () => {
        const row = document.querySelector('#root .boot-late')
        if (!row) return
        w.__opacity.push(Number(getComputedStyle(row).opacity))
        requestAnimationFrame(sample)
      }
      requestAnimationFrame(sample)
    })
    await open(page)
    await page.locator('header').waitFor()
    const samples = await page.evaluate(() => (window as unknown as { __opacity: number[] }).__opacity)
    expect(samples.length).toBeGreaterThan(10)
    expect(samples.at(-1)).toBe(1)
    const drops = samples.filter((v, i) => i > 0 && v < samples[i - 1]!)
    expect(drops).toEqual([])
  })

  it('shows a workspace stored between its first reads and its activity stream, with its pane', async () => {
    server = await TestServer.start()
    const { context, page } = await s.context()
    let late: { workspace: Workspace; pane: Pane } | undefined
    await context.route(`${API}/activity/stream`, async (route) => {
      if (!late) {
        const workspace = await api.createWorkspace({ name: 'late', path: makeRepo(join(server!.home, 'projects', 'late')) })
        const { pane } = await api.createPane({ workspaceId: workspace.id, kind: 'shell' })
        late = { workspace, pane }
      }
      await route.fallback()
    })
    await open(page)
    await page.locator('[data-sidebar]').waitFor()
    await expect.poll(() => late !== undefined).toBe(true)
    const row = page.locator(`[data-workspace-row="${late!.workspace.id}"] > div`).first()
    await row.waitFor()
    expect(await row.textContent()).toContain('late')
    await row.click()
    await page.locator(`[data-pane-row="${late!.pane.id}"]`).waitFor()
    await page.locator('.xterm').first().waitFor()
    await shot(page, 'late-workspace')
  })
})
