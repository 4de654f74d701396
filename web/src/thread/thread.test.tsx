import { act, fireEvent, render } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { useStore } from '../store'
import { fakeApi, settle, type FakeApi } from '../test/fakeApi'
import { thread, workspace } from '../test/records'
import type { Message, ThreadEvent } from '../types'
import { Composer } from './composer/Composer'
import { MessageView } from './message/MessageView'
import { APPROVAL_TEXT, ThreadView, approvePlan } from './ThreadView'
import { THREAD_TAIL } from '../store/threadActions'

let f: FakeApi
const st = () => useStore.getState()

const message = (id: string, threadId: string, role: 'user' | 'assistant', text: string): Message => ({
  id, threadId, role, parts: [{ type: 'text', text }], createdAt: '2026-01-01T00:00:00Z',
})

// Runs the callbacks of the next animation frames at once.
function frames() {
  let queue: FrameRequestCallback[] = []
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => {
    queue.push(cb)
    return queue.length
  })
  vi.spyOn(window, 'cancelAnimationFrame').mockImplementation(() => {})
  return () =>
    act(() => {
      const now = queue
      queue = []
      for (const cb of now) cb(0)
    })
}

beforeEach(() => {
  f = fakeApi()
  useStore.setState({ workspaces: [workspace('w1')], draftWorkspaceId: 'w1' })
})

describe('plan approval', () => {
  beforeEach(() => {
    useStore.setState({
      threads: [thread('h1', 'w1', { mode: 'plan', status: 'done' })],
      activeThreadId: 'h1',
      composer: { engine: 'claude', model: 'sonnet', effort: 'high', mode: 'plan' },
    })
  })

  it('writes and sends nothing when the switch is refused', async () => {
    f.updateThread.mockRejectedValue(new Error('Stop or finish the current turn first'))
    await approvePlan('h1')
    expect(st().composer.mode).toBe('plan')
    expect(st().threads[0]!.mode).toBe('plan')
    expect(f.sendThreadMessage).not.toHaveBeenCalled()
    expect(st().toastMsg).toBeUndefined()
  })

  it('switches the composer and the record, then sends the go-ahead', async () => {
    f.updateThread.mockResolvedValue(thread('h1', 'w1', { mode: 'build', status: 'done', title: 'Plan' }))
    f.sendThreadMessage.mockResolvedValue(message('m9', 'h1', 'user', APPROVAL_TEXT))
    await approvePlan('h1')
    expect(f.updateThread.mock.calls).toEqual([['h1', { mode: 'build' }]])
    expect(st().composer).toEqual({ engine: 'claude', model: 'sonnet', effort: 'high', mode: 'build' })
    expect(st().threads[0]).toMatchObject({ mode: 'build', title: 'Plan' })
    expect(f.sendThreadMessage.mock.calls).toEqual([['h1', { text: APPROVAL_TEXT, attachments: [] }]])
  })
})

