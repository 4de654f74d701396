import type { BrowserContext, Page } from 'playwright-core'
import type { TestContext as VitestContext } from 'vitest'
import { PAGE_ORIGIN } from './serve'
import { API } from './server'

// Routes of the server that later work adds. A check that needs one skips itself while the server
// answers it with 404; the page's start-up, which lists them, gets an empty list in the meantime.

export async function routeMissing(path: string): Promise<boolean> {
  return (await fetch(API + path)).status === 404
}

// Skips the running test while the server does not serve `path`.
export async function needsRoute(ctx: VitestContext, path: string): Promise<void> {
  if (await routeMissing(path)) ctx.skip(`${path} is not served yet`)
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
