import { Terminal, type IDisposable } from '@xterm/xterm'
import { FitAddon } from '@xterm/addon-fit'
import { SearchAddon } from '@xterm/addon-search'
import { Unicode11Addon } from '@xterm/addon-unicode11'
import { WebLinksAddon } from '@xterm/addon-web-links'
import { WebglAddon } from '@xterm/addon-webgl'
import { api, type TerminalCallbacks, type TerminalSocket } from '../api'
import { hasBridge, onShellPaste, selectionText } from '../bridge'
import { matches } from '../keys'
import { toastError, useStore } from '../store'
import { terminalKeyAction, SHIFT_ENTER_INPUT } from './keyFilter'
import { fileLinksOnRow } from './links'
import { pastedInput, type PastedText } from './paste'
import { terminalRegistry } from './registry'
import { attachCursor } from './cursor'
import { freshLineWriter, ReplayGate } from './replay'
import { syncScrollPerFrame } from './scrollSync'
import { terminalFont, terminalTheme } from './theme'

// The terminal cache: one live terminal instance per session key for the whole page. Instances
// outlive the host that shows them, so moving, hiding or unmounting a host never reconnects a
// terminal or loses its screen. A host shows an instance (`showSession`) and lets it go
// (`leaveSession`); an instance that left the screen is disposed 1000 ms later unless its keep
// test holds, and at the first store change at which its keep test fails.

export interface HostInputs {
  sessionKey: string
  // Pane id the instance is registered under; absent for set-up terminals.
  registryKey?: string
  connect: (cb: TerminalCallbacks) => TerminalSocket
  // Whether the session's process runs; true when not given.
  alive?: boolean
  focused?: boolean
  focusTick?: number
  newlineOnShiftEnter?: boolean
  // While it holds, an instance that left the screen is kept.
  keep?: () => boolean
  // A click on a web address; absent: http and https addresses open in the default browser.
  onLink?: (address: string) => void
  // A click on a file link; absent: no file links.
  onFileLink?: (path: string, line?: number) => void
  onExit?: (code: number | null) => void
}

export interface TerminalInstance {
  readonly key: string
  readonly terminal: Terminal
  readonly fit: FitAddon
  readonly search: SearchAddon
  readonly root: HTMLDivElement
  // The inputs of the host that shows the instance now, replaced on every re-attach.
  inputs: { current: HostInputs }
  mounted: boolean
  releaseTimer?: ReturnType<typeof setTimeout>
  // Cleared by the exit frame; while clear nothing is sent.
  alive: boolean
  fontSize: number
  // The GPU renderer while it draws; absent while the default renderer draws.
  gpu?: WebglAddon
  // Whether the GPU renderer may be loaded: cleared for good once its context was lost.
  gpuAllowed: boolean
  // Since when (performance.now()) the instance has been off screen, or undefined while shown.
  offscreenSince?: number
  // Pastes into the terminal: the one routine of every paste (see `create`).
  paste(text: PastedText): void
  dispose(): void
}

export const RELEASE_MS = 1000
// What the widget sends when its terminal gains and loses the focus, once the program asked.
const FOCUS_REPORTS = ['\x1b[I', '\x1b[O']
export const SCROLLBACK = 10_000
// The key on which the browser pastes the clipboard.
const PASTE_KEY = '⌘V'
// An instance off screen this long gives its WebGL context back and draws with the default
// renderer; shown again, it gets a new one. The page reads the window's
// `terminalGpuReleaseMs` when it is a number, so a test can shorten the wait.
export const GPU_RELEASE_MS = 180_000
const gpuReleaseMs = () => {
  const own = (window as { terminalGpuReleaseMs?: unknown }).terminalGpuReleaseMs
  return typeof own === 'number' ? own : GPU_RELEASE_MS
}

export const terminalCache = new Map<string, TerminalInstance>()

let unsubscribe: (() => void) | undefined
let shellPastes = false

// The instance whose terminal has the keyboard focus, if any.
function focusedInstance(): TerminalInstance | undefined {
  const focused = document.activeElement
  if (!focused) return undefined
  for (const inst of terminalCache.values()) if (inst.terminal.textarea === focused) return inst
  return undefined
}

