import { createServer, type Server, type OutgoingHttpHeaders } from 'node:http'
import type { AddressInfo } from 'node:net'
import { join } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { BARRIER, api, makeRepo, open, recordRequests, requestBarrier, shot, suite, type ContextOptions } from './harness'
import type { Pane } from '../src/types'

// Browser panes against loopback servers that the tests start. Only loopback addresses are ever
// typed: the server's page check fetches what it is given.

const s = suite()
const servers: Server[] = []

afterEach(async () => {
  await Promise.all(
    servers.splice(0).map((srv) => {
      srv.closeAllConnections()
      return new Promise((done) => srv.close(done))
    }),
  )
})

// A page server on `port` (a free one when 0) answering every request with a small page.
async function pageServer(port = 0, headers: OutgoingHttpHeaders = {}): Promise<number> {
  const srv = createServer((_req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html', ...headers })
    res.end('<!doctype html><title>Demo</title><h1 id="hello">Hello from the dev server</h1>')
  })
  servers.push(srv)
  await new Promise<void>((done) => srv.listen(port, '127.0.0.1', done))
  return (srv.address() as AddressInfo).port
}

// A port that nothing listens on now.
async function freePort(): Promise<number> {
  const port = await pageServer()
  const srv = servers.pop()!
  srv.closeAllConnections()
  await new Promise((done) => srv.close(done))
  return port
}

let made = 0
async function browserPane(url: string): Promise<Pane> {
  for (const old of await api.listPanes()) await api.deletePane(old.id)
  const path = makeRepo(join(s.server.home, `site${++made}`))
  const ws = await api.createWorkspace({ name: `site${made}`, path })
  return (await api.createPane({ workspaceId: ws.id, kind: 'browser', url })).pane
}

async function show(options: ContextOptions = {}): Promise<{ page: Page; requests: string[]; methods: string[] }> {
  const { page } = await s.context(options)
  const requests = recordRequests(page)
  const methods: string[] = []
  page.on('request', (r) => methods.push(`${r.method()} ${r.url()}`))
  await open(page)
  await page.locator('header').waitFor()
  return { page, requests, methods }
}

const checks = (methods: string[]) => methods.filter((m) => m.startsWith('POST ') && m.endsWith('/browser/check')).length
const frameOf = (page: Page, paneId: string) => page.locator(`[data-pane-id="${paneId}"] iframe`)

describe('browser pane', () => {
  it('waits for a local server, checking every 2 s, and shows the page once it answers', async () => {
    const port = await freePort()
    const p = await browserPane(`http://localhost:${port}`)
    const { page, methods } = await show()
    const pane = page.locator(`[data-pane-id="${p.id}"]`)
    await pane.getByText(`Nothing is running on localhost:${port}`).waitFor()
    await pane.getByText(`Waiting for localhost:${port}`).waitFor()
    await shot(page, 'browser-unreachable-dark')
    const first = checks(methods)
    await expect.poll(() => checks(methods)).toBeGreaterThanOrEqual(first + 2)
    await pageServer(port)
    await expect.poll(() => frameOf(page, p.id).isVisible()).toBe(true)
    await expect.poll(() => frameOf(page, p.id).contentFrame().locator('#hello').textContent()).toBe('Hello from the dev server')
    await shot(page, 'browser-ok-dark')
  })

  it('shows the blocked view for a page that forbids frames', async () => {
    const port = await pageServer(0, { 'X-Frame-Options': 'DENY' })
    const p = await browserPane(`http://127.0.0.1:${port}/`)
    const { page } = await show({ prefs: { theme: 'light' } })
    const pane = page.locator(`[data-pane-id="${p.id}"]`)
    await pane.getByText(`127.0.0.1:${port} can’t be shown in a pane`).waitFor()
    expect(await pane.getByText(/X-Frame-Options/i).count()).toBeGreaterThan(0)
    await pane.getByRole('button', { name: 'Open in browser' }).waitFor()
    expect(await frameOf(page, p.id).count()).toBe(0)
    await shot(page, 'browser-blocked-light')
  })

  it('reloads the shown address on Enter, ignores a blank entry and refuses other schemes', async () => {
    const port = await pageServer()
    const url = `http://127.0.0.1:${port}/`
    const p = await browserPane(url)
    const { page, methods } = await show()
    await expect.poll(() => frameOf(page, p.id).isVisible()).toBe(true)
    await frameOf(page, p.id).evaluate((el) => el.setAttribute('data-old', '1'))
    const field = page.locator(`[data-pane-id="${p.id}"]`).getByRole('textbox', { name: 'Address' })
    const before = methods.length
    const checksBefore = checks(methods)
    await field.click()
    await page.keyboard.press('Enter')
    await expect.poll(() => frameOf(page, p.id).getAttribute('data-old')).toBe(null)
    await expect.poll(() => frameOf(page, p.id).isVisible()).toBe(true)
    const after = methods.slice(before).filter((m) => m.includes(':8787/'))
    expect(after.filter((m) => m.startsWith('PATCH'))).toEqual([])
    expect(checks(methods) - checksBefore).toBe(1)

    const quiet = methods.length
    const sent = () => methods.slice(quiet).filter((m) => m.includes(':8787/') && !m.includes(BARRIER))
    await field.fill('')
    await page.keyboard.press('Enter')
    await requestBarrier(page)
    expect(sent()).toEqual([])

    await field.fill('file:///etc/hosts')
    await page.keyboard.press('Enter')
    await expect.poll(() => page.getByRole('status').textContent()).toBe('URL must use http or https')
    expect(sent()).toEqual([])
    expect(await frameOf(page, p.id).getAttribute('src')).toBe(url)
  })
})
