import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { PAGE_ORIGIN, servePage } from '../../web/e2e/harness'

// Debian's chromium driven over its DevTools protocol on a pipe, for figures that a general
// browser driver would distort: such a driver enables the network domain of every page, and the
// browser then hands the inspector a copy of every WebSocket message and every answer on the
// page's main thread, a cost per byte that no webview of the program bears. The page's files are
// answered from the build through the fetch domain (which keeps no copies); the API is reached as
// the program reaches it.

// The browser's own program: /usr/bin/chromium is a script that outlives it.
const CHROMIUM = process.env.CHROMIUM_BIN ?? '/usr/lib/chromium/chromium'

const SWITCHES = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-3d-apis', '--remote-debugging-pipe', '--no-startup-window',
  '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-extensions',
  '--disable-default-apps', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows',
  '--disable-background-timer-throttling', '--disable-dev-shm-usage', '--hide-scrollbars', '--mute-audio',
  '--password-store=basic', '--force-color-profile=srgb',
]

export interface CdpPage {
  // The bytes of the page's JavaScript heap in use, after a full collection.
  heapUsed(): Promise<number>
  // Runs `fn(arg)` in the page and answers its awaited value.
  evaluate<T, A>(fn: (arg: A) => T | Promise<T>, arg?: A): Promise<T>
  // Types `text` into the focused element, then presses Enter when asked.
  type(text: string): Promise<void>
  enter(): Promise<void>
  close(): Promise<void>
}

export interface CdpBrowser {
  // A page of the interface in a context of its own, loaded; `before` is the source of a script
  // that runs in it before the page's own; the page is the build in `dist`, by default this one's.
  open(width: number, height: number, before?: string, dist?: string): Promise<CdpPage>
  close(): Promise<void>
}

// The browser, on the CPUs of `cores` (a taskset list) when given.
export async function launchCdp(cores?: string): Promise<CdpBrowser> {
  const profile = mkdtempSync(join(tmpdir(), 'cdp-bench-'))
  const command = [CHROMIUM, ...SWITCHES, `--user-data-dir=${profile}`]
  if (cores) command.unshift('taskset', '-c', cores)
  const proc = spawn(command[0]!, command.slice(1), { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] })
  const toBrowser = proc.stdio[3] as NodeJS.WritableStream
  const fromBrowser = proc.stdio[4] as NodeJS.ReadableStream
  const waiting = new Map<number, { resolve: (v: any) => void; reject: (e: Error) => void; method: string }>()
  const listeners = new Map<string, (params: any) => void>()
  let next = 0
  let buffered = ''
  fromBrowser.setEncoding('utf8')
  fromBrowser.on('data', (text: string) => {
    const messages = (buffered + text).split('\0')
    buffered = messages.pop() ?? ''
    for (const raw of messages) {
      const m = JSON.parse(raw)
      if (m.id !== undefined) {
        const w = waiting.get(m.id)!
        waiting.delete(m.id)
        if (m.error) w.reject(new Error(`${w.method}: ${m.error.message}`))
        else w.resolve(m.result)
      } else listeners.get(`${m.sessionId ?? ''} ${m.method}`)?.(m.params)
    }
  })
  const exited = new Promise((done) => proc.once('exit', done))
  const send = (method: string, params: object = {}, sessionId?: string): Promise<any> =>
    new Promise((resolve, reject) => {
      const id = ++next
      waiting.set(id, { resolve, reject, method })
      toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0')
    })
  return {
    async open(width, height, before, dist) {
      const { browserContextId } = await send('Target.createBrowserContext', { disposeOnDetach: true })
      const { targetId } = await send('Target.createTarget', { url: 'about:blank', browserContextId })
      const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true })
      const on = (method: string, listener: (params: any) => void) => listeners.set(`${sessionId} ${method}`, listener)
      const call = (method: string, params: object = {}) => send(method, params, sessionId)
      await call('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false })
      // The page reaches the API on the loopback address, as the program's own page does.
      await send('Browser.grantPermissions', { origin: PAGE_ORIGIN, browserContextId, permissions: ['localNetwork', 'loopbackNetwork'] }).catch(() =>
        send('Browser.grantPermissions', { origin: PAGE_ORIGIN, browserContextId, permissions: ['localNetworkAccess'] }),
      )
      on('Fetch.requestPaused', ({ requestId, request }) => {
        const served = servePage(new URL(request.url).pathname, dist)
        const headers = Object.entries(served.headers).map(([name, value]) => ({ name, value: String(value) }))
        void call('Fetch.fulfillRequest', { requestId, responseCode: served.status, responseHeaders: headers, body: Buffer.from(served.body).toString('base64') })
      })
      await call('Fetch.enable', { patterns: [{ urlPattern: `${PAGE_ORIGIN}/*` }] })
      await call('Page.enable')
      if (before) await call('Page.addScriptToEvaluateOnNewDocument', { source: before })
      const loaded = new Promise<void>((done) => on('Page.loadEventFired', () => done()))
      await call('Page.navigate', { url: `${PAGE_ORIGIN}/` })
      await loaded
      const key = (type: string) => call('Input.dispatchKeyEvent', { type, key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: type === 'keyDown' ? '\r' : undefined })
      return {
        async heapUsed() {
          await call('HeapProfiler.collectGarbage')
          return (await call('Runtime.getHeapUsage')).usedSize
        },
        async evaluate(fn, arg) {
          const r = await call('Runtime.evaluate', { expression: `(${fn})(${JSON.stringify(arg)})`, awaitPromise: true, returnByValue: true })
          if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text)
          return r.result.value
        },
        type: (text) => call('Input.insertText', { text }),
        async enter() {
          await key('keyDown')
          await key('keyUp')
        },
        close: () => send('Target.disposeBrowserContext', { browserContextId }),
      }
    },
    // Closes the browser; one that has not ended 10 s after it was asked to is killed.
    async close() {
      const wait = (ms: number) => new Promise<false>((done) => setTimeout(() => done(false), ms))
      void send('Browser.close').catch(() => {})
      if (!(await Promise.race([exited.then(() => true), wait(10_000)]))) proc.kill('SIGKILL')
      await exited
      rmSync(profile, { recursive: true, force: true })
    },
  }
}
