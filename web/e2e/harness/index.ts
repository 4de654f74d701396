import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import type { Workspace } from '../../src/types'
import { TestServer, type ServerOptions } from './server'
import { launchBrowser, newContext, open, type ContextOptions, type TestContext } from './browser'
import { answerList } from './routes'

export * from './server'
export * from './serve'
export * from './seed'
export * from './browser'
export * from './routes'
export * from '../../src/test/hang'

export interface Suite {
  readonly server: TestServer
  readonly browser: Browser
  // A fresh context and page for the running test.
  context(options?: ContextOptions): Promise<TestContext>
}

// Registers the hooks of an end-to-end file: one server and one browser for the file, a fresh
// context per test, closed after it; a test fails when its page tried to leave the machine.
export function suite(options: { server?: ServerOptions | false; webgl?: boolean } = {}): Suite {
  let server: TestServer | undefined
  let browser: Browser | undefined
  let contexts: TestContext[] = []
  beforeAll(async () => {
    if (options.server !== false) server = await TestServer.start(options.server ?? {})
    browser = await launchBrowser({ webgl: options.webgl })
  })
  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })
  beforeEach(() => {
    contexts = []
  })
  afterEach(async () => {
    const blocked = contexts.flatMap((c) => c.blocked)
    await Promise.all(contexts.map((c) => c.context.close()))
    expect(blocked, 'requests that tried to leave the machine').toEqual([])
  })
  return {
    get server() {
      if (!server) throw new Error('This suite runs without a server')
      return server
    },
    get browser() {
      if (!browser) throw new Error('The browser is not running')
      return browser
    },
    async context(contextOptions) {
      const c = await newContext(this.browser, contextOptions)
      contexts.push(c)
      return c
    },
  }
}

// A page whose start-up lists exactly `workspaces`, showing the side panel on `tab` (with further
// stored preferences), once the frame's header is drawn.
export async function sidePanelPage(s: Suite, workspaces: Workspace[], tab: string, prefs: Record<string, unknown> = {}): Promise<Page> {
  const { context, page } = await s.context({ prefs: { sideOpen: true, sideTab: tab, ...prefs } })
  await answerList(context, '/workspaces', workspaces)
  await open(page)
  await page.locator('header').waitFor()
  return page
}
