import { execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { api } from '../../src/api'
import type { Workspace } from '../../src/types'
import { API, GIT_IDENTITY, SERVER_BIN, currentHome, type TestServer } from './server'

// Seeding over HTTP goes through the page's own API client; hooks post as the agents' curl does.
export { api }

export type HookEvent = 'SessionStart' | 'UserPromptSubmit' | 'PreToolUse' | 'Notification' | 'Stop'

// The token of the pane's current start, read from the curl configuration its hook commands name.
function hookToken(paneId: string): string {
  const folder = join(currentHome(), 'hooks', paneId)
  const config = readdirSync(folder).find((name) => name.endsWith('.curl'))
  const settings = config ? readFileSync(join(folder, config), 'utf8') : ''
  const token = /[?&]token=([^'"&\s]+)/.exec(settings)?.[1]
  if (!token) throw new Error(`no hook token in the settings of pane ${paneId}`)
  return token
}

export async function hook(paneId: string, event: HookEvent, body: object = {}): Promise<void> {
  const url = `${API}/hooks/${encodeURIComponent(paneId)}/${event}?token=${encodeURIComponent(hookToken(paneId))}`
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  })
  if (res.status !== 204) throw new Error(`hook ${event} answered ${res.status}: ${await res.text()}`)
}

// Hook sequences that put an agent pane in a status.
export const agentStatus = {
  async working(paneId: string, prompt = 'Fix the build') {
    await hook(paneId, 'UserPromptSubmit', { prompt, session_id: `s-${paneId}` })
    await hook(paneId, 'PreToolUse', { session_id: `s-${paneId}` })
  },
  async waiting(paneId: string) {
    await hook(paneId, 'Notification', { notification_type: 'permission_prompt', session_id: `s-${paneId}` })
  },
  async done(paneId: string) {
    await hook(paneId, 'Stop', { session_id: `s-${paneId}` })
  },
}

// Writes a file under `root` (the home folder, or a repository), making its folders.
export function writeFiles(root: string, files: Record<string, string>): void {
  for (const [path, content] of Object.entries(files)) {
    const full = join(root, path)
    mkdirSync(dirname(full), { recursive: true })
    writeFileSync(full, content)
  }
}

const git = (cwd: string, ...args: string[]) =>
  execFileSync('git', args, {
    cwd,
    stdio: 'pipe',
    env: {
      ...process.env,
      GIT_AUTHOR_NAME: GIT_IDENTITY.name,
      GIT_AUTHOR_EMAIL: GIT_IDENTITY.email,
      GIT_COMMITTER_NAME: GIT_IDENTITY.name,
      GIT_COMMITTER_EMAIL: GIT_IDENTITY.email,
    },
  }).toString()

// A git repository at `path` on branch main with one commit of README.md and src/app/page.tsx.
export function makeRepo(path: string, name = 'demo'): string {
  writeFiles(path, {
    'README.md': `# ${name}\n\nA project for the end-to-end tests.\n`,
    'src/app/page.tsx': `export default function Page() {\n  return <main>${name}</main>\n}\n`,
  })
  git(path, 'init', '-q', '-b', 'main')
  git(path, 'add', '-A')
  git(path, 'commit', '-q', '-m', 'Initial commit')
  return path
}

export { git }

// Stores `count` workspaces, each a new plain folder "{prefix}-{i}" under the server's home
// (i from `from`, four digits), a few requests at a time; their records in no set order.
export async function plainWorkspaces(count: number, prefix = 'folder', from = 0): Promise<Workspace[]> {
  const made: Workspace[] = []
  let next = from
  const add = async () => {
    for (let i = next++; i < from + count; i = next++) {
      const name = `${prefix}-${String(i).padStart(4, '0')}`
      const path = join(currentHome(), 'projects', name)
      mkdirSync(path, { recursive: true })
      made.push(await api.createWorkspace({ name, path }))
    }
  }
  await Promise.all(Array.from({ length: 16 }, add))
  return made
}

// What the year's seeding tool stored: the workspace holding 40 % of the threads (the oldest,
// which a start without panes opens).
export interface YearStore {
  big: string
  workspaces: number
  threads: number
}

export const YEAR_STORE = resolve(__dirname, '../../../bench/year_store.py')

// Copies `workspaces` workspaces (plain folders under the home's "projects") and `threads` threads
// into the database of `server`, while it is stopped; it starts again on them.
export async function yearStore(server: TestServer, workspaces: number, threads: number): Promise<YearStore> {
  return server.whileStopped(() => {
    const out = execFileSync(
      'python3',
      [YEAR_STORE, '--db', server.db, '--folders', join(server.home, 'projects'), '--workspaces', String(workspaces), '--threads', String(threads), '--plain', '--server', SERVER_BIN],
      { stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 26 },
    )
    return JSON.parse(out.toString()) as YearStore
  })
}
