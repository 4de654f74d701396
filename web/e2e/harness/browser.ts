import { mkdirSync } from 'node:fs'
import { resolve } from 'node:path'
import { chromium, type Browser, type BrowserContext, type Locator, type Page, type WebSocket } from 'playwright-core'
import { linuxKeys } from '../../src/keys'
import { PREFS_KEY } from '../../src/store/prefs'
import { PAGE_ORIGIN, servePage } from './serve'
import { API } from './server'
import { HANG_MS } from '../../src/test/hang'

// Debian's chromium driven by playwright-core. The page is served under its origin from the build;
// loopback requests pass; every other request is aborted and recorded, failing the test.

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium'
export const SHOTS = resolve(__dirname, '../.shots')
export const TIME_ZONE = 'Europe/Berlin'
export const VIEWPORT = { width: 1600, height: 1000 }

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]'])

export async function launchBrowser(options: { webgl?: boolean } = {}): Promise<Browser> {
  const args = [
    '--no-sandbox',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-quic',
    '--no-first-run',
    '--disable-default-apps',
    '--autoplay-policy=no-user-gesture-required',
  ]
  if (!options.webgl) args.push('--disable-3d-apis')
  return chromium.launch({ executablePath: CHROMIUM, args })
}

export interface FakeBridgeOptions {
  // Answers by command; a command without an answer resolves to null.
  answers?: Record<string, unknown>
}

export interface ContextOptions {
  // Stored interface preferences, written before the page's scripts run.
  prefs?: Record<string, unknown>
  // Installs the fake shell bridge.
  bridge?: FakeBridgeOptions | boolean
  reducedMotion?: boolean
}

export interface TestContext {
  context: BrowserContext
  page: Page
  // Requests that tried to leave the machine; a test passes only while this stays empty.
  blocked: string[]
}

// Records content-security violations, and the tones the page plays.
function pageRecorders() {
  const w = window as unknown as Record<string, unknown>
  w.__cspViolations = []
  document.addEventListener('securitypolicyviolation', (e) => {
    ;(w.__cspViolations as unknown[]).push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample })
  })
  w.__tones = []
  const Ctx = window.AudioContext
  if (Ctx) {
    const create = Ctx.prototype.createOscillator
    Ctx.prototype.createOscillator = function (this: AudioContext) {
      const osc = create.call(this)
      const start = osc.start.bind(osc)
      osc.start = (when?: number) => {
        ;(w.__tones as unknown[]).push({ type: osc.type, frequency: osc.frequency.value, at: when ?? this.currentTime })
        start(when)
      }
      return osc
    }
  }
}

// The fake shell bridge: records every call, answers as told, and emits events on request.
function fakeBridge(answers: Record<string, unknown>) {
  const w = window as unknown as Record<string, unknown>
  const calls: { command: string; args?: unknown }[] = []
  const listeners = new Map<string, Set<(payload: unknown) => void>>()
  w.__bridgeCalls = calls
  w.__bridgeAnswers = { ...answers }
  w.__bridgeFailures = {}
  w.__bridgeEmit = (event: string, payload: unknown) => {
    for (const handler of listeners.get(event) ?? []) handler(payload)
  }
  w.__VANTREL_BRIDGE__ = {
    invoke(command: string, args?: unknown) {
      calls.push(args === undefined ? { command } : { command, args })
      const failures = w.__bridgeFailures as Record<string, string>
      if (command in failures) return Promise.reject(new Error(failures[command]))
      const table = w.__bridgeAnswers as Record<string, unknown>
      return Promise.resolve(command in table ? table[command] : null)
    },
    listen(event: string, handler: (payload: unknown) => void) {
      const set = listeners.get(event) ?? new Set()
      set.add(handler)
      listeners.set(event, set)
      return Promise.resolve(() => set.delete(handler))
    },
  }
}

function storePrefs({ key, value }: { key: string; value: string }) {
  localStorage.setItem(key, value)
}

export async function newContext(browser: Browser, options: ContextOptions = {}): Promise<TestContext> {
  const context = await browser.newContext({
    viewport: VIEWPORT,
    locale: 'en-US',
    timezoneId: TIME_ZONE,
    reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
  })
  await context.grantPermissions(['clipboard-read', 'clipboard-write', 'local-network-access'], { origin: PAGE_ORIGIN })
  const blocked: string[] = []
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url())
    if (url.origin === PAGE_ORIGIN) {
      const served = servePage(url.pathname)
      await route.fulfill({ status: served.status, headers: served.headers, body: served.body })
    } else if ((url.protocol === 'http:' || url.protocol === 'https:') && LOOPBACK.has(url.hostname)) {
      await route.continue()
    } else {
      blocked.push(url.href)
      await route.abort('blockedbyclient')
    }
  })
  await context.addInitScript(pageRecorders)
  if (options.prefs) await context.addInitScript(storePrefs, { key: PREFS_KEY, value: JSON.stringify(options.prefs) })
  if (options.bridge) {
    const answers = options.bridge === true ? {} : (options.bridge.answers ?? {})
    await context.addInitScript(fakeBridge, answers)
  }
  // Every wait of a locator, a navigation or an event ends only at a hang.
  context.setDefaultTimeout(HANG_MS)
  const page = await context.newPage()
  return { context, page, blocked }
}