describe('thread view', () => {
  it('loads only an absent list, applies stream events and closes the stream on a switch', async () => {
    const flush = frames()
    const closes: string[] = []
    const handlers: Record<string, (event: ThreadEvent) => void> = {}
    f.subscribeThread.mockImplementation((id, handler) => {
      handlers[id] = handler
      return () => closes.push(id)
    })
    f.getThreadMessages.mockResolvedValue([message('m1', 'a', 'user', 'hi')])
    useStore.setState({
      threads: [thread('a', 'w1', { status: 'working' }), thread('b', 'w1')],
      threadMessages: { b: [] },
      activeThreadId: 'a',
    })
    const view = render(<ThreadView />)
    expect(view.getByText('Loading thread…')).toBeTruthy()
    await act(settle)
    expect(view.getByText('Thinking')).toBeTruthy()
    flush()
    await act(settle)
    act(() => handlers.a!({ type: 'message', threadId: 'a', message: message('m2', 'a', 'assistant', 'hello') }))
    act(() => handlers.a!({ type: 'status', threadId: 'a', status: 'done' }))
    flush()
    expect(st().threads[0]!.status).toBe('done')
    expect(view.container.querySelectorAll('[data-message-id]').length).toBe(2)
    expect(view.queryByText('Thinking')).toBeNull()

    // An empty list counts as loaded, and shows the start screen.
    act(() => useStore.setState({ activeThreadId: 'b' }))
    expect(closes).toEqual(['a'])
    expect(f.getThreadMessages).toHaveBeenCalledTimes(1)
    expect(view.getByText('What do you want to work on?')).toBeTruthy()
    view.unmount()
    expect(closes).toEqual(['a', 'b'])
  })

  // Draws the next frame, once the list is loaded: the stream starts. Counts the store's changes
  // from then on.
  async function streamStarts(flush: () => void) {
    flush()
    await settle()
    expect(f.subscribeThread).toHaveBeenCalledTimes(1)
    let count = 0
    const unsubscribe = useStore.subscribe(() => count++)
    return { changes: () => count, unsubscribe }
  }

  it('starts the stream once the loaded list is drawn; its snapshot of equal messages changes nothing', async () => {
    const flush = frames()
    let emit!: (event: ThreadEvent) => void
    f.subscribeThread.mockImplementation((_id, handler) => {
      emit = handler
      return () => {}
    })
    const stored = [message('m1', 'a', 'user', 'hi'), message('m2', 'a', 'assistant', 'hello')]
    f.getThreadMessages.mockResolvedValue(stored)
    useStore.setState({ threads: [thread('a', 'w1', { status: 'done' })], threadMessages: {} })
    const close = st().followThread('a')
    await settle()
    expect(st().threadMessages.a).toBe(stored)
    expect(f.subscribeThread).not.toHaveBeenCalled()
    const { changes, unsubscribe } = await streamStarts(flush)
    for (const m of stored) emit({ type: 'message', threadId: 'a', message: structuredClone(m) })
    flush()
    expect([changes(), st().threadMessages.a]).toEqual([0, stored])
    expect(st().threadMessages.a).toBe(stored)

    emit({ type: 'message', threadId: 'a', message: structuredClone(stored[0]!) })
    emit({ type: 'message', threadId: 'a', message: message('m2', 'a', 'assistant', 'hello again') })
    flush()
    expect(changes()).toBe(1)
    expect(st().threadMessages.a![0]).toBe(stored[0])
    expect(st().threadMessages.a![1]!.parts).toEqual([{ type: 'text', text: 'hello again' }])
    close()
    unsubscribe()
  })

  // A thread of more messages than the first load takes: the view opens with the newest, then
  // loads the whole list (`fails` makes that request fail).
  async function openLong(fails: boolean) {
    const flush = frames()
    const emitted: { emit?: (event: ThreadEvent) => void } = {}
    f.subscribeThread.mockImplementation((_id, handler) => {
      emitted.emit = handler
      return () => {}
    })
    const all = Array.from({ length: THREAD_TAIL + 50 }, (_, i) => message(`m${i}`, 'a', i % 2 ? 'assistant' : 'user', `text ${i}`))
    f.getThreadMessages.mockImplementation(async (_id, last) => {
      if (last === undefined && fails) throw new Error('gone')
      return structuredClone(all.slice(-(last ?? all.length)))
    })
    useStore.setState({ threads: [thread('a', 'w1', { status: 'done' })], threadMessages: {} })
    const close = st().followThread('a')
    await settle()
    expect(f.getThreadMessages.mock.calls).toEqual([['a', THREAD_TAIL]])
    const tail = st().threadMessages.a!
    expect(ids(tail)).toEqual(ids(all.slice(-THREAD_TAIL)))
    expect(f.subscribeThread).not.toHaveBeenCalled()
    flush()
    await settle()
    expect(f.getThreadMessages.mock.calls).toEqual([['a', THREAD_TAIL], ['a']])
    const send = (list: readonly Message[]) => {
      for (const m of list) emitted.emit!({ type: 'message', threadId: 'a', message: structuredClone(m) })
    }
    return { flush, all, tail, close, send }
  }
  const ids = (list: readonly Message[] | undefined) => list?.map((m) => m.id)

  it('opens a long thread at its newest messages, then loads the whole list before the stream starts', async () => {
    const { flush, all, tail, close, send } = await openLong(false)
    expect(ids(st().threadMessages.a)).toEqual(ids(all))
    // The rows already drawn keep their records.
    expect(st().threadMessages.a!.slice(-THREAD_TAIL).every((m, i) => m === tail[i])).toBe(true)
    expect(f.subscribeThread).not.toHaveBeenCalled()
    const { changes, unsubscribe } = await streamStarts(flush)
    send(all)
    flush()
    expect(changes()).toBe(0)
    close()
    unsubscribe()
  })

  it('takes the older messages of a long thread from the snapshot when the whole list failed to load', async () => {
    const { flush, all, tail, close, send } = await openLong(true)
    expect(st().threadMessages.a).toBe(tail)
    const { changes, unsubscribe } = await streamStarts(flush)
    // The start of a snapshot, older messages only, changes nothing; nor does a snapshot that
    // starts over (the stream came back). The snapshot's older messages go before the list in
    // the change that reaches its first message.
    send(all.slice(0, 30))
    flush()
    expect(changes()).toBe(0)
    send(all)
    flush()
    expect(changes()).toBe(1)
    expect(ids(st().threadMessages.a)).toEqual(ids(all))
    expect(st().threadMessages.a!.at(-1)).toBe(tail.at(-1))

    // Afterwards the list is whole: a further snapshot changes nothing, a new message goes last.
    send(all)
    flush()
    expect(changes()).toBe(1)
    send([message('new', 'a', 'user', 'next')])
    flush()
    expect(ids(st().threadMessages.a)).toEqual([...ids(all)!, 'new'])
    close()
    unsubscribe()
  })

  it('opens no stream for a view left before its list loaded, nor when the load failed and the view is gone', async () => {
    const flush = frames()
    f.subscribeThread.mockReturnValue(() => {})
    for (const fails of [false, true]) {
      f.subscribeThread.mockClear()
      if (fails) f.getThreadMessages.mockRejectedValue(new Error('gone'))
      else f.getThreadMessages.mockResolvedValue([])
      useStore.setState({ threads: [thread('a', 'w1')], threadMessages: {} })
      st().followThread('a')()
      await settle()
      flush()
      await settle()
      expect(f.subscribeThread).not.toHaveBeenCalled()
    }
    // A failed load still opens the stream of a view that stays: its snapshot brings the messages.
    f.getThreadMessages.mockRejectedValue(new Error('busy'))
    useStore.setState({ threadMessages: {} })
    const close = st().followThread('a')
    await settle()
    flush()
    await settle()
    expect(f.subscribeThread).toHaveBeenCalledTimes(1)
    close()
  })

  it('applies the stream events of one frame as one change, and those pending when it closes', () => {
    const flush = frames()
    let emit!: (event: ThreadEvent) => void
    f.subscribeThread.mockImplementation((_id, handler) => {
      emit = handler
      return () => {}
    })
    useStore.setState({ threads: [thread('a', 'w1', { status: 'idle' })], threadMessages: { a: [] } })
    let changes = 0
    const unsubscribe = useStore.subscribe(() => changes++)
    const close = st().followThread('a')
    for (let i = 0; i < 1000; i++) emit({ type: 'message', threadId: 'a', message: message(`m${i}`, 'a', 'user', `text ${i}`) })
    emit({ type: 'status', threadId: 'a', status: 'working' })
    expect(changes).toBe(0)
    flush()
    expect(changes).toBe(2)
    expect(st().threadMessages.a!.map((m) => m.id)).toEqual(Array.from({ length: 1000 }, (_, i) => `m${i}`))
    expect(st().threads[0]!.status).toBe('working')
    emit({ type: 'message', threadId: 'a', message: message('m0', 'a', 'user', 'grown') })
    close()
    expect(st().threadMessages.a![0]!.parts).toEqual([{ type: 'text', text: 'grown' }])
    expect(st().threadMessages.a!.length).toBe(1000)
    unsubscribe()
  })

  it('shows the approval row only for a finished plan answered by the agent', () => {
    f.subscribeThread.mockReturnValue(() => {})
    const cases: [Partial<ReturnType<typeof thread>>, 'user' | 'assistant', boolean][] = [
      [{ mode: 'plan', status: 'done' }, 'assistant', true],
      [{ mode: 'build', status: 'done' }, 'assistant', false],
      [{ mode: 'plan', status: 'error' }, 'assistant', false],
      [{ mode: 'plan', status: 'done' }, 'user', false],
    ]
    for (const [extra, role, shown] of cases) {
      useStore.setState({ threads: [thread('a', 'w1', extra)], threadMessages: { a: [message('m1', 'a', role, 'x')] }, activeThreadId: 'a' })
      const view = render(<ThreadView />)
      expect(view.queryByText('Build this') !== null).toBe(shown)
      view.unmount()
    }
  })
})

