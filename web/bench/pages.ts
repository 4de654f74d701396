import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build, type InlineConfig } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'

// Bare pages the page benchmarks of bench/web measure against, built here so that they resolve
// this folder's packages.

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const out = join(web, 'bench/.out')

// A page that fetches a file into an editor with the script mode in its typed variant. It offers
// `__openEditor(url)`, which completes once the document is drawn and focused.
export async function buildBareEditor(): Promise<Record<string, Buffer>> {
  const root = join(out, 'bare-editor-src')
  const dir = join(out, 'bare-editor')
  mkdirSync(root, { recursive: true })
  writeFileSync(
    join(root, 'index.html'),
    '<!doctype html><html><head><meta charset="utf-8"><title>Bare editor</title><script type="module" src="./main.js"></script></head>' +
      '<body style="margin:0"><div id="root" style="height:100vh"></div></body></html>\n',
  )
  writeFileSync(
    join(root, 'main.js'),
    [
      "import { EditorView } from '@codemirror/view'",
      "import { javascript } from '@codemirror/lang-javascript'",
      'window.__openEditor = async (url) => {',
      '  const file = await (await fetch(url)).json()',
      "  const view = new EditorView({ parent: document.getElementById('root'), doc: file.content, extensions: [javascript({ typescript: true })] })",
      '  view.focus()',
      '}',
      '',
    ].join('\n'),
  )
  return buildBare(root, dir)
}

// Builds the page of `root` into `dir` for the base /bare/ and answers its files by path.
async function buildBare(root: string, dir: string, config: InlineConfig = {}): Promise<Record<string, Buffer>> {
  await build({ root, configFile: false, logLevel: 'warn', base: '/bare/', ...config, build: { outDir: dir, emptyOutDir: true } })
  const files: Record<string, Buffer> = {}
  const walk = (d: string, prefix: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(d, e.name), `${prefix}${e.name}/`)
      else files[`${prefix}${e.name}`] = readFileSync(join(d, e.name))
    }
  }
  walk(dir, '')
  return files
}

// The folder of a package installed for the benchmarks only, outside the page's dependencies.
function scratchPackage(name: string): string {
  const scratch = join(out, 'scratch')
  const folder = join(scratch, 'node_modules', name)
  if (!existsSync(folder)) {
    mkdirSync(scratch, { recursive: true })
    execFileSync('npm', ['install', '--no-save', '--no-audit', '--no-fund', '--prefix', scratch, name], { stdio: 'inherit' })
  }
  return folder
}

// A page with the markdown preview, its parser and, as the anchor, `marked`. It offers
// `__preview(text)` (the preview drawn), `__parse(text)` (the parse alone) and `__marked(text)`
// (the HTML of `marked` put into a div of the same class), each answering milliseconds.
export async function buildBareMarkdown(): Promise<Record<string, Buffer>> {
  const root = join(out, 'bare-markdown-src')
  const dir = join(out, 'bare-markdown')
  const marked = scratchPackage('marked')
  mkdirSync(root, { recursive: true })
  writeFileSync(
    join(root, 'index.html'),
    '<!doctype html><html data-theme="dark"><head><meta charset="utf-8"><title>Bare markdown</title><script type="module" src="./main.tsx"></script></head>' +
      '<body><div id="root" style="height:100vh;display:flex"></div></body></html>\n',
  )
  const src = resolve(web, 'src')
  writeFileSync(
    join(root, 'main.tsx'),
    [
      `import '${src}/styles/app.css'`,
      "import { flushSync } from 'react-dom'",
      "import { createRoot } from 'react-dom/client'",
      "import { marked } from 'marked'",
      `import { MarkdownPreview } from '${src}/side/markdown/MarkdownPreview'`,
      `import { markdownParser } from '${src}/side/markdown/render'`,
      "const host = document.getElementById('root')",
      'const root = createRoot(host)',
      'const drawn = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))',
      'const clear = async () => { flushSync(() => root.render(null)); host.replaceChildren(); await drawn() }',
      'window.__preview = async (text) => {',
      '  await clear()',
      '  const t0 = performance.now()',
      '  flushSync(() => root.render(<MarkdownPreview text={text} workspaceId="bench" path="README.md" onLink={() => {}} />))',
      '  await drawn()',
      '  return performance.now() - t0',
      '}',
      'window.__parse = (text) => { const t0 = performance.now(); markdownParser.parse(text); return performance.now() - t0 }',
      'window.__marked = async (text) => {',
      '  await clear()',
      '  const t0 = performance.now()',
      "  const box = document.createElement('div')",
      "  box.className = 'min-h-0 flex-1 overflow-auto'",
      "  const article = document.createElement('article')",
      "  article.className = 'md-view mx-auto max-w-[46rem] px-6 pt-6 pb-16'",
      '  article.innerHTML = marked.parse(text)',
      '  box.append(article)',
      '  host.append(box)',
      '  await drawn()',
      '  return performance.now() - t0',
      '}',
      '',
    ].join('\n'),
  )
  return buildBare(root, dir, {
    plugins: [react(), tailwindcss()],
    resolve: { alias: { marked } },
  })
}

