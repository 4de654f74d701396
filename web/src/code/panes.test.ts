import { describe, expect, it } from 'vitest'
import { render } from '@testing-library/react'
import { createElement } from 'react'
import { KindIcon, addressHost, paneDisplayName } from './panes'
import { pane } from '../test/records'
import type { Pane } from '../types'

describe('address host', () => {
  it.each<[string | undefined, string]>([
    ['https://www.example.com/path?q=1', 'example.com'],
    ['http://localhost:3000', 'localhost:3000'],
    ['http://127.0.0.1:8080/x', '127.0.0.1:8080'],
    ['https://wwwx.example.com', 'wwwx.example.com'],
    ['https://docs.www.example.com', 'docs.www.example.com'],
    ['', ''],
    [undefined, ''],
    ['not a url', ''],
    ['localhost:3000', ''],
  ])('%s gives "%s"', (address, host) => {
    expect(addressHost(address)).toBe(host)
  })
})

describe('pane display name', () => {
  const p = (extra: Partial<Pane>) => pane('p', 'w', 't', { label: 'Ava', title: '', ...extra })
  it.each<[string, Partial<Pane>, string]>([
    ['an agent with its own title', { kind: 'agent', title: 'Fix the login' }, 'Fix the login'],
    ['an agent titled "New agent"', { kind: 'agent', title: 'New agent' }, 'Ava'],
    ['an agent without a title', { kind: 'agent', title: '' }, 'Ava'],
    ['a shell with a title', { kind: 'shell', label: 'zsh', title: 'vim main.c' }, 'zsh'],
    ['a browser labelled "Browser" on a www address', { kind: 'browser', label: 'Browser', url: 'https://www.example.com/' }, 'example.com'],
    ['a browser labelled "Browser" without an address', { kind: 'browser', label: 'Browser', url: undefined }, 'Browser'],
    ['a browser labelled "Browser" with an unreadable address', { kind: 'browser', label: 'Browser', url: 'nope' }, 'Browser'],
    ['a renamed browser', { kind: 'browser', label: 'Docs', url: 'https://example.com' }, 'Docs'],
  ])('of %s', (_name, extra, name) => {
    expect(paneDisplayName(p(extra))).toBe(name)
  })
})

describe('kind icon', () => {
  it.each<[Partial<Pane>, string, boolean]>([
    [{ kind: 'agent', engine: 'claude' }, 'claude', false],
    [{ kind: 'agent', engine: undefined }, 'terminal', true],
    [{ kind: 'browser' }, 'browser', true],
    [{ kind: 'shell' }, 'terminal', true],
  ])('of %o is the %s icon', (extra, name, muted) => {
    const { getByRole } = render(createElement(KindIcon, { pane: pane('p', 'w', 't', extra), size: 17 }))
    const icon = getByRole('img', { name })
    expect(icon.getAttribute('width')).toBe('17')
    expect(icon.getAttribute('class')?.includes('text-muted')).toBe(muted)
  })
})
