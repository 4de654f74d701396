import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api, decodeThreadEvent, INPUT_PIECE, SEND_BUFFER } from './api'
import { ApiError } from './errors'
import { PASTE_END, PASTE_START } from './terminal/paste'
import { HANG_MS } from './test/hang'
import { partsOf } from './test/records'

interface Call {
  url: string
  method: string
  headers?: Record<string, string>
  body?: string
  credentials?: string
}

let calls: Call[]
let answer: () => Response

beforeEach(() => {
  calls = []
  answer = () => new Response(null, { status: 204 })
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    calls.push({
      url,
      method: init.method ?? 'GET',
      headers: init.headers as Record<string, string> | undefined,
      body: init.body as string | undefined,
      credentials: init.credentials,
    })
    return answer()
  })
})
afterEach(() => vi.unstubAllGlobals())

const json = (status: number, value: unknown) =>
  new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } })

describe('JSON requests', () => {
  it.each([
    ['listEngines()', () => api.listEngines(), 'GET', '/engines', undefined],
    ['listEngines(true)', () => api.listEngines(true), 'GET', '/engines?refresh=1', undefined],
    ['markNotificationsRead()', () => api.markNotificationsRead(), 'POST', '/notifications/read', '{}'],
    ['markNotificationsRead(ids)', () => api.markNotificationsRead(['a']), 'POST', '/notifications/read', '{"ids":["a"]}'],
    ['openIn without path', () => api.openIn('w1', 'finder'), 'POST', '/workspaces/w1/open', '{"target":"finder"}'],
    ['openIn with path', () => api.openIn('w1', 'code', 'a b'), 'POST', '/workspaces/w1/open', '{"target":"code","path":"a b"}'],
    ['deletePane removeWorktree', () => api.deletePane('p1', { removeWorktree: true }), 'DELETE', '/panes/p1?removeWorktree=1', undefined],
    ['deletePane', () => api.deletePane('p1'), 'DELETE', '/panes/p1', undefined],
    ['id with / and ?', () => api.deleteTab('a/b?c'), 'DELETE', '/tabs/a%2Fb%3Fc', undefined],
    ['query value encoded', () => api.listDir('w 1', 'src/a&b'), 'GET', '/workspaces/w%201/dir?path=src%2Fa%26b', undefined],
    ['gitCheckout create defaults to false', () => api.gitCheckout('w', 'main'), 'POST', '/workspaces/w/git/checkout', '{"branch":"main","create":false}'],
    ['createPane leaves out absent members', () => api.createPane({ workspaceId: 'w', kind: 'shell', tabId: undefined }), 'POST', '/panes', '{"workspaceId":"w","kind":"shell"}'],
    ['writeFile', () => api.writeFile('w', 'a.txt', 'x', '1:1'), 'PUT', '/workspaces/w/file', '{"path":"a.txt","content":"x","version":"1:1"}'],
  ])('%s', async (_name, run, method, path, body) => {
    answer = () => (method === 'GET' ? json(200, []) : new Response(null, { status: 204 }))
    await run()
    expect(calls).toHaveLength(1)
    const call = calls[0]!
    expect(call.method).toBe(method)
    expect(call.url).toBe('http://127.0.0.1:8787' + path)
    expect(call.credentials).toBe('include')
    expect(call.body).toBe(body)
    expect(call.headers).toEqual(body === undefined ? undefined : { 'Content-Type': 'application/json' })
  })

  it.each([
    ['restartPane', () => api.restartPane('p1'), '/panes/p1/restart'],
    ['gitPush', () => api.gitPush('w'), '/workspaces/w/git/push'],
    ['gitPull', () => api.gitPull('w'), '/workspaces/w/git/pull'],
    ['gitSuggestMessage', () => api.gitSuggestMessage('w'), '/workspaces/w/git/message'],
    ['stopThread', () => api.stopThread('t'), '/threads/t/stop'],
  ])('%s posts without body or content type', async (_name, run, path) => {
    answer = () => json(200, { message: 'm' })
    await run()
    expect(calls[0]).toMatchObject({ method: 'POST', url: 'http://127.0.0.1:8787' + path, body: undefined, headers: undefined })
  })

  it('answers nothing for 204 and the parsed body otherwise', async () => {
    answer = () => new Response(null, { status: 204 })
    await expect(api.deleteWorkspace('w')).resolves.toBeUndefined()
    answer = () => json(200, { diff: '+a' })
    await expect(api.gitDiff('w', 'a', true)).resolves.toBe('+a')
    expect(calls[1]!.url).toBe('http://127.0.0.1:8787/workspaces/w/git/diff?path=a&staged=1')
  })

  it.each([
    ['the server error text', () => json(404, { error: 'Not found' }), 'Not found'],
    ['no JSON body', () => new Response('oops', { status: 500 }), 'DELETE /panes/p1?removeWorktree=1 failed with 500'],
    ['JSON without error member', () => json(400, { message: 'x' }), 'DELETE /panes/p1?removeWorktree=1 failed with 400'],
    ['error member not text', () => json(409, { error: 7 }), 'DELETE /panes/p1?removeWorktree=1 failed with 409'],
  ])('a failure with %s', async (_name, res, message) => {
    answer = res
    await expect(api.deletePane('p1', { removeWorktree: true })).rejects.toBeInstanceOf(ApiError)
    await expect(api.deletePane('p1', { removeWorktree: true })).rejects.toMatchObject({ message, status: res().status })
  })

  it('a success body that is not JSON fails with the parser error', async () => {
    answer = () => new Response('not json', { status: 200 })
    await expect(api.listTabs()).rejects.toThrow(SyntaxError)
  })

  it('passes a transport failure on unchanged', async () => {
    const failure = new TypeError('Failed to fetch')
    vi.stubGlobal('fetch', async () => {
      throw failure
    })
    await expect(api.listWorkspaces()).rejects.toBe(failure)
  })
})

