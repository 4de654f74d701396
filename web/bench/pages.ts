import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'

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
  await build({ root, configFile: false, logLevel: 'warn', base: '/bare/', build: { outDir: dir, emptyOutDir: true } })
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
