import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { HANG_MS } from '../../src/test/hang'

// The built headless server on the one API port, in test mode with a fresh temporary home.

export const PORT = 8787
export const API = `http://127.0.0.1:${PORT}`
// How many engine descriptors GET /engines lists before the server counts as ready: the four
// engines, once the first detection (immediate in test mode) has stored them.
export const ENGINES_READY = 4

const WEB = resolve(__dirname, '../..')
export const SERVER_BIN = process.env.CORVELANE_SERVER_BIN ?? resolve(WEB, '../build/corvelane-server')
export const STUBS = resolve(WEB, 'e2e/stubs')

export const GIT_IDENTITY = { name: 'Vantrel Tests', email: 'tests@vantrel.localhost' }

export interface ServerOptions {
  // Leave out the stub agents (`CORVELANE_CLAUDE_BIN`, `CORVELANE_CODEX_BIN`).
  noStubs?: boolean
  // Set-up commands by engine id, as `CORVELANE_SETUP_COMMAND_<ID>`.
  setupCommands?: Record<string, string>
  // Further variables.
  env?: Record<string, string>
  // The CPUs the server runs on, a taskset list; any when absent.
  cores?: string
}

async function portFree(port: number): Promise<boolean> {
  return new Promise((done) => {
    const probe = createServer()
    probe.once('error', () => done(false))
    probe.listen(port, '127.0.0.1', () => probe.close(() => done(true)))
  })
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

// The home of the server launched last: the one that answers on the API port.
let launchedHome: string | null = null
export function currentHome(): string {
  if (launchedHome === null) throw new Error('no test server was launched')
  return launchedHome
}

export class TestServer {
  readonly home: string
  readonly db: string
  private child: ChildProcess | null = null
  private stderr = ''
  private exited: Promise<number | null> = Promise.resolve(null)

  private constructor(readonly options: ServerOptions) {
    this.home = mkdtempSync(join(tmpdir(), 'vantrel-e2e-'))
    this.db = join(this.home, 'corvelane.db')
    writeFileSync(join(this.home, '.gitconfig'), `[user]\n\tname = ${GIT_IDENTITY.name}\n\temail = ${GIT_IDENTITY.email}\n[init]\n\tdefaultBranch = main\n`)
  }

  // Starts a server in a new home. Fails at once, naming the port, when the port is taken.
  static async start(options: ServerOptions = {}): Promise<TestServer> {
    const server = new TestServer(options)
    try {
      await server.launch()
    } catch (e) {
      rmSync(server.home, { recursive: true, force: true })
      throw e
    }
    return server
  }

  get pid(): number | undefined {
    return this.child?.pid
  }

  environment(): Record<string, string> {
    const env: Record<string, string> = {}
    for (const [k, v] of Object.entries(process.env)) {
      if (v === undefined || k.startsWith('XDG_') || k.startsWith('CORVELANE_') || k.startsWith('GIT_')) continue
      env[k] = v
    }
    Object.assign(env, {
      HOME: this.home,
      CORVELANE_DB: this.db,
      CORVELANE_FAKE_ENGINE: '1',
      SHELL: '/bin/bash',
      GIT_AUTHOR_NAME: GIT_IDENTITY.name,
      GIT_AUTHOR_EMAIL: GIT_IDENTITY.email,
      GIT_COMMITTER_NAME: GIT_IDENTITY.name,
      GIT_COMMITTER_EMAIL: GIT_IDENTITY.email,
    })
    if (!this.options.noStubs) {
      env.CORVELANE_CLAUDE_BIN = join(STUBS, 'claude')
      env.CORVELANE_CODEX_BIN = join(STUBS, 'codex')
    }
    for (const [engine, command] of Object.entries(this.options.setupCommands ?? {})) {
      env[`CORVELANE_SETUP_COMMAND_${engine.toUpperCase()}`] = command
    }
    return Object.assign(env, this.options.env)
  }

  private async launch(): Promise<void> {
    launchedHome = this.home
    if (!(await portFree(PORT))) throw new Error(`Port ${PORT} is taken: another server is running on 127.0.0.1:${PORT}`)
    const command = this.options.cores ? ['taskset', '-c', this.options.cores, SERVER_BIN] : [SERVER_BIN]
    const child = spawn(command[0]!, command.slice(1), { env: this.environment(), cwd: this.home, stdio: ['ignore', 'ignore', 'pipe'] })
    this.child = child
    this.stderr = ''
    child.stderr?.on('data', (chunk: Buffer) => {
      this.stderr += chunk.toString()
    })
    this.exited = new Promise((done) => {
      child.once('exit', (code) => done(code))
      child.once('error', () => done(null))
    })
    let gone = false
    void this.exited.then(() => (gone = true))
    const deadline = Date.now() + HANG_MS
    while (Date.now() < deadline) {
      if (gone) throw new Error(`corvelane-server ended during start-up: ${this.stderr.trim()}`)
      try {
        // A listener that takes the connection and never answers (one that a killed server left)
        // is no server: its request times out and is tried again.
        const res = await fetch(`${API}/engines`, { signal: AbortSignal.timeout(2_000) })
        if (res.status === 200) {
          const engines: unknown = await res.json()
          if (Array.isArray(engines) && engines.length >= ENGINES_READY) return
        }
      } catch {
        // Not listening yet, or not answering.
      }
      await sleep(100)
    }
    await this.halt()
    throw new Error(`corvelane-server did not become ready on ${API}: ${this.stderr.trim()}`)
  }

  // Stops the process by its pid: SIGTERM, then SIGKILL when it has not ended after 10 seconds.
  private async halt(): Promise<void> {
    const child = this.child
    if (!child?.pid || child.exitCode !== null || child.signalCode !== null) return
    process.kill(child.pid, 'SIGTERM')
    const timer = setTimeout(() => child.pid && process.kill(child.pid, 'SIGKILL'), 10_000)
    await this.exited
    clearTimeout(timer)
    this.child = null
  }

  // Stops and starts the server again on the same home and database.
  async restart(): Promise<void> {
    await this.whileStopped(() => undefined)
  }

  // Stops the server, does `work` (on its database, say) and starts it again on the same home.
  async whileStopped<T>(work: () => T | Promise<T>): Promise<T> {
    await this.halt()
    const done = await work()
    await this.launch()
    return done
  }

  // Stops the server and removes its home.
  async stop(): Promise<void> {
    await this.halt()
    rmSync(this.home, { recursive: true, force: true })
  }

  log(): string {
    return this.stderr
  }
}