describe('readImage', () => {
  it('answers a blob with the content type', async () => {
    answer = () => new Response(new Uint8Array([137, 80]), { status: 200, headers: { 'Content-Type': 'image/png' } })
    const blob = await api.readImage('w', 'a b.png')
    expect(blob.type).toBe('image/png')
    expect(blob.size).toBe(2)
    expect(calls[0]!.url).toBe('http://127.0.0.1:8787/workspaces/w/file/image?path=a%20b.png')
  })
  it.each([
    [() => json(400, { error: 'Not an image' }), 'Not an image'],
    [() => new Response('', { status: 404 }), 'Could not open img/a b.png'],
  ])('fails with the error or "Could not open"', async (res, message) => {
    answer = res
    await expect(api.readImage('w', 'img/a b.png')).rejects.toBeInstanceOf(ApiError)
    await expect(api.readImage('w', 'img/a b.png')).rejects.toMatchObject({ message, status: res().status })
  })
})

class FakeEventSource {
  static last: FakeEventSource
  onmessage: ((e: MessageEvent<string>) => void) | null = null
  closed = false
  constructor(
    public url: string,
    public init: EventSourceInit,
  ) {
    FakeEventSource.last = this
  }
  close() {
    this.closed = true
  }
  emit(data: string) {
    this.onmessage?.({ data } as MessageEvent<string>)
  }
}

