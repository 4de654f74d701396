import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { DIST, PAGE_ORIGIN, cspViolations, holdStartUp, open, recordRequests, shot, suite, type ContextOptions } from './harness'

// The start page as the desktop shell serves it: production policy, boot screen, theme and files.

const s = suite()

function pageErrors(page: Page): string[] {
  const errors: string[] = []
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text())
  })
  page.on('pageerror', (e) => errors.push(e.message))
  return errors
}

const bootRow = (page: Page) => page.locator('#root .boot-late')

// A page whose start-up never gets its answers, so it stays on its boot screen.
async function bootPage(options?: ContextOptions): Promise<Page> {
  const { context, page } = await s.context(options)
  await holdStartUp(context)
  return page
}

// The boot row's opacity with its fade-in animation paused at `ms` after the page started.
async function bootOpacityAt(page: Page, ms: number): Promise<string> {
  return bootRow(page).evaluate((row, at) => {
    for (const a of row.getAnimations()) {
      a.pause()
      a.currentTime = at
    }
    return getComputedStyle(row).opacity
  }, ms)
}

// The boot row drawn four times larger, for a close look in the screenshots.
async function zoomedRow(page: Page) {
  await page.evaluate(() => document.getElementById('root')!.style.setProperty('zoom', '4'))
  return bootRow(page)
}

describe('start page', () => {
  it('runs under the production policy without a violation, keeping the boot screen', async () => {
    const page = await bootPage()
    const errors = pageErrors(page)
    const requests = recordRequests(page)
    await open(page)
    await page.evaluate(() => document.fonts.ready)
    await expect(page.title()).resolves.toBe('Vantrel')
    await expect(bootRow(page).textContent()).resolves.toBe('Starting Vantrel…')
    await expect(page.locator('[data-drag-region="true"]').count()).resolves.toBe(1)
    expect(await cspViolations(page)).toEqual([])
    expect(errors).toEqual([])
    expect(requests.some((u) => /\/assets\/index-.*\.js$/.test(u))).toBe(true)
    const meta = await page.locator('meta[name="description"]').getAttribute('content')
    expect(meta).toBe('Run coding agents side by side across your projects.')
    const head = await page.evaluate(() =>
      [...document.head.querySelectorAll('link[rel="preload"], link[rel="stylesheet"], script')].map((e) =>
        e.tagName === 'SCRIPT'
          ? `script ${(e as HTMLScriptElement).src ? 'file' : 'inline'}`
          : `${e.getAttribute('rel')} ${e.getAttribute('as') ?? ''} ${e.getAttribute('type') ?? ''} ${e.getAttribute('crossorigin') ?? ''}`.trim(),
      ),
    )
    expect(head).toEqual([
      'preload font font/woff2 anonymous',
      'preload font font/woff2 anonymous',
      'stylesheet',
      'stylesheet',
      'script file',
      'script inline',
    ])
  })

  it('marks the desktop only when the shell bridge exists', async () => {
    const plain = await s.context()
    await open(plain.page)
    expect(await plain.page.evaluate(() => document.documentElement.getAttribute('data-desktop'))).toBeNull()
    const desktop = await s.context({ bridge: true })
    await open(desktop.page)
    expect(await desktop.page.evaluate(() => document.documentElement.getAttribute('data-desktop'))).toBe('1')
    expect(await cspViolations(desktop.page)).toEqual([])
  })

  it('blocks an inline script that is not in the page hash list', async () => {
    const { page } = await s.context()
    await open(page)
    // An inline script that may run runs as it is inserted.
    const ran = await page.evaluate(() => {
      const script = document.createElement('script')
      script.textContent = 'window.__injected = 1'
      document.head.append(script)
      return (window as unknown as { __injected?: number }).__injected ?? null
    })
    expect(ran).toBeNull()
    await expect.poll(async () => (await cspViolations(page)).map((v) => v.directive)).toEqual(['script-src-elem'])
  })

  it('shows the boot row late: hidden at 0.3 s, shown by 1 s', async () => {
    const page = await bootPage()
    await open(page)
    expect(await bootOpacityAt(page, 300)).toBe('0')
    expect(await bootOpacityAt(page, 1000)).toBe('1')
  })

  it('shows the boot row at once and still under reduced motion', async () => {
    const page = await bootPage({ reducedMotion: true })
    await open(page)
    const state = await bootRow(page).evaluate((row) => ({
      animations: row.getAnimations({ subtree: true }).length,
      opacity: getComputedStyle(row).opacity,
    }))
    expect(state).toEqual({ animations: 0, opacity: '1' })
  })

  it('takes the dark tokens without data-theme and the light ones under "light"', async () => {
    const page = await bootPage()
    await open(page)
    const read = () =>
      page.evaluate(() => {
        const html = getComputedStyle(document.documentElement)
        return {
          frame: html.getPropertyValue('--frame').trim(),
          accentSoft: html.getPropertyValue('--accent-soft').trim(),
          scheme: html.colorScheme,
          body: getComputedStyle(document.body).backgroundColor,
          muted: getComputedStyle(document.querySelector('#root .boot-late')!).color,
        }
      })
    await bootRow(page).evaluate((row) => Promise.all(row.getAnimations().map((a) => a.finished)))
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'))
    expect(await read()).toEqual({ frame: '#0a0a0b', accentSoft: '#5b7bfa24', scheme: 'dark', body: 'rgb(10, 10, 11)', muted: 'rgb(154, 154, 160)' })
    await shot(page, 'boot-dark')
    await shot(await zoomedRow(page), 'boot-dark-row')
    await page.evaluate(() => document.getElementById('root')!.style.removeProperty('zoom'))
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    expect(await read()).toEqual({ frame: '#ececee', accentSoft: '#4565f01a', scheme: 'light', body: 'rgb(236, 236, 238)', muted: 'rgb(100, 100, 107)' })
    await shot(page, 'boot-light')
    await shot(await zoomedRow(page), 'boot-light-row')
  })

  it('loads both families from the page own files', async () => {
    const { page } = await s.context()
    const requests = recordRequests(page)
    await open(page)
    const loaded = await page.evaluate(async () => {
      await document.fonts.load('13px "Geist"', 'Starting')
      await document.fonts.load('13px "Geist Mono"', 'Starting')
      await document.fonts.ready
      return {
        sans: document.fonts.check('13px "Geist"', 'Starting'),
        mono: document.fonts.check('13px "Geist Mono"', 'Starting'),
        families: [...new Set([...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '')))].sort(),
        bodyFamily: getComputedStyle(document.body).fontFamily,
      }
    })
    expect(loaded.sans && loaded.mono).toBe(true)
    expect(loaded.families).toEqual(['Geist', 'Geist Mono'])
    expect(loaded.bodyFamily.startsWith('Geist, "Geist Fallback"')).toBe(true)
    const fonts = requests.filter((u) => u.endsWith('.woff2'))
    expect(fonts.every((u) => u.startsWith(`${PAGE_ORIGIN}/assets/`))).toBe(true)
    expect(fonts.some((u) => /\/geist-latin-wght-normal-[^/]+\.woff2$/.test(u))).toBe(true)
    expect(fonts.some((u) => /\/geist-mono-latin-wght-normal-[^/]+\.woff2$/.test(u))).toBe(true)
  })
})