// In the desktop window the shell reads the clipboard without holding the page: the menus' Paste
// items go to the terminal that has the focus (the paste key comes as a key, see `create`), and a
// middle click in a terminal pastes the primary selection, which the webview would paste from the
// clipboard. A middle click that the widget took (a program that reads the mouse) pastes nothing.
function takeShellPastes() {
  if (shellPastes || !hasBridge()) return
  shellPastes = true
  onShellPaste(() => {
    const inst = focusedInstance()
    const text = inst && selectionText('clipboard')
    if (!inst || !text) return false
    inst.paste(text)
    return true
  })
  window.addEventListener('mouseup', (e) => {
    if (e.button !== 1 || e.defaultPrevented || !(e.target instanceof Node)) return
    for (const inst of terminalCache.values()) {
      if (!inst.root.contains(e.target)) continue
      const text = selectionText('primary')
      if (!text) return
      e.preventDefault()
      inst.paste(text)
      return
    }
  })
}

// Disposes every cached instance that no host shows and whose keep test fails.
function sweep() {
  for (const inst of [...terminalCache.values()]) {
    const keep = inst.inputs.current.keep
    if (!inst.mounted && keep && !keep()) inst.dispose()
  }
}

// Fits the widget to its root; a failure leaves the last size.
export function fitNow(inst: TerminalInstance): void {
  try {
    inst.fit.fit()
  } catch {
    // Not laid out, or the widget is gone.
  }
}

export function applyTheme(inst: TerminalInstance): void {
  inst.terminal.options.theme = terminalTheme()
}

function errorLine(message: string): string {
  return `\r\n\x1b[31m${message}\x1b[0m\r\n`
}

// Loads the GPU renderer; without WebGL2, or once its context is lost, the widget's own renderer
// draws. Marks the root with the renderer in use.
function loadRenderer(inst: TerminalInstance) {
  const { terminal, root } = inst
  root.dataset.renderer = 'dom'
  if (!inst.gpuAllowed) return
  try {
    // The drawing buffer is kept after each frame: a webview that composites a WebGL canvas from
    // the buffer of its previous paint (WebKitGTK under software GL) would otherwise show each
    // frame only at the next input event.
    const gl = new WebglAddon(true)
    gl.onContextLoss(() => {
      inst.gpuAllowed = false
      dropRenderer(inst)
    })
    terminal.loadAddon(gl)
    inst.gpu = gl
    root.dataset.renderer = 'webgl'
  } catch {
    // No WebGL2: the default renderer stays.
    inst.gpuAllowed = false
  }
}

// A canvas that left the page keeps its GPU context until it is collected, which a webview may
// put off for long; the WebGL contexts of a disposed widget's canvases are given back at once.
// Every canvas of the widget has its context already, so asking for one makes none.
function releaseContexts(canvases: HTMLCanvasElement[]) {
  for (const canvas of canvases) {
    const gl = canvas.getContext('webgl2')
    if (gl && !gl.isContextLost()) gl.getExtension('WEBGL_lose_context')?.loseContext()
  }
}

// Disposes the GPU renderer, if any, and gives its WebGL context back at once rather than at the
// next garbage collection.
function dropRenderer(inst: TerminalInstance) {
  const gl = inst.gpu
  if (!gl) return
  inst.gpu = undefined
  const canvases = [...inst.root.querySelectorAll('canvas')]
  gl.dispose()
  for (const c of canvases) {
    if (c.isConnected) continue
    c.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext()
  }
  inst.root.dataset.renderer = 'dom'
}

// Whether the instance's root is laid out, visible and within the window.
function onScreen(inst: TerminalInstance): boolean {
  const root = inst.root
  if (!inst.mounted || !root.isConnected) return false
  if (getComputedStyle(root).visibility === 'hidden') return false
  const box = root.getBoundingClientRect()
  return box.width > 0 && box.height > 0 && box.right > 0 && box.bottom > 0 &&
    box.left < window.innerWidth && box.top < window.innerHeight
}

