// Page load to an interactive page with 50 workspaces and 500 threads, against an empty server in
// the same run: runs the page benchmark bench/web/load.bench.ts, which needs the API port.
// A figure, never a pass or fail. Run: flock /tmp/port8787.lock node bench/load.mjs
import { spawnSync } from 'node:child_process'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const run = spawnSync('npx', ['vitest', 'run', '--project', 'bench-web', 'load'], { cwd: web, stdio: 'inherit' })
process.exit(run.status ?? 1)