describe('other pages and files', () => {
  it.each([
    ['/404.html', '404: This page could not be found.'],
    ['/_not-found', '404: This page could not be found.'],
    ['/_not-found.html', '404: This page could not be found.'],
    ['/no/such/page', 'Vantrel'],
    ['/index.html', 'Vantrel'],
    ['/?q=1#x', 'Vantrel'],
  ])('%s is "%s"', async (path, title) => {
    const { page } = await s.context()
    await open(page, path)
    await expect(page.title()).resolves.toBe(title)
    if (title.startsWith('404')) {
      await expect(page.locator('h1').textContent()).resolves.toBe('404')
      await expect(page.locator('h2').textContent()).resolves.toBe('This page could not be found.')
      await expect(page.locator('meta[name="robots"]').getAttribute('content')).resolves.toBe('noindex')
    }
    expect(await cspViolations(page)).toEqual([])
  })

  it('serves the favicon with six sizes, the largest as PNG, and its hashed copy alike', async () => {
    const { page } = await s.context()
    await open(page)
    const href = await page.locator('link[rel="icon"][type="image/x-icon"]').getAttribute('href')
    expect(await page.locator('link[rel="icon"][type="image/x-icon"]').getAttribute('sizes')).toBe('256x256')
    const copy = /^\/favicon\.ico\?(favicon-[^/]+\.ico)$/.exec(href ?? '')?.[1]
    expect(copy).toBeTruthy()
    // Chromium keeps a bare "/favicon.ico" to itself, so the page's own address (with its query)
    // is fetched; the query plays no part in serving.
    const [icon, hashed] = await page.evaluate(async ([link, name]) => {
      const bytes = async (url: string) => [...new Uint8Array(await (await fetch(url)).arrayBuffer())]
      return [await bytes(link!), await bytes(`/assets/${name}`)]
    }, [href!, copy!])
    const ico = Buffer.from(icon!)
    expect(Buffer.from(hashed!).equals(ico)).toBe(true)
    expect(ico.equals(readFileSync(resolve(DIST, 'favicon.ico')))).toBe(true)
    expect([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)]).toEqual([0, 1, 6])
    const entries = [...Array(6).keys()].map((i) => {
      const e = 6 + 16 * i
      const size = ico[e] || 256
      const offset = ico.readUInt32LE(e + 12)
      const png = ico.subarray(offset, offset + 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))
      return { size, png }
    })
    expect(entries).toEqual([16, 32, 48, 64, 128, 256].map((size) => ({ size, png: size === 256 })))
    const svg = await page.locator('link[rel="icon"][type="image/svg+xml"]')
    expect(await svg.getAttribute('href')).toMatch(/^\/icon\.svg\?icon-[^/]+\.svg$/)
    expect(await svg.getAttribute('sizes')).toBe('any')
  })
})