// A page with the terminal widget alone, made with the terminal pane's options. It offers
// `__run(url, cols, rows, marker)`, fed by a streamed response, which answers the milliseconds
// from the request until `marker` is on the widget's screen, and `__runSocket(url, cols, rows,
// command, marker, behind)`, fed by a pane's terminal socket: it skips the replay, types `command`
// and writes every output frame's text as it comes; it answers the milliseconds until `marker` is
// on the screen or an error frame holding `behind` came, and which of the two it was.
export async function buildBareTerminal(): Promise<Record<string, Buffer>> {
  const root = join(out, 'bare-terminal-src')
  const dir = join(out, 'bare-terminal')
  mkdirSync(root, { recursive: true })
  writeFileSync(
    join(root, 'index.html'),
    '<!doctype html><html><head><meta charset="utf-8"><title>Bare terminal</title><script type="module" src="./main.js"></script></head>' +
      '<body style="margin:0"><div id="root" style="position:absolute;inset:0"></div></body></html>\n',
  )
  writeFileSync(
    join(root, 'main.js'),
    [
      "import '@xterm/xterm/css/xterm.css'",
      "import { Terminal } from '@xterm/xterm'",
      'let terminal',
      '// The widget, reset, and a promise of the time at which `marker` is on its screen.',
      'const prepare = (cols, rows, marker) => {',
      '  if (!terminal) {',
      '    terminal = new Terminal({ cols, rows, fontSize: 12.5, lineHeight: 1.22, letterSpacing: 0, cursorStyle: "bar", cursorBlink: true, scrollback: 10000, smoothScrollDuration: 0, allowProposedApi: true })',
      "    terminal.open(document.getElementById('root'))",
      '  }',
      '  terminal.reset()',
      "  const screen = document.querySelector('#root .xterm-rows')",
      '  return new Promise((resolve) => {',
      '    const observer = new MutationObserver(() => {',
      '      if ((screen.textContent ?? "").includes(marker)) { observer.disconnect(); resolve(performance.now()) }',
      '    })',
      '    observer.observe(screen, { childList: true, subtree: true, characterData: true })',
      '  })',
      '}',
      'window.__run = async (url, cols, rows, marker) => {',
      '  const done = prepare(cols, rows, marker)',
      '  const t0 = performance.now()',
      '  const reader = (await fetch(url)).body.getReader()',
      '  for (;;) {',
      '    const { done, value } = await reader.read()',
      '    if (done) break',
      '    terminal.write(value)',
      '  }',
      '  return (await done) - t0',
      '}',
      'window.__runSocket = (url, cols, rows, command, marker, behind) => new Promise((resolve, reject) => {',
      '  const done = prepare(cols, rows, marker)',
      '  const ws = new WebSocket(url)',
      '  let t0 = 0',
      '  let started = false',
      "  ws.onopen = () => ws.send(JSON.stringify({ t: 'r', cols, rows }))",
      "  ws.onerror = () => reject(new Error('socket failed'))",
      '  ws.onmessage = (e) => {',
      '    const frame = JSON.parse(e.data)',
      "    if (frame.t === 'e' && String(frame.message).includes(behind)) return resolve({ ms: performance.now() - t0, text: behind })",
      "    if (frame.t !== 'o') return",
      '    if (started) return terminal.write(frame.d)',
      '    // The first output is the replay: type the command now.',
      '    started = true',
      '    setTimeout(() => {',
      '      t0 = performance.now()',
      "      ws.send(JSON.stringify({ t: 'i', d: `${command}\\r` }))",
      '    }, 300)',
      '  }',
      '  done.then((at) => { ws.close(); resolve({ ms: at - t0, text: marker }) })',
      '})',
      '',
    ].join('\n'),
  )
  return buildBare(root, dir)
}
