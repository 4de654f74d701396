import { join } from 'node:path'
import { expect, it } from 'vitest'
import { STUBS, open, suite } from './harness'

// Thread mode on a machine where only the codex agent is installed.

const s = suite({ server: { noStubs: true, env: { CORVELANE_CODEX_BIN: join(STUBS, 'codex') } } })

it('chooses codex with its model and keeps the effort codex offers', async () => {
  const { page } = await s.context({ prefs: { mode: 'thread' } })
  await open(page)
  await page.locator('[data-thread-view]').waitFor()
  expect(await page.getByRole('button', { name: 'Agent', exact: true }).textContent()).toBe('Codex')
  expect(await page.getByRole('button', { name: 'Model', exact: true }).textContent()).toBe('gpt-5.4')
  expect(await page.getByRole('button', { name: 'Reasoning effort', exact: true }).textContent()).toBe('High')
  await page.getByRole('button', { name: 'Agent', exact: true }).click()
  const rows = page.getByRole('menuitemradio')
  expect(await rows.evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute('aria-disabled')]))).toEqual([
    ['Claude CodeNot installed', 'true'],
    ['CodexOpenAI', null],
    ['GeminiTerminal panes only', 'true'],
    ['OpenCodeTerminal panes only', 'true'],
  ])
})
