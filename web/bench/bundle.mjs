// Gzip size of what the start page loads before its first render (the page, its start-up scripts
// with their static imports, its style sheets and preloaded fonts), against a bare React + Vite
// page built in the same run. A figure, never a pass or fail. Run: npm run bench
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { gzipSync } from 'node:zlib'
import { build } from 'vite'
import react from '@vitejs/plugin-react'

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const out = join(web, 'bench/.out')

async function buildApp() {
  const dir = join(out, 'app')
  await build({ root: web, configFile: join(web, 'vite.config.ts'), logLevel: 'warn', build: { outDir: dir, emptyOutDir: true } })
  return dir
}

async function buildBare() {
  const root = join(out, 'bare-src')
  const dir = join(out, 'bare')
  mkdirSync(root, { recursive: true })
  writeFileSync(join(root, 'index.html'), '<!doctype html><html><head><meta charset="utf-8"><title>Bare</title><script type="module" src="/main.jsx"></script></head><body><div id="root"></div></body></html>\n')
  writeFileSync(join(root, 'main.jsx'), "import { createRoot } from 'react-dom/client'\ncreateRoot(document.getElementById('root')).render(<h1>Hello</h1>)\n")
  await build({
    root,
    configFile: false,
    logLevel: 'warn',
    plugins: [react()],
    resolve: { alias: { 'react-dom': join(web, 'node_modules/react-dom'), react: join(web, 'node_modules/react') } },
    build: { outDir: dir, emptyOutDir: true },
  })
  return dir
}

const gz = (bytes) => gzipSync(bytes, { level: 9 }).length

// The files the page loads before its first render, by kind.
function startFiles(dir) {
  const html = readFileSync(join(dir, 'index.html'), 'utf8')
  const files = { page: ['index.html'], scripts: [], styles: [], fonts: [] }
  const attr = (tag, name) => new RegExp(`\\b${name}="([^"]+)"`).exec(tag)?.[1]
  for (const [tag] of html.matchAll(/<(script|link)\b[^>]*>/g)) {
    const src = attr(tag, 'src') ?? attr(tag, 'href')
    if (!src?.startsWith('/')) continue
    const file = src.slice(1).split('?')[0]
    if (tag.startsWith('<script') && /type="module"/.test(tag)) files.scripts.push(file)
    else if (/rel="modulepreload"/.test(tag)) files.scripts.push(file)
    else if (/rel="stylesheet"/.test(tag)) files.styles.push(file)
    else if (/rel="preload"/.test(tag) && /as="font"/.test(tag)) files.fonts.push(file)
  }
  // Static imports of the start-up scripts load before they run.
  for (let i = 0; i < files.scripts.length; i++) {
    const code = readFileSync(join(dir, files.scripts[i]), 'utf8')
    for (const m of code.matchAll(/\bimport\s*(?:[\w*{}\s,$]+from\s*)?["']\.\/([^"']+\.js)["']/g)) {
      const file = join(dirname(files.scripts[i]), m[1])
      if (!files.scripts.includes(file)) files.scripts.push(file)
    }
  }
  return files
}

function measure(dir) {
  const files = startFiles(dir)
  const sizes = {}
  let total = 0
  for (const [kind, list] of Object.entries(files)) {
    sizes[kind] = list.reduce((sum, f) => sum + gz(readFileSync(join(dir, f))), 0)
    total += sizes[kind]
  }
  return { files, sizes, total }
}

const kb = (n) => `${(n / 1024).toFixed(1)} KiB`

rmSync(out, { recursive: true, force: true })
const app = measure(await buildApp())
const bare = measure(await buildBare())
console.log('gzip -9 of what the start page loads before its first render')
console.log(`${'kind'.padEnd(10)}${'Vantrel'.padStart(12)}${'bare React'.padStart(14)}`)
for (const kind of Object.keys(app.sizes)) {
  console.log(`${kind.padEnd(10)}${kb(app.sizes[kind]).padStart(12)}${kb(bare.sizes[kind]).padStart(14)}`)
}
console.log(`${'total'.padEnd(10)}${kb(app.total).padStart(12)}${kb(bare.total).padStart(14)}`)
console.log(`difference: ${kb(app.total - bare.total)} (${(app.total / bare.total).toFixed(2)}×)`)
console.log(`files: ${[...app.files.scripts, ...app.files.styles, ...app.files.fonts].join(', ')}`)
