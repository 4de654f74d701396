import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Locator, Page } from 'playwright-core'
import { API, answerList, api, makeRepo, open, suite } from './harness'
import type { Workspace } from '../src/types'

// Measures of the page as drawn: tree connectors, composer toolbar gaps, empty-state paddings and
// the Settings status dot.

const s = suite()

let folders = 0
function repo(name: string): string {
  const path = join(s.server.home, 'measures', `${++folders}`, name)
  mkdirSync(path, { recursive: true })
  return makeRepo(path, name)
}

// The branch list answers once the test has measured its loading line.
let answerBranches = () => {}

async function page(workspaces: Workspace[], prefs: Record<string, unknown>): Promise<Page> {
  const { context, page } = await s.context({ prefs })
  await answerList(context, '/workspaces', workspaces)
  const measured = new Promise<void>((done) => (answerBranches = done))
  await context.route(`${API}/workspaces/*/git/branches`, async (route) => {
    await measured
    await route.fallback()
  })
  await open(page)
  await page.locator('header').waitFor()
  return page
}

const style = (l: Locator, props: string[]) =>
  l.evaluate((e, names) => {
    const c = getComputedStyle(e)
    return Object.fromEntries(names.map((n) => [n, c.getPropertyValue(n)]))
  }, props)
const cssVar = (p: Page, name: string) =>
  p.evaluate((n) => {
    const probe = document.createElement('span')
    probe.style.color = `var(${n})`
    document.body.append(probe)
    const colour = getComputedStyle(probe).color
    probe.remove()
    return colour
  }, name)
const gap = async (a: Locator, b: Locator) => {
  const [ra, rb] = [await a.boundingBox(), await b.boundingBox()]
  return Math.round(rb!.x - (ra!.x + ra!.width))
}

describe('measures', () => {
  it('match the page design', async () => {
    const ws = await api.createWorkspace({ name: 'measures', path: repo('measures') })
    const first = await api.createThread({ workspaceId: ws.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
    const second = await api.createThread({ workspaceId: ws.id, engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
    const p = await page([ws], { mode: 'thread', sidebarOpen: true, sideOpen: true, sideTab: 'changes' })
    const found: Record<string, unknown> = {}

    // Thread mode: open the second thread, so the first one's row is not highlighted.
    await p.locator(`[data-thread-row="${second.id}"]`).click()
    await p.locator(`[data-thread-row="${second.id}"][data-highlighted]`).waitFor()
    const elbow = (id: string) => p.locator(`[data-thread-row="${id}"]`).locator('..').locator('span[aria-hidden] > span').first()
    found.connectors = {
      inactive: (await style(elbow(first.id), ['border-left-color'])),
      active: (await style(elbow(second.id), ['border-left-color'])),
    }

    const composer = p.locator('[data-drop-composer]')
    const attach = composer.getByRole('button', { name: 'Attach a file (@)' })
    const modes = composer.getByRole('radiogroup', { name: 'Mode' })
    const effort = composer.getByRole('button', { name: 'Reasoning effort' })
    const send = composer.getByRole('button', { name: 'Send' })
    found.toolbar = { attachToMode: await gap(attach, modes), effortToSend: await gap(effort, send) }

    const side = p.getByRole('complementary', { name: 'Side panel' })
    const clean = side.getByText('Working tree clean. Changes agents make show up here live.')
    found.clean = await style(clean, ['padding-top', 'padding-right', 'padding-bottom', 'padding-left'])
    await side.locator('button[title="Switch branch"]').click()
    found.loading = await style(p.getByText('Loading branches…'), ['padding-top', 'padding-right', 'padding-bottom', 'padding-left'])
    answerBranches()
    await p.keyboard.press('Escape')

    await p.locator('header').getByRole('button', { name: /^Command menu/ }).waitFor()
    await p.getByRole('button', { name: /^Settings/ }).click()
    const settings = p.getByRole('dialog', { name: 'Settings' })
    await settings.getByRole('button', { name: 'Agents', exact: true }).click()
    const off = settings.locator('[data-engine-status="off"] > span').first()
    found.offDot = await style(off, ['opacity'])

    expect(found).toEqual({
      connectors: {
        inactive: { 'border-left-color': await cssVar(p, '--line-strong') },
        active: { 'border-left-color': await cssVar(p, '--muted') },
      },
      toolbar: { attachToMode: 4, effortToSend: 6 },
      clean: { 'padding-top': '40px', 'padding-right': '12px', 'padding-bottom': '40px', 'padding-left': '12px' },
      loading: { 'padding-top': '12px', 'padding-right': '8px', 'padding-bottom': '12px', 'padding-left': '8px' },
      offDot: { opacity: '0.6' },
    })
  })
})
