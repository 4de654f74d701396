import { defineConfig, type Plugin } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { resolve, basename } from 'node:path'

const root = fileURLToPath(new URL('.', import.meta.url))

// The start page's head: preloads of the Latin subsets of both families, and the two icons, whose
// addresses carry the name of their hashed copy as the query. The icons are copied from public/
// unchanged; their hashed copies go into the asset folder.
function pageLinks(): Plugin {
  return {
    name: 'vantrel-page-links',
    apply: 'build',
    buildStart() {
      this.emitFile({ type: 'asset', name: 'favicon.ico', source: readFileSync(resolve(root, 'public/favicon.ico')) })
      this.emitFile({ type: 'asset', name: 'icon.svg', source: readFileSync(resolve(root, 'public/icon.svg')) })
    },
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith('index.html') || !ctx.chunk) return html
        const files = Object.keys(ctx.bundle)
        const find = (re: RegExp) => {
          const f = files.find((name) => re.test(basename(name)))
          if (!f) throw new Error(`${re} is missing from the build`)
          return f
        }
        const preloads = [find(/^geist-latin-wght-normal-.*\.woff2$/), find(/^geist-mono-latin-wght-normal-.*\.woff2$/)]
          .map((f) => `<link rel="preload" href="/${f}" as="font" type="font/woff2" crossorigin="anonymous">`)
        const icons = [
          `<link rel="icon" href="/favicon.ico?${basename(find(/^favicon-.*\.ico$/))}" sizes="256x256" type="image/x-icon">`,
          `<link rel="icon" href="/icon.svg?${basename(find(/^icon-.*\.svg$/))}" sizes="any" type="image/svg+xml">`,
        ]
        // The head in order: character set and viewport, font preloads, the application style
        // sheet, the terminal style sheet, the start-up scripts, title and description, icons, and
        // the desktop-marker script.
        const take = (re: RegExp) => {
          const found = html.match(re) ?? []
          html = html.replace(re, '')
          return found
        }
        const sheets = take(/[ \t]*<link rel="stylesheet"[^>]*>\n?/g).map((t) => t.trim())
        sheets.sort((a, b) => Number(!/\/app-/.test(a)) - Number(!/\/app-/.test(b)))
        const scripts = take(/[ \t]*<script type="module"[^>]*><\/script>\n?/g).map((t) => t.trim())
        const indent = '\n    '
        html = html.replace(/(<meta name="viewport"[^>]*>)/, `$1${indent}${[...preloads, ...sheets, ...scripts].join(indent)}`)
        html = html.replace(/(<meta name="description"[^>]*>)/, `$1${indent}${icons.join(indent)}`)
        return html
      },
    },
  }
}

export default defineConfig({
  plugins: [react(), tailwindcss(), pageLinks()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { index: resolve(root, 'index.html'), notFound: resolve(root, '404.html') },
    },
  },
})