describe('event streams', () => {
  it('decodes JSON data, drops the rest, logs unknown types and survives a throwing handler', () => {
    vi.stubGlobal('EventSource', FakeEventSource)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const seen: unknown[] = []
    const stop = api.subscribeActivity((e) => {
      seen.push(e)
      if (e.type === 'git.changed' && e.workspaceId === 'boom') throw new Error('handler failed')
    })
    const es = FakeEventSource.last
    expect(es.url).toBe('http://127.0.0.1:8787/activity/stream')
    expect(es.init).toEqual({ withCredentials: true })
    es.emit('{"type":"git.changed","workspaceId":"a"}')
    es.emit('not json')
    es.emit('{"type":"git.changed","workspaceId":"boom"}')
    es.emit('{"type":"session.updated","session":{}}')
    es.emit('{"type":"pane.updated"}')
    es.emit('{"type":"tab.deleted","tabId":"t1","extra":1}')
    expect(seen).toEqual([
      { type: 'git.changed', workspaceId: 'a' },
      { type: 'git.changed', workspaceId: 'boom' },
      { type: 'tab.deleted', tabId: 't1', workspaceId: null },
    ])
    expect(warn.mock.calls).toEqual([['Dropped an event of unknown type "session.updated" from the activity stream']])
    stop()
    expect(es.closed).toBe(true)
  })
  it.each<[string, unknown, unknown]>([
    [
      'a message',
      { type: 'message', threadId: 'h', message: { id: 'm', threadId: 'h', role: 'user', parts: [], createdAt: '' } },
      { type: 'message', threadId: 'h', message: { id: 'm', threadId: 'h', role: 'user', parts: [], createdAt: '' } },
    ],
    ['a status', { type: 'status', threadId: 'h', status: 'working' }, { type: 'status', threadId: 'h', status: 'working' }],
    ['a status of no thread status', { type: 'status', threadId: 'h', status: null }, null],
    ['a message without parts', { type: 'message', threadId: 'h', message: { id: 'm', threadId: 'h' } }, null],
    ['a message without an id', { type: 'message', threadId: 'h', message: { threadId: 'h', parts: [] } }, null],
    ['another type', { type: 'turn.started', threadId: 'h' }, null],
    ['not an object', ['message'], null],
  ])('decodes %s of a thread stream', (_name, value, expected) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(decodeThreadEvent(value)).toEqual(expected)
  })
  it('subscribes to a thread stream with the id encoded', () => {
    vi.stubGlobal('EventSource', FakeEventSource)
    api.subscribeThread('t/1', () => {})
    expect(FakeEventSource.last.url).toBe('http://127.0.0.1:8787/threads/t%2F1/stream')
  })
})

class FakeSocket {
  static CONNECTING = 0
  static OPEN = 1
  static CLOSING = 2
  static CLOSED = 3
  static last: FakeSocket
  readyState = 0
  bufferedAmount = 0
  sent: string[] = []
  closed = false
  onopen: (() => void) | null = null
  onmessage: ((e: { data: unknown }) => void) | null = null
  onerror: (() => void) | null = null
  onclose: (() => void) | null = null
  constructor(public url: string) {
    FakeSocket.last = this
  }
  send(text: string) {
    this.sent.push(text)
  }
  close() {
    this.closed = true
  }
  open() {
    this.readyState = 1
    this.onopen?.()
  }
  receive(data: unknown) {
    this.onmessage?.({ data })
  }
}

// The texts of the input frames the socket sent.
const inputs = (s: FakeSocket) =>
  s.sent.map((f) => JSON.parse(f) as { t: string; d?: string }).filter((f) => f.t === 'i').map((f) => f.d!)

