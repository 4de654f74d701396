// Completes the build in dist/: the not-found page is also served as "_not-found.html".
import { copyFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const dist = (name) => fileURLToPath(new URL(`../dist/${name}`, import.meta.url))
copyFileSync(dist('404.html'), dist('_not-found.html'))
