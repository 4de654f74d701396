import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest'
import type { Browser } from 'playwright-core'
import { TestServer, type ServerOptions } from './server'
import { launchBrowser, newContext, type ContextOptions, type TestContext } from './browser'

export * from './server'
export * from './serve'
export * from './seed'
export * from './browser'
export * from './routes'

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
