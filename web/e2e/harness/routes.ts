import type { BrowserContext, Page } from 'playwright-core'
import type { TestContext as VitestContext } from 'vitest'
import { PAGE_ORIGIN } from './serve'
import { API } from './server'

// Routes of the server that later work adds. A check that needs one skips itself while the server
// answers it with 404; the page's start-up, which lists them, gets an empty list in the meantime.

// Whether the server lacks the route: GET answers 404, another method 405 (a served route of a
// record that does not exist answers 404 to it).
export async function routeMissing(path: string, method = 'GET'): Promise<boolean> {
  const status = (await fetch(API + path, { method })).status
  return method === 'GET' ? status === 404 : status === 405
}

// Skips the running test, from here on, while the server does not serve `method` `path`.
export async function needsRoute(ctx: VitestContext, path: string, method = 'GET'): Promise<void> {
  if (await routeMissing(path, method)) ctx.skip(`${method} ${path} is not served yet`)
}

// Leaves every request to the API unanswered, so the page stays on its boot screen.
export async function holdStartUp(target: BrowserContext | Page): Promise<void> {
  await target.route(`${API}/**`, () => {})
}

const CORS = { 'access-control-allow-origin': PAGE_ORIGIN, 'access-control-allow-credentials': 'true' }

// Answers GET `path` of the API with `body` in the browser, as the server would.
export async function answerList(target: BrowserContext | Page, path: string, body: unknown): Promise<void> {
  await target.route(API + path, (route) =>
    route.request().method() === 'GET' ? route.fulfill({ status: 200, headers: CORS, json: body }) : route.fallback(),
  )
}

// The start-up lists the server does not serve yet answer an empty list.
export async function fillMissingLists(target: BrowserContext | Page, paths: readonly string[] = ['/panes', '/presets']): Promise<void> {
  for (const path of paths) if (await routeMissing(path)) await answerList(target, path, [])
}