describe('terminal sockets', () => {
  it('queues frames until open, then asks to be paced and sends them in order', () => {
    vi.stubGlobal('WebSocket', FakeSocket)
    const term = api.openTerminal('p/1', { onData: () => {} })
    const s = FakeSocket.last
    expect(s.url).toBe('ws://127.0.0.1:8787/panes/p%2F1/terminal')
    term.write('ls\r')
    term.resize(80, 24)
    term.ack(1)
    expect(s.sent).toEqual([])
    s.open()
    term.write('x')
    expect(s.sent).toEqual([
      '{"t":"a","n":0}', '{"t":"i","d":"ls\\r"}', '{"t":"r","cols":80,"rows":24}', '{"t":"i","d":"x"}',
    ])
    term.close()
    expect(s.closed).toBe(true)
  })

  it('acknowledges drawn output at once, ahead of the input that waits, and nothing once closed', () => {
    vi.stubGlobal('WebSocket', FakeSocket)
    const term = api.openTerminal('p', { onData: () => {} })
    const s = FakeSocket.last
    s.open()
    s.bufferedAmount = SEND_BUFFER + 1
    term.write('waits')
    term.ack(3)
    term.ack(0)
    expect(s.sent).toEqual(['{"t":"a","n":0}', '{"t":"a","n":3}'])
    term.close()
    term.ack(2)
    expect(s.sent).toEqual(['{"t":"a","n":0}', '{"t":"a","n":3}'])
  })

  // The server refuses a frame whose text holds more than 131,072 bytes of UTF-8 and ends the
  // connection at a frame over 262,144 bytes: a long paste goes as frames within both, in order,
  // whether written whole or given in parts that cut surrogate pairs.
  it.each([
    ['ASCII', 'a'.repeat(200_000)],
    ['three-byte characters', '漢'.repeat(2 * INPUT_PIECE + 1)],
    ['characters written as \\u escapes', '\u001b'.repeat(50_000)],
    ['a surrogate pair at every cut', 'x' + '😀'.repeat(INPUT_PIECE)],
    ['a text of exactly one piece', 'b'.repeat(INPUT_PIECE)],
  ])('sends a long text (%s) as frames the server takes, joined again the same text', async (_, text) => {
    vi.stubGlobal('WebSocket', FakeSocket)
    for (const parts of [1, 7]) {
      const term = api.openTerminal('p', { onData: () => {} })
      const s = FakeSocket.last
      s.open()
      let at = 0
      term.write(parts === 1 ? text : () => (at < text.length ? text.slice(at, (at += parts)) : undefined))
      await vi.waitFor(() => expect(inputs(s).join('')).toBe(text), { timeout: HANG_MS })
      const encoder = new TextEncoder()
      const frames = inputs(s)
      for (const [i, d] of frames.entries()) {
        // Every piece but the last is as long as it may be, less a unit for a surrogate pair.
        if (i < frames.length - 1) expect(d.length).toBeGreaterThanOrEqual(INPUT_PIECE - 1)
        expect(encoder.encode(d).length).toBeLessThanOrEqual(131_072)
        expect(encoder.encode(s.sent[i]!).length).toBeLessThanOrEqual(262_144)
        expect(d).not.toMatch(/^[\udc00-\udfff]|[\ud800-\udbff]$/)
      }
    }
  })

  it('sends a long text as the socket drains, keeps later input behind it, and hands what is left over', async () => {
    vi.stubGlobal('WebSocket', FakeSocket)
    const term = api.openTerminal('p', { onData: () => {} })
    const s = FakeSocket.last
    s.open()
    term.write('k1')
    s.bufferedAmount = SEND_BUFFER + 1
    const text = 'p'.repeat(5 * INPUT_PIECE)
    term.write(text)
    term.write('k2')
    // A size goes at once, ahead of the input that waits.
    term.resize(90, 30)
    expect(s.sent).toEqual(['{"t":"a","n":0}', '{"t":"i","d":"k1"}', '{"t":"r","cols":90,"rows":30}'])
    s.bufferedAmount = 0
    await vi.waitFor(() => expect(inputs(s).join('')).toBe(`k1${text}k2`), { timeout: HANG_MS })

    // A text not there yet holds what follows it; what it gave goes first.
    let ready = false
    const parts = ['p1', null, 'p2']
    term.write(() => (parts[0] === null && !ready ? null : parts.shift()))
    term.write('k3')
    await new Promise((done) => setTimeout(done, 50))
    expect(inputs(s).slice(-1)).toEqual(['p1'])
    ready = true
    await vi.waitFor(() => expect(inputs(s).join('')).toBe(`k1${text}k2p1p2k3`), { timeout: HANG_MS })

    s.bufferedAmount = SEND_BUFFER + 1
    term.write(text)
    term.write('k4')
    const sent = s.sent.length
    expect(partsOf(term.handOver()!).join('')).toBe(`${text}k4`)
    s.bufferedAmount = 0
    await new Promise((done) => setTimeout(done, 50))
    expect(s.sent.length).toBe(sent)
    expect(term.handOver()).toBeUndefined()
  })

  // The server writes a text that came in several frames whole, no other viewer's input between its
  // frames, from its first frame to the one that does not say `more`; it ends a text whose
  // connection goes before that frame, with the paste's end marker when a paste was open.
  it('marks every frame of a text but its last, and sends the rest of a cut paste as a paste again', async () => {
    vi.stubGlobal('WebSocket', FakeSocket)
    const term = api.openTerminal('p', { onData: () => {} })
    const s = FakeSocket.last
    s.open()
    const frames = () => s.sent.map((f) => JSON.parse(f) as { t: string; d: string; more?: boolean })
    // Whole or given in parts; the last frame empty when the text ended after a frame went; the end
    // marker never cut; one frame with nothing marked for a short text.
    const long = PASTE_START + 'x'.repeat(2 * INPUT_PIECE - 8) + PASTE_END
    let given = false
    const parts = ['p1', null, 'p2', null]
    for (const text of [long, () => (parts[0] === null && !given ? ((given = true), null) : parts.shift())]) {
      s.sent = []
      given = false
      term.write(text)
      term.write('k')
      await vi.waitFor(() => expect(frames().at(-1)).toEqual({ t: 'i', d: 'k' }))
      const sent = frames().slice(0, -1)
      expect(sent.map((f) => f.d).join('')).toBe(typeof text === 'string' ? text : 'p1p2')
      expect(sent.map((f) => f.more ?? false)).toEqual(sent.map((_, i) => i < sent.length - 1))
      expect(sent.length).toBeGreaterThan(1)
      for (const f of sent) expect([1, 2, 3, 4, 5].filter((n) => f.d.endsWith(PASTE_END.slice(0, n)))).toEqual([])
    }
    expect(frames().at(-2)).toEqual({ t: 'i', d: '' })

    // A connection closed with a text under way: the rest of a paste left open goes between the
    // markers again; the rest of a paste that ended, or of a text that is none, goes as it is.
    for (const [given, later, rest] of [
      [PASTE_START + 'a'.repeat(INPUT_PIECE + 9), 'b' + PASTE_END, PASTE_START + 'b' + PASTE_END],
      [PASTE_START + 'a' + PASTE_END + 'typed', 'more', 'more'],
      ['abc', 'def', 'def'],
    ]) {
      const cut = api.openTerminal('p', { onData: () => {} })
      const c = FakeSocket.last
      c.open()
      const pieces: (string | undefined)[] = [given, later]
      let handed = false
      cut.write(() => (pieces.length === 1 && !handed ? null : pieces.shift()))
      // The input frames: an acknowledgement of output ({"t":"a"}) goes as well when it opens.
      const input = () =>
        c.sent.map((f) => JSON.parse(f) as { t: string; d: string; more?: boolean }).filter((f) => f.t === 'i')
      await vi.waitFor(() => expect(input().map((f) => f.d).join('') === given).toBe(true))
      expect(input().every((f) => f.more === true)).toBe(true)
      const left = cut.handOver()!
      handed = true
      expect(partsOf(left).join('') === rest).toBe(true)
    }
  })

  it('dispatches output, exit and error frames and ignores the rest', () => {
    vi.stubGlobal('WebSocket', FakeSocket)
    const events: unknown[] = []
    api.openSetupTerminal('s1', {
      onData: (d) => events.push(['o', d]),
      onExit: (c) => events.push(['x', c]),
      onError: (m, status) => events.push(status === undefined ? ['e', m] : ['e', m, status]),
    })
    const s = FakeSocket.last
    expect(s.url).toBe('ws://127.0.0.1:8787/setup/s1/terminal')
    s.open()
    for (const frame of [
      '{"t":"o","d":"hi"}', 'junk', '{"t":"q"}', '{"t":"x","code":3}', '{"t":"x"}',
      '{"message":"Pane is not running","status":409,"t":"e"}', '{"message":"Invalid cols","status":"400","t":"e"}',
      '{"message":"Terminal input queue is full or closed","t":"e"}',
    ])
      s.receive(frame)
    s.onerror?.()
    expect(events).toEqual([
      ['o', 'hi'],
      ['x', 3],
      ['x', null],
      ['e', 'Pane is not running', 409],
      ['e', 'Invalid cols'],
      ['e', 'Terminal input queue is full or closed'],
      ['e', 'Terminal connection failed'],
    ])
    expect(s.closed).toBe(false)
  })

  // The server reads on after its notice until the page closes: keys typed before the page read
  // it still reach the process, and those typed after go to the connection that replaces it.
  it('closes the connection at the notice that the viewer fell behind, once, and reports its end', () => {
    vi.stubGlobal('WebSocket', FakeSocket)
    const events: unknown[] = []
    api.openTerminal('p1', {
      onData: (d) => events.push(['o', d]),
      onError: (m, status) => events.push(['e', m, status]),
      onClose: () => events.push(['closed']),
    })
    const s = FakeSocket.last
    s.open()
    s.receive('{"t":"o","d":"a"}')
    s.receive('{"message":"Terminal client fell behind; reconnect to replay scrollback.","t":"e"}')
    expect(s.closed).toBe(true)
    s.onclose?.()
    expect(events).toEqual([
      ['o', 'a'],
      ['e', 'Terminal client fell behind; reconnect to replay scrollback.', undefined],
      ['closed'],
    ])
  })
})