describe('composer', () => {
  const box = (view: ReturnType<typeof render>) => view.getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement

  it('applies insert requests made after it was shown, in the next frame', () => {
    const flush = frames()
    st().insertIntoComposer('before', false, ['old.ts'])
    const view = render(<Composer />)
    flush()
    expect(box(view).value).toBe('')
    act(() => st().insertIntoComposer('', false, ['a.ts', 'a.ts']))
    expect(view.container.querySelectorAll('[data-attachment]').length).toBe(0)
    flush()
    expect([...view.container.querySelectorAll('[data-attachment]')].map((e) => e.getAttribute('data-attachment'))).toEqual(['a.ts'])
    act(() => st().insertIntoComposer('Fix this bug: ', true, []))
    flush()
    flush()
    expect(box(view).value).toBe('Fix this bug: ')
    expect(document.activeElement).toBe(box(view))
    expect(box(view).selectionStart).toBe(14)
    expect(view.queryByRole('listbox')).toBeNull()
  })

  it('puts back a message that was not stored while the box is still empty', async () => {
    useStore.setState({ threads: [thread('h1', 'w1', { status: 'done' })], activeThreadId: 'h1' })
    let refuse!: (e: Error) => void
    f.sendThreadMessage.mockReturnValue(new Promise((_, reject) => (refuse = reject)))
    const view = render(<Composer />)
    fireEvent.change(box(view), { target: { value: '  keep me  ' } })
    fireEvent.keyDown(box(view), { key: 'Enter' })
    expect(f.sendThreadMessage.mock.calls).toEqual([['h1', { text: 'keep me', attachments: [] }]])
    expect(box(view).value).toBe('')
    await act(async () => refuse(new Error('Invalid text')))
    expect(box(view).value).toBe('  keep me  ')
    expect(st().toastMsg?.text).toBe('Invalid text')

    // Written in since: the new text stays.
    f.sendThreadMessage.mockReturnValue(new Promise((_, reject) => (refuse = reject)))
    fireEvent.keyDown(box(view), { key: 'Enter' })
    fireEvent.change(box(view), { target: { value: 'newer' } })
    await act(async () => refuse(new Error('Invalid text')))
    expect(box(view).value).toBe('newer')
  })

  it('sends on Enter with modifiers, never without a workspace and never while busy', () => {
    f.sendThreadMessage.mockReturnValue(new Promise(() => {}))
    f.createThread.mockReturnValue(new Promise(() => {}))
    useStore.setState({ threads: [thread('h1', 'w1', { status: 'working' })], activeThreadId: 'h1' })
    const view = render(<Composer />)
    fireEvent.change(box(view), { target: { value: 'x' } })
    fireEvent.keyDown(box(view), { key: 'Enter', metaKey: true })
    expect(box(view).value).toBe('x')
    expect(view.getByRole('button', { name: 'Stop' })).toBeTruthy()
    act(() => useStore.setState({ threads: [thread('h1', 'w1', { status: 'done' })] }))
    fireEvent.keyDown(box(view), { key: 'Enter', ctrlKey: true })
    expect(f.sendThreadMessage).toHaveBeenCalledTimes(1)
    act(() => useStore.setState({ activeThreadId: undefined, draftWorkspaceId: undefined }))
    fireEvent.change(box(view), { target: { value: 'y' } })
    expect((view.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true)
    fireEvent.keyDown(box(view), { key: 'Enter' })
    expect(f.createThread).not.toHaveBeenCalled()
    expect(box(view).value).toBe('y')
  })

  it('moves through suggestions with wrapping and drops late answers', async () => {
    const answers: ((paths: string[]) => void)[] = []
    f.searchFiles.mockImplementation(() => new Promise((done) => answers.push(done)))
    const view = render(<Composer />)
    fireEvent.change(box(view), { target: { value: 'see @a' } })
    fireEvent.change(box(view), { target: { value: 'see @ab' } })
    expect(f.searchFiles.mock.calls).toEqual([['w1', 'a'], ['w1', 'ab']])
    await act(async () => answers[1]!(['w1/x', 'w1/y', 'w1/z']))
    await act(async () => answers[0]!(['late']))
    const options = () => view.getAllByRole('option').map((o) => [o.textContent, o.getAttribute('aria-selected')])
    expect(options()).toEqual([['w1/x', 'true'], ['w1/y', 'false'], ['w1/z', 'false']])
    fireEvent.keyDown(box(view), { key: 'ArrowUp' })
    expect(options()[2]).toEqual(['w1/z', 'true'])
    fireEvent.keyDown(box(view), { key: 'ArrowDown' })
    expect(options()[0]).toEqual(['w1/x', 'true'])
    fireEvent.keyDown(box(view), { key: 'Escape' })
    expect(view.queryByRole('listbox')).toBeNull()
    expect(box(view).value).toBe('see @ab')
  })
})

describe('message view', () => {
  const assistant = (parts: Message['parts']): Message => ({ id: 'a1', threadId: 'h1', role: 'assistant', parts, createdAt: '2026-01-01T00:00:00Z' })
  const bash = (state: 'running' | 'done' | 'error') => ({ type: 'tool' as const, id: 't1', name: 'Bash', input: '/w/app/run.sh --all', state, output: 'out' })

  it('shows the running tool while live and the summary otherwise', () => {
    const running = assistant([{ type: 'tool', id: 't0', name: 'Read', input: '/w/app/a.ts', state: 'done' }, bash('running')])
    const view = render(<MessageView message={running} root="/w/app" live />)
    const line = () => view.container.querySelector('button[aria-expanded]')!.textContent
    expect(line()).toBe('Ranrun.sh --all')
    view.rerender(<MessageView message={running} root="/w/app" live={false} />)
    expect(line()).toBe('Read 1 file, ran 1 command')
  })

  it('keeps the tool line and rows open while the message grows', () => {
    const view = render(<MessageView message={assistant([bash('running')])} live />)
    fireEvent.click(view.container.querySelector('button[aria-expanded]')!)
    fireEvent.click(view.container.querySelector('[data-tool-row]')!)
    view.rerender(<MessageView message={assistant([bash('error'), { type: 'text', text: 'Done.' }])} live={false} />)
    expect(view.container.querySelector('[data-tool-output]')!.textContent).toBe('out')
    expect(view.getByText('1 failed')).toBeTruthy()
  })

  it('draws nothing for an assistant message without parts, and a user message as plain text', () => {
    const empty = render(<MessageView message={assistant([])} />)
    expect(empty.container.textContent).toBe('')
    const user = render(<MessageView message={{ ...assistant([{ type: 'text', text: '**a** `b`' }]), role: 'user' }} />)
    expect(user.container.textContent).toBe('**a** `b`')
    expect(user.container.querySelector('strong, code')).toBeNull()
  })
})
