import { existsSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import {
  API, DIST, PORT, TestServer, agentStatus, api, inlineScriptHashes, makeRepo, policyText, resolvePagePath, suite, git,
} from './harness'

// The harness itself: serving rules, the server's life cycle and the hook helpers.

const s = suite()

describe('page path resolution', () => {
  it.each([
    ['/', 'index.html'],
    ['', 'index.html'],
    ['/index.html', 'index.html'],
    ['/404.html', '404.html'],
    ['/_not-found', '_not-found.html'],
    ['/favicon.ico', 'favicon.ico'],
    ['/no/such/thing', 'index.html'],
    ['/assets', 'index.html'],
    ['/%2e%2e/%2e%2e/etc/passwd', 'index.html'],
    ['/../package.json', 'index.html'],
    ['/%E0%A4%A', 'index.html'],
  ])('%s serves %s', (path, file) => {
    expect(resolvePagePath(path)).toBe(resolve(DIST, file))
  })

  it('adds the hashes of inline scripts, not of script files, to script-src', () => {
    const html = '<script>a()</script><script type="module" src="/x.js"></script><script>\nb()\n</script>'
    const hashes = inlineScriptHashes(html)
    expect(hashes).toEqual(["'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='", expect.stringMatching(/^'sha256-[A-Za-z0-9+/]+=*'$/)])
    expect(policyText(hashes)).toContain(`script-src 'self' ${hashes.join(' ')};`)
  })
})

describe('test server', () => {
  it('runs in its own home with a git identity and no stray environment', () => {
    const env = s.server.environment()
    expect(env).toMatchObject({
      HOME: s.server.home,
      CORVELANE_DB: join(s.server.home, 'corvelane.db'),
      CORVELANE_FAKE_ENGINE: '1',
      SHELL: '/bin/bash',
    })
    expect(env.CORVELANE_CLAUDE_BIN).toMatch(/e2e\/stubs\/claude$/)
    expect(env.CORVELANE_CODEX_BIN).toMatch(/e2e\/stubs\/codex$/)
    expect(Object.keys(env).filter((k) => k.startsWith('XDG_') || k === 'CORVELANE_TEST_PORT')).toEqual([])
    expect(existsSync(s.server.db)).toBe(true)
  })

  it('fails at once naming the port when it is taken', async () => {
    // The suite's own server holds the port.
    await expect(TestServer.start()).rejects.toThrow(new RegExp(`Port ${PORT} is taken`))
  })

  it('keeps home and database across a restart', async () => {
    const path = makeRepo(join(s.server.home, 'projects', 'kept'), 'kept')
    const ws = await api.createWorkspace({ name: 'kept', path })
    const before = s.server.pid
    await s.server.restart()
    expect(s.server.pid).not.toBe(before)
    expect((await api.listWorkspaces()).map((w) => w.id)).toContain(ws.id)
    expect((await fetch(`${API}/engines`)).status).toBe(200)
  })

  it('makes repositories with one commit of README.md and src/app/page.tsx', () => {
    const path = makeRepo(join(s.server.home, 'projects', 'one'), 'one')
    expect(git(path, 'rev-list', '--count', 'HEAD').trim()).toBe('1')
    expect(git(path, 'ls-files').trim().split('\n')).toEqual(['README.md', 'src/app/page.tsx'])
    expect(git(path, 'branch', '--show-current').trim()).toBe('main')
  })

  it('hooks move an agent pane through working, waiting and done', async () => {
    const ws = await api.createWorkspace({ name: 'hooks', path: makeRepo(join(s.server.home, 'projects', 'hooks')) })
    const { pane } = await api.createPane({ workspaceId: ws.id, kind: 'agent', engine: 'claude' })
    const status = async () => (await api.listPanes()).find((p) => p.id === pane.id)?.status
    await agentStatus.working(pane.id)
    expect(await status()).toBe('working')
    await agentStatus.waiting(pane.id)
    expect(await status()).toBe('waiting')
    await agentStatus.done(pane.id)
    expect(await status()).toBe('done')
  })
})
