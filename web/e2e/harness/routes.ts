import type { BrowserContext, Page } from 'playwright-core'
import { PAGE_ORIGIN } from './serve'
import { API } from './server'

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
