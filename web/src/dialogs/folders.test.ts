import { describe, expect, it } from 'vitest'
import { displayPath, folderName } from './folders'

describe('folder names', () => {
  it.each([
    ['/home/u/project', 'project'],
    ['/home/u/project///', 'project'],
    ['~/Projects/app/', 'app'],
    ['/Users/me/site', 'site'],
    ['app', 'app'],
    ['/', '/'],
    ['///', '///'],
  ])('the folder name of %s is %s', (path, name) => {
    expect(folderName(path)).toBe(name)
  })

  it.each([
    ['/Users/me/Projects/app', undefined, '~/Projects/app'],
    ['/Users/me/a/Users/you', undefined, '~/a/Users/you'],
    ['/home/me/Projects/app', '/home/me', '~/Projects/app'],
    ['/home/me', '/home/me', '~'],
    ['/home/me/', '/home/me', '~/'],
    ['/home/me/x', '/home/me/', '~/x'],
    ['/home/you/x', '/home/me', '/home/you/x'],
    ['/home/me/x', undefined, '/home/me/x'],
    ['/home/me/x', '', '/home/me/x'],
    ['/root/x', '/root', '~/x'],
    ['/rootless/x', '/root', '/rootless/x'],
    ['/tmp/e2e-home/Projects/app', '/tmp/e2e-home', '~/Projects/app'],
    ['/srv/home/me/x', '/home/me', '/srv/home/me/x'],
    ['/x', '/', '/x'],
    ['~/Projects/app', '/home/me', '~/Projects/app'],
  ])('%s under the home %s is shown as %s', (path, home, shown) => {
    expect(displayPath(path, home)).toBe(shown)
  })
})
