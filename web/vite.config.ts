import { defineConfig, type Plugin } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { resolve, basename } from 'node:path'

const root = fileURLToPath(new URL('.', import.meta.url))

// The start page's head links that name hashed build files: preloads of the Latin subsets of both
// families, and the two icons, whose addresses carry the name of their hashed copy as the query.
// The icons are copied from public/ unchanged; their hashed copies go into the asset folder.
function pageLinks(): Plugin {
  const icons = { favicon: '', svg: '' }
  return {
    name: 'vantrel-page-links',
    apply: 'build',
    buildStart() {
      const ico = this.emitFile({ type: 'asset', name: 'favicon.ico', source: readFileSync(resolve(root, 'public/favicon.ico')) })
      const svg = this.emitFile({ type: 'asset', name: 'icon.svg', source: readFileSync(resolve(root, 'public/icon.svg')) })
      icons.favicon = ico
      icons.svg = svg
    },
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith('index.html') || !ctx.chunk) return []
        const files = Object.keys(ctx.bundle)
        const font = (re: RegExp) => {
          const f = files.find((name) => re.test(basename(name)))
          if (!f) throw new Error(`font subset ${re} missing from the build`)
          return f
        }
        const preloads = [font(/^geist-latin-wght-normal-.*\.woff2$/), font(/^geist-mono-latin-wght-normal-.*\.woff2$/)]
        const ico = basename(files.find((f) => /^favicon-.*\.ico$/.test(basename(f))) ?? '')
        const svg = basename(files.find((f) => /^icon-.*\.svg$/.test(basename(f))) ?? '')
        return [
          ...preloads.map((f) => ({
            tag: 'link',
            attrs: { rel: 'preload', href: `/${f}`, as: 'font', type: 'font/woff2', crossorigin: 'anonymous' },
            injectTo: 'head-prepend' as const,
          })),
          { tag: 'link', attrs: { rel: 'icon', href: `/favicon.ico?${ico}`, sizes: '256x256', type: 'image/x-icon' }, injectTo: 'head' as const },
          { tag: 'link', attrs: { rel: 'icon', href: `/icon.svg?${svg}`, sizes: 'any', type: 'image/svg+xml' }, injectTo: 'head' as const },
        ]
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