// Drops the GPU renderer of every instance off screen for the release time, and loads it again
// for every instance back on screen.
function checkRenderers() {
  const now = performance.now()
  const wait = gpuReleaseMs()
  for (const inst of terminalCache.values()) {
    if (onScreen(inst)) {
      inst.offscreenSince = undefined
      if (!inst.gpu && inst.gpuAllowed) loadRenderer(inst)
      continue
    }
    inst.offscreenSince ??= now
    if (inst.gpu && now - inst.offscreenSince >= wait) dropRenderer(inst)
  }
}

let rendererTimer: ReturnType<typeof setInterval> | undefined
let rendererFrame = 0

// Checks the renderers soon: on the next frame, once the page has laid out what changed.
function checkRenderersSoon() {
  rendererFrame ||= requestAnimationFrame(() => {
    rendererFrame = 0
    checkRenderers()
  })
}

// A store change can show a terminal that had dropped its GPU renderer (a tab switch, zoom); the
// periodic check finds those that left the screen.
function watchRenderers() {
  if (rendererTimer !== undefined) return
  rendererTimer = setInterval(checkRenderers, Math.min(5000, Math.max(100, gpuReleaseMs() / 4)))
  useStore.subscribe(() => {
    for (const inst of terminalCache.values()) {
      if (!inst.gpu && inst.gpuAllowed) return checkRenderersSoon()
    }
  })
}

// Calls `listener` just before the widget's `onData` fires for text the user typed, composed or
// pasted (or that `input` was given as such), and never before its own answers to queries in the
// output. No window around the page's own key events tells the two apart: the browser runs pending
// microtasks between one listener of an event and the next, and an input method's text reaches
// `onData` in a later task than its key. The widget's core knows; its public interface does not
// say. Without that core event nothing counts as typed.
export function onUserInput(terminal: Terminal, listener: () => void): IDisposable {
  type Core = { coreService?: { onUserInput?: (listener: () => void) => IDisposable } }
  const core = (terminal as unknown as { _core?: Core })._core
  return core?.coreService?.onUserInput?.(listener) ?? { dispose() {} }
}

