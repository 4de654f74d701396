import { describe, expect, it } from 'vitest'
import { fireEvent, render, screen } from '@testing-library/react'
import { renderToStaticMarkup } from 'react-dom/server'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import {
  EngineIcon, IconButton, Popover, Select, Switch, cn, createRequestToken, popoverPosition, relativeTime,
  selectPlacement, tooltipPosition, worktreeBranchName, StatusDot, badgeText,
} from '.'
import { BootScreen } from '../BootScreen'

describe('short relative time', () => {
  const now = Date.parse('2026-03-01T12:00:00Z')
  const ago = (s: number) => new Date(now - s * 1000).toISOString()
  it.each([
    [ago(-10), 'now'],
    [ago(0), 'now'],
    [ago(44), 'now'],
    [ago(44.5), '1m'],
    [ago(45), '1m'],
    [ago(59 * 60), '59m'],
    [ago(89 * 60), '1h'],
    [ago(90 * 60), '2h'],
    [ago(23 * 3600), '23h'],
    [ago(23.5 * 3600), '1d'],
    [ago(36 * 3600), '2d'],
    ['not a time', 'now'],
  ])('%s gives %s', (t, text) => {
    expect(relativeTime(t, now)).toBe(text)
  })
})

describe('class merger', () => {
  it.each([
    [['text-muted', 'text-[13px]'], 'text-muted text-[13px]'],
    [['text-muted', 'text-text'], 'text-text'],
    [['bg-raised', 'bg-accent/60'], 'bg-accent/60'],
    [['border-line', 'border-line-strong'], 'border-line-strong'],
    [['px-3', 'px-2', false, undefined], 'px-2'],
  ] as [(string | false | undefined)[], string][])('%o gives %s', (classes, out) => {
    expect(cn(...classes)).toBe(out)
  })
})

describe('select placement', () => {
  const rect = (bottom: number) => ({ left: 10, top: bottom - 36, bottom, width: 120 })
  it.each([
    [8, 200, 'above'],
    [8, 268, 'above'],
    [8, 269, 'below'],
    [8, 300, 'below'],
    [20, 280, 'above'],
    [20, 281, 'below'],
  ])('%i options with %i px below open %s', (options, room, side) => {
    const p = selectPlacement(rect(1000 - room), options, 1000)
    expect(side === 'below' ? p.top : p.bottom).toBe(side === 'below' ? 1000 - room + 4 : 1000 - (1000 - room - 36) + 4)
    expect(p.width).toBe(180)
    expect(p.maxHeight).toBe(288)
  })
  it('pop-over position aligns left or right, below or above', () => {
    const r = { left: 100, right: 140, top: 50, bottom: 78 }
    expect(popoverPosition(r, { width: 800, height: 600 }, 'left', 'bottom', 240)).toMatchObject({ left: 100, top: 84, width: 240 })
    expect(popoverPosition(r, { width: 800, height: 600 }, 'right', 'top', 340)).toMatchObject({ right: 660, bottom: 556 })
  })
})