// Opens a page path of the interface and waits for it to load.
export async function open(page: Page, path = '/'): Promise<void> {
  await page.goto(PAGE_ORIGIN + path, { waitUntil: 'load' })
}

export const bridge = {
  calls: (page: Page) => page.evaluate(() => (window as unknown as { __bridgeCalls: unknown[] }).__bridgeCalls),
  answer: (page: Page, command: string, value: unknown) =>
    page.evaluate(([c, v]) => {
      ;(window as unknown as { __bridgeAnswers: Record<string, unknown> }).__bridgeAnswers[c as string] = v
    }, [command, value] as const),
  // From now on `command` is refused with `message`.
  fail: (page: Page, command: string, message = 'refused') =>
    page.evaluate(([c, m]) => {
      ;(window as unknown as { __bridgeFailures: Record<string, string> }).__bridgeFailures[c as string] = m as string
    }, [command, message] as const),
  emit: (page: Page, event: string, payload: unknown) =>
    page.evaluate(([e, p]) => (window as unknown as { __bridgeEmit: (e: string, p: unknown) => void }).__bridgeEmit(e as string, p), [event, payload] as const),
}

export const cspViolations = (page: Page) =>
  page.evaluate(() => (window as unknown as { __cspViolations: { directive: string; blocked: string; sample: string }[] }).__cspViolations)

// The theme the page shows: the root element's data-theme.
export const themeOf = (page: Page) => page.evaluate(() => document.documentElement.dataset.theme)

export const tones = (page: Page) => page.evaluate(() => (window as unknown as { __tones: unknown[] }).__tones)

// Presses a shortcut written in the macOS form in the Ctrl+Shift chord.
export async function press(page: Page, shortcut: string): Promise<void> {
  await page.keyboard.press(linuxKeys(shortcut).join('+'))
}

// Records every request URL the page makes.
export function recordRequests(page: Page): string[] {
  const urls: string[] = []
  page.on('request', (r) => urls.push(r.url()))
  return urls
}

export interface Frame {
  url: string
  direction: 'sent' | 'received'
  payload: string
}

// Records the text frames of every WebSocket the page opens.
export function recordFrames(page: Page): Frame[] {
  const frames: Frame[] = []
  page.on('websocket', (ws: WebSocket) => {
    ws.on('framesent', (f) => frames.push({ url: ws.url(), direction: 'sent', payload: String(f.payload) }))
    ws.on('framereceived', (f) => frames.push({ url: ws.url(), direction: 'received', payload: String(f.payload) }))
  })
  return frames
}

// The visible rows of the terminal widget, inside the pane frame of `paneId` when given.
export async function terminalRows(page: Page, paneId?: string): Promise<string[]> {
  const scope = paneId ? `[data-pane-id="${paneId}"] ` : ''
  return page.locator(`${scope}.xterm-rows > div`).allTextContents()
}

// Saves a screenshot of the page, or of one element, into the ignored folder e2e/.shots and
// answers its path.
export async function shot(target: Page | Locator, name: string): Promise<string> {
  mkdirSync(SHOTS, { recursive: true })
  const path = resolve(SHOTS, `${name}.png`)
  await target.screenshot({ path })
  return path
}

// The mark in the address of a barrier request (`requestBarrier`), for recorders of every request.
export const BARRIER = 'e2e-barrier='
let barriers = 0

// Has the page send a request of its own and waits until it is seen: a request that the page
// started before, while it handled what the test did so far, has been seen by then. The barrier
// after which a check that something was not sent holds.
export async function requestBarrier(page: Page): Promise<void> {
  const url = `${API}/presets?${BARRIER}${++barriers}`
  const seen = page.waitForRequest(url)
  await page.evaluate((u) => void fetch(u).catch(() => undefined), url)
  await seen
}

// Waits until the page has drawn a frame after everything it was handed so far: what a handled
// key press, click or scroll changed is on the page by then.
export async function nextFrame(page: Page): Promise<void> {
  await page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r))))
}

// Waits for a timer of `ms` that the page sets now: every timer the page set before with at most
// that delay has run by then (a page runs timers of one delay in the order they were set).
export async function timersOf(page: Page, ms: number): Promise<void> {
  await page.evaluate((d) => new Promise<void>((r) => setTimeout(r, d)), ms)
}

// Waits until every animation of the page that ends has ended (entrance animations of dialogs and
// toasts), so that a screenshot shows them drawn in full.
export async function settle(page: Page): Promise<void> {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
  )
}