function create(inputs: { current: HostInputs }, host: HTMLElement): TerminalInstance {
  const key = inputs.current.sessionKey
  const registryKey = inputs.current.registryKey
  const root = document.createElement('div')
  root.className = 'terminal-root'
  root.style.cssText = 'position:absolute;inset:0'
  host.appendChild(root)
  const fontSize = useStore.getState().terminalFontSize
  const terminal = new Terminal({
    fontFamily: terminalFont(),
    fontSize,
    lineHeight: 1.22,
    letterSpacing: 0,
    // The widget's own cursor stays hidden and steady; `attachCursor` draws the cursor.
    cursorStyle: 'bar',
    cursorBlink: false,
    macOptionIsMeta: true,
    macOptionClickForcesSelection: true,
    scrollback: SCROLLBACK,
    smoothScrollDuration: 0,
    allowProposedApi: true,
    theme: terminalTheme(),
  })
  const fit = new FitAddon()
  const search = new SearchAddon()
  terminal.loadAddon(fit)
  terminal.loadAddon(search)
  terminal.loadAddon(new Unicode11Addon())
  terminal.unicode.activeVersion = '11'

  const subs: IDisposable[] = []
  const inst: TerminalInstance = {
    key, terminal, fit, search, root, inputs,
    mounted: true,
    alive: inputs.current.alive ?? true,
    fontSize,
    gpuAllowed: true,
    // Every paste into the terminal comes here: the browser's own (the paste key, a menu's Paste, a
    // middle click), the desktop shell's and the registry's. It is sent after what was typed before
    // it and before what is typed after it, a frame at a time as the connection takes it.
    paste(text) {
      if (!inst.alive || text === '') return
      terminal.scrollToBottom()
      socket.write(pastedInput(text, terminal.modes.bracketedPasteMode, () => inst.alive))
    },
    dispose() {
      if (terminalCache.get(key) !== inst) return
      terminalCache.delete(key)
      clearTimeout(inst.releaseTimer)
      for (const s of subs) s.dispose()
      socket.close()
      dropRenderer(inst)
      if (registryKey !== undefined && terminalRegistry.get(registryKey)?.terminal === terminal) {
        terminalRegistry.delete(registryKey)
      }
      const canvases = [...root.querySelectorAll('canvas')]
      terminal.dispose()
      releaseContexts(canvases)
      root.remove()
    },
  }

  terminal.loadAddon(
    new WebLinksAddon((event, uri) => {
      event.preventDefault()
      const onLink = inst.inputs.current.onLink
      if (onLink) onLink(uri)
      else if (/^https?:\/\//i.test(uri)) {
        api.openExternal(uri).catch(toastError)
      }
    }),
  )
  subs.push(
    terminal.registerLinkProvider({
      provideLinks(y, callback) {
        if (!inst.inputs.current.onFileLink) return callback(undefined)
        const links = fileLinksOnRow(terminal.buffer.active, y - 1)
        callback(
          links.map((l) => ({
            range: { start: l.start, end: l.end },
            text: l.path,
            decorations: { underline: true, pointerCursor: true },
            activate: () => inst.inputs.current.onFileLink?.(l.path, l.line),
          })),
        )
      },
    }),
  )
  terminal.open(root)
  subs.push(attachCursor(terminal), syncScrollPerFrame(terminal))
  loadRenderer(inst)
  fitNow(inst)

  // Whether the last key pressed in this terminal is the paste key, whose paste has not come yet.
  let pasteKey = false
  terminal.attachCustomKeyEventHandler((e) => {
    if (e.type === 'keydown') pasteKey = matches(e, PASTE_KEY)
    // In the desktop window the paste key reaches the page as a key, after the keys typed before it
    // and before those typed after it (the window gives it to the view before its own shortcuts).
    // Its text, which the shell reads, is queued on the connection right here: the keys before it
    // were sent already, and those after it wait behind the whole text.
    if (pasteKey && hasBridge()) {
      pasteKey = false
      e.preventDefault()
      const text = selectionText('clipboard')
      if (text) inst.paste(text)
      return false
    }
    const action = terminalKeyAction(e, inst.inputs.current.newlineOnShiftEnter ?? false)
    if (action === 'pass') return true
    if (action === 'newline') {
      e.preventDefault()
      if (inst.alive) socket.write(SHIFT_ENTER_INPUT)
    }
    return false
  })

  // What the widget sends is what the user typed or pasted (see `onUserInput`), a report that the
  // terminal gained or lost the focus, or its own answer to a query in the output, which goes as
  // an answer (`TerminalSocket.answer`): the server passes one page's answers to the program.
  // While a replay is parsed only the answers are held back: what the user types or pastes then
  // still reaches the process. The widget reports a change of focus from the focus event of its
  // text box, which comes through the root first; it also reports the focus as it parses the
  // program's request for such reports, and that report is an answer.
  let userInput = false
  subs.push(onUserInput(terminal, () => (userInput = true)))
  let focusChange = false
  const onFocusChange = () => {
    focusChange = true
    setTimeout(() => (focusChange = false))
  }
  for (const type of ['focus', 'blur']) {
    root.addEventListener(type, onFocusChange, true)
    subs.push({ dispose: () => root.removeEventListener(type, onFocusChange, true) })
  }
  const write = freshLineWriter(terminal)
  // The connection of the moment. One that fell behind (the server gave notice, or its output
  // came faster than the widget parses) is closed and replaced while the process runs: the new
  // connection's replay starts with a full reset of the widget, in order after what it still
  // parses, so the pane shows the live screen again. Only a connection that delivered output is
  // replaced, so a server that is gone or refuses is not asked again and again.
  let gate!: ReplayGate
  let socket!: TerminalSocket
  const attach = (reset: boolean) => {
    let heard = false
    const again = () => {
      if (socket !== own || !inst.alive || terminalCache.get(key) !== inst) return
      ownGate.drop()
      // What was typed or pasted and not yet sent goes on the new connection.
      const rest = own.handOver()
      own.close()
      attach(true)
      if (rest) socket.write(rest)
    }
    // The server sends this connection little more output than the widget has drawn.
    const ownGate = new ReplayGate(again, (frames) => own.ack(frames), () => terminal.textarea === document.activeElement)
    gate = ownGate
    const own: TerminalSocket = inputs.current.connect({
      onData: (text) => {
        ownGate.output(heard || !reset ? text : `\x1bc${text}`, write)
        heard = true
      },
      onExit: (code) => {
        inst.alive = false
        inst.inputs.current.onExit?.(code)
      },
      // A frame refused for want of a process (409) is not shown: the dead-pane view says so.
      onError: (message, status) => {
        if (status !== 409) ownGate.note(errorLine(message), write)
      },
      onClose: () => {
        if (heard) again()
      },
    })
    socket = own
    if (inst.alive) own.resize(terminal.cols, terminal.rows)
  }
  attach(false)

  // Taken before the widget's own handler, which would send the text at once, and cancelled, so the
  // browser inserts nothing into the widget's hidden text box. The event's own text is read from
  // the clipboard as it is asked for, holding the page's thread for as long as that takes (tens of
  // milliseconds a MB). The paste key's text is read asynchronously instead where the browser can;
  // in the desktop window, whose webview answers such a read with no text, the shell reads it (see
  // the key handler above). (A middle click pastes the selection, which that read does not give.)
  const onPaste = (e: ClipboardEvent) => {
    e.preventDefault()
    e.stopPropagation()
    if (terminal.textarea) terminal.textarea.value = ''
    const byKey = pasteKey
    pasteKey = false
    if (byKey && !hasBridge() && navigator.clipboard?.readText) {
      const text = navigator.clipboard.readText()
      text.catch(toastError)
      inst.paste(text)
    } else {
      inst.paste(e.clipboardData?.getData('text/plain') ?? '')
    }
  }
  root.addEventListener('paste', onPaste, true)
  subs.push({ dispose: () => root.removeEventListener('paste', onPaste, true) })
  if (registryKey !== undefined) {
    terminalRegistry.set(registryKey, {
      terminal,
      search,
      paste: inst.paste,
      bracketed: () => terminal.modes.bracketedPasteMode,
    })
  }
  subs.push(
    terminal.onData((d) => {
      const typed = userInput || (focusChange && FOCUS_REPORTS.includes(d))
      userInput = false
      focusChange = false
      if (!inst.alive) return
      if (typed) socket.write(d)
      else if (gate.passes) socket.answer(d)
    }),
    terminal.onResize(({ cols, rows }) => {
      if (inst.alive) socket.resize(cols, rows)
    }),
  )
  void document.fonts?.ready.then(() => {
    if (terminalCache.get(key) === inst && root.isConnected) fitNow(inst)
  })
  return inst
}

