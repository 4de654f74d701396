import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  appVersion, checkForUpdates, hasBridge, notificationPermitted, onFileDrop, onShellPaste, onUpdateChanged, pickFolder,
  requestNotificationPermission, selectionText, setBadge, startDragging, updateStatus, type ShellBridge,
} from './bridge'

afterEach(() => {
  delete window.__VANTREL_BRIDGE__
})

function install(answers: Record<string, unknown> = {}) {
  const calls: unknown[] = []
  const handlers = new Map<string, (p: unknown) => void>()
  const unlistened: string[] = []
  const fake: ShellBridge = {
    invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
      calls.push(args === undefined ? [command] : [command, args])
      if (answers[command] instanceof Error) throw answers[command]
      return answers[command] ?? null
    }),
    listen: async (event, handler) => {
      handlers.set(event, handler)
      return () => unlistened.push(event)
    },
  }
  window.__VANTREL_BRIDGE__ = fake
  return { calls, handlers, unlistened }
}

describe('without a bridge', () => {
  it('every function answers absent or does nothing', async () => {
    expect(hasBridge()).toBe(false)
    await expect(appVersion()).resolves.toBeNull()
    await expect(pickFolder('Choose a project folder')).resolves.toBeNull()
    await expect(notificationPermitted()).resolves.toBe(false)
    await expect(updateStatus()).resolves.toBeNull()
    await expect(checkForUpdates()).resolves.toBeUndefined()
    expect(() => setBadge(3)).not.toThrow()
    const stop = onFileDrop(() => {})
    expect(() => stop()).not.toThrow()
  })
})

describe('with a bridge', () => {
  it('invokes the commands with their arguments', async () => {
    const { calls } = install({ app_version: '1.2.3', pick_folder: '/home/u/p', notification_permitted: true, update_status: { running: true, version: '2.0' } })
    expect(await appVersion()).toBe('1.2.3')
    expect(await pickFolder('Choose a project folder')).toBe('/home/u/p')
    expect(await notificationPermitted()).toBe(true)
    expect(await updateStatus()).toEqual({ running: true, version: '2.0' })
    setBadge(null)
    startDragging()
    await Promise.resolve()
    expect(calls).toEqual([
      ['app_version'],
      ['pick_folder', { title: 'Choose a project folder' }],
      ['notification_permitted'],
      ['update_status'],
      ['set_badge', { count: null }],
      ['start_dragging'],
    ])
  })

  it('a refused folder pick rejects; a refused fire-and-forget command is ignored', async () => {
    install({ pick_folder: new Error('not permitted'), set_badge: new Error('not permitted') })
    await expect(pickFolder('x')).rejects.toThrow('not permitted')
    expect(() => setBadge(1)).not.toThrow()
  })

  it('normalises file drops and unsubscribes', async () => {
    const { handlers, unlistened } = install()
    const seen: unknown[] = []
    const stop = onFileDrop((e) => seen.push(e))
    await Promise.resolve()
    const emit = handlers.get('file-drop')!
    emit({ type: 'drop', paths: ['/a', 7, '/b'], x: 10, y: 20 })
    emit({ type: 'wiggle', paths: [] })
    emit(null)
    emit({ type: 'leave' })
    expect(seen).toEqual([
      { type: 'drop', paths: ['/a', '/b'], x: 10, y: 20 },
      { type: 'leave', paths: [], x: 0, y: 0 },
    ])
    await Promise.resolve()
    stop()
    expect(unlistened).toEqual(['file-drop'])
  })

  it('an update change carries a version or null; an unsubscribe before the subscription settles still ends it', async () => {
    const { handlers, unlistened } = install()
    const versions: unknown[] = []
    const stop = onUpdateChanged((v) => versions.push(v))
    stop()
    await new Promise((r) => setTimeout(r, 0))
    expect(unlistened).toEqual(['update-changed'])
    handlers.get('update-changed')!('3.1')
    handlers.get('update-changed')!(null)
    expect(versions).toEqual(['3.1', null])
  })
})

// The desktop shell's own page script, run against a stand-in of the window's message channel that
// answers each command with `answers[command]` as the shell's reply value (or refuses it). Answers
// the commands posted, and the script's event delivery as the shell calls it.
function installShellScript(answers: Record<string, unknown>) {
  const source = readFileSync(resolve(__dirname, '../../src/desktop/scripts/bridge.js'), 'utf8')
  const posted: unknown[] = []
  const shellWindow: Record<string, unknown> = {
    addEventListener: () => {},
    webkit: {
      messageHandlers: {
        vantrel: {
          postMessage: (message: { command: string }) => {
            posted.push(message.command)
            const answer = answers[message.command]
            return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer)
          },
        },
      },
    },
  }
  new Function('window', source)(shellWindow)
  window.__VANTREL_BRIDGE__ = shellWindow.__VANTREL_BRIDGE__ as ShellBridge
  const deliver = shellWindow.__VANTREL_DELIVER__ as (token: string, event: string, payload: unknown) => boolean
  return { posted, deliver: (event: string, payload: unknown) => deliver('__VANTREL_TOKEN__', event, payload) }
}

describe('through the shell\'s page script', () => {
  // The shell answers "notification_permitted" with a boolean and "notification_request" with
  // "granted" or "denied".
  it.each<[unknown, boolean]>([
    ['granted', true],
    ['denied', false],
    [new Error('refused'), false],
  ])('a permission request answered %s is %s', async (answer, granted) => {
    const { posted } = installShellScript({ notification_request: answer })
    expect(await requestNotificationPermission()).toBe(granted)
    expect(posted).toEqual(['notification_request'])
  })

  it.each([true, false])('the permission answered %s reads as such', async (answer) => {
    installShellScript({ notification_permitted: answer })
    expect(await notificationPermitted()).toBe(answer)
  })

  it("hands the shell's paste to a taker and reads the text the shell sends a piece at a time", async () => {
    let finished!: () => void
    const { posted, deliver } = installShellScript({ paste_text: new Promise<null>((r) => (finished = () => r(null))) })
    await new Promise((r) => setTimeout(r, 0))
    // Nobody takes the paste: the shell lets the webview paste.
    expect(deliver('paste', null)).toBe(false)
    let focused = false
    onShellPaste(() => focused)
    await new Promise((r) => setTimeout(r, 0))
    expect(deliver('paste', null)).toBe(false)
    focused = true
    expect(deliver('paste', null)).toBe(true)

    const next = selectionText('clipboard')!
    await new Promise((r) => setTimeout(r, 0))
    expect(posted).toEqual(['paste_text'])
    expect(next()).toBeNull()
    expect(deliver('paste-text', { id: 1, text: 'first ' })).toBe(true)
    expect(deliver('paste-text', { id: 1, text: 'second' })).toBe(true)
    // A piece of no paste that is read is not taken, and the shell stops sending that one.
    expect(deliver('paste-text', { id: 7, text: 'stray' })).toBe(false)
    expect([next(), next(), next()]).toEqual(['first ', 'second', null])
    finished()
    await new Promise((r) => setTimeout(r, 0))
    expect(next()).toBeUndefined()
    expect(deliver('paste-text', { id: 1, text: 'late' })).toBe(false)
  })
})