describe('controls', () => {
  it.each([
    [0, null],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
  ])('badge %i shows %s', (badge, text) => {
    render(<IconButton label="Notifications" badge={badge}>x</IconButton>)
    const button = screen.getByRole('button', { name: 'Notifications' })
    expect(button.title).toBe('Notifications')
    expect(button.querySelector('span')?.textContent ?? null).toBe(text)
    expect(badgeText(badge)).toBe(text ?? String(badge))
  })

  it('a select box shows its placeholder when no option has the value, and lists inside itself', () => {
    const chosen: string[] = []
    render(
      <Select value="zzz" options={[{ value: 'a', label: 'Alpha' }, { value: 'b', label: 'Beta', disabled: true }]} onChange={(v) => chosen.push(v)} />,
    )
    const button = screen.getByRole('button')
    expect(button.textContent).toBe('Choose…')
    fireEvent.click(button)
    const list = screen.getByRole('listbox')
    expect(button.parentElement!.contains(list)).toBe(true)
    fireEvent.click(screen.getByText('Beta'))
    expect(chosen).toEqual([])
    fireEvent.click(screen.getByText('Alpha'))
    expect(chosen).toEqual(['a'])
    expect(screen.queryByRole('listbox')).toBeNull()
  })

  it('a select box press does not count as outside for a surrounding dismissal', () => {
    let dismissed = 0
    document.addEventListener('mousedown', () => dismissed++)
    render(<Select value="a" options={[{ value: 'a', label: 'Alpha' }]} onChange={() => {}} />)
    fireEvent.mouseDown(screen.getByRole('button'))
    expect(dismissed).toBe(0)
  })

  it('a pop-over toggles from its trigger and closes on a press outside or Escape', () => {
    render(
      <div>
        <span>outside</span>
        <Popover trigger={(open, toggle) => <button onClick={toggle}>{open ? 'open' : 'closed'}</button>}>
          {(close) => <button onClick={close}>inside</button>}
        </Popover>
      </div>,
    )
    fireEvent.click(screen.getByText('closed'))
    fireEvent.mouseDown(screen.getByText('inside'))
    expect(screen.getByRole('menu')).toBeTruthy()
    fireEvent.mouseDown(screen.getByText('open'))
    fireEvent.click(screen.getByText('open'))
    expect(screen.queryByRole('menu')).toBeNull()
    fireEvent.click(screen.getByText('closed'))
    fireEvent.mouseDown(screen.getByText('outside'))
    expect(screen.queryByRole('menu')).toBeNull()
    fireEvent.click(screen.getByText('closed'))
    fireEvent.keyDown(document, { key: 'Escape' })
    expect(screen.queryByRole('menu')).toBeNull()
  })

  it('a switch reports the opposite value and states its checked state', () => {
    const seen: boolean[] = []
    render(<Switch checked={false} onChange={(v) => seen.push(v)} label="Sounds" />)
    const sw = screen.getByRole('switch', { name: 'Sounds' })
    expect(sw.getAttribute('aria-checked')).toBe('false')
    fireEvent.click(sw)
    expect(seen).toEqual([true])
  })

  it.each([
    ['claude', 'svg'],
    ['codex', 'svg'],
    ['nobody', 'lucide-square-terminal'],
  ])('engine icon of %s', (engine, marker) => {
    render(<EngineIcon engine={engine} />)
    const icon = screen.getByRole('img', { name: engine })
    expect(marker === 'svg' ? icon.tagName.toLowerCase() : icon.getAttribute('class')).toContain(marker)
  })

  it('a status dot is labelled with its status word', () => {
    render(<StatusDot status="waiting" />)
    expect(screen.getByRole('img', { name: 'Needs you' }).className).toContain('bg-bad')
  })
})

describe('helpers', () => {
  it('worktree branch names', () => {
    expect(worktreeBranchName('claude', () => 0x3f9a / 0x10000)).toBe('claude-3f9a')
    expect(worktreeBranchName(undefined, () => 0)).toBe('shell-0000')
    expect(worktreeBranchName('codex', () => 0.99999999)).toBe('codex-ffff')
    expect(worktreeBranchName(null)).toMatch(/^shell-[0-9a-f]{4}$/)
  })

  it('a request token drops answers of superseded requests and after cancel', () => {
    const token = createRequestToken()
    const first = token.next()
    const second = token.next()
    expect([first(), second()]).toEqual([false, true])
    token.cancel()
    expect(second()).toBe(false)
  })
})

describe('start page', () => {
  it('holds exactly the boot screen that the root component renders', () => {
    const html = readFileSync(resolve(__dirname, '../../index.html'), 'utf8')
    const page = new DOMParser().parseFromString(html, 'text/html')
    const root = page.getElementById('root')!
    const rendered = document.createElement('div')
    rendered.innerHTML = renderToStaticMarkup(<BootScreen />)
    expect(root.childNodes).toHaveLength(1)
    expect(root.firstChild!.isEqualNode(rendered.firstChild)).toBe(true)
  })
})

describe('tooltipPosition', () => {
  const viewport = { width: 1000, height: 800 }
  it.each([
    ['centred under its element', { left: 400, right: 440, top: 10, bottom: 38 }, { left: 380, top: 44 }],
    ['kept inside the left edge', { left: 0, right: 20, top: 10, bottom: 38 }, { left: 4, top: 44 }],
    ['kept inside the right edge', { left: 980, right: 1000, top: 10, bottom: 38 }, { left: 916, top: 44 }],
    ['above when there is no room below', { left: 400, right: 440, top: 770, bottom: 790 }, { left: 380, top: 744 }],
  ])('%s', (_, anchor, place) => {
    expect(tooltipPosition(anchor, { width: 80, height: 20 }, viewport)).toEqual(place)
  })
})
