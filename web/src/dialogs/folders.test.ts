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
    ['/Users/me/Projects/app', '~/Projects/app'],
    ['/home/me/Projects/app', '~/Projects/app'],
    ['/home/me', '~'],
    ['/home/me/', '~/'],
    ['/home', '/home'],
    ['/srv/home/me/x', '/srv/home/me/x'],
    ['/homework/me/x', '/homework/me/x'],
    ['/Users/me/a/Users/you', '~/a/Users/you'],
    ['~/Projects/app', '~/Projects/app'],
  ])('%s is shown as %s', (path, shown) => {
    expect(displayPath(path)).toBe(shown)
  })
})