// Shows the session of `inputs` in `host`: re-attaches the cached instance, or creates one. A
// cached instance that got its exit frame is not re-attached to a session that runs: a process
// started again within the release time has a new session, and gets a new instance.
export function showSession(inputs: { current: HostInputs }, host: HTMLElement): TerminalInstance {
  unsubscribe ??= useStore.subscribe(sweep)
  takeShellPastes()
  watchRenderers()
  const stale = terminalCache.get(inputs.current.sessionKey)
  if (stale && !stale.alive && (inputs.current.alive ?? true)) stale.dispose()
  const cached = terminalCache.get(inputs.current.sessionKey)
  if (cached) {
    clearTimeout(cached.releaseTimer)
    cached.releaseTimer = undefined
    cached.inputs = inputs
    cached.mounted = true
    host.appendChild(cached.root)
    cached.terminal.refresh(0, cached.terminal.rows - 1)
    checkRenderersSoon()
    return cached
  }
  const inst = create(inputs, host)
  terminalCache.set(inst.key, inst)
  return inst
}

// The host of `inputs` no longer shows the instance. Unless its keep test holds now, the instance
// is disposed after RELEASE_MS, provided no host showed it again meanwhile.
export function leaveSession(inst: TerminalInstance, inputs: { current: HostInputs }): void {
  if (inst.inputs !== inputs) return
  inst.mounted = false
  if (inputs.current.keep?.()) return
  clearTimeout(inst.releaseTimer)
  inst.releaseTimer = setTimeout(() => {
    inst.releaseTimer = undefined
    if (!inst.mounted) inst.dispose()
  }, RELEASE_MS)
}
