import type { ITheme } from '@xterm/xterm'

// Colours and font of the terminal widget, computed from the page whenever they are needed.

const PALETTE_KEYS = [
  'black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite',
] as const

const DARK = ['#1d1d20', '#ef6b6b', '#5fc48d', '#e5b25d', '#6aa0ff', '#c08cf0', '#58c4d8', '#d6d6da',
  '#616166', '#ff8a8a', '#7ad8a4', '#f2c97a', '#8cb6ff', '#d4a9f7', '#7fd6e6', '#f4f4f6']
const LIGHT = ['#2b2b30', '#c93c3c', '#1f8a55', '#a86e0f', '#2f62d6', '#8a4fc4', '#137f94', '#6b6b72',
  '#8b8b92', '#d85454', '#2b9d65', '#b9801c', '#4677e3', '#9b62d2', '#2491a6', '#17171a']

const CHROME = {
  dark: { selectionBackground: 'rgba(91,123,250,0.35)', scrollbarSliderBackground: 'rgba(255,255,255,0.08)', scrollbarSliderHoverBackground: 'rgba(255,255,255,0.16)' },
  light: { selectionBackground: 'rgba(69,101,240,0.22)', scrollbarSliderBackground: 'rgba(0,0,0,0.1)', scrollbarSliderHoverBackground: 'rgba(0,0,0,0.18)' },
}

// The widget theme of the page's current theme: dark unless the root's data-theme is "light".
export function terminalTheme(root: HTMLElement = document.documentElement): ITheme {
  const light = root.getAttribute('data-theme') === 'light'
  const style = getComputedStyle(root)
  const panel = style.getPropertyValue('--panel').trim()
  const text = style.getPropertyValue('--text').trim()
  const palette = light ? LIGHT : DARK
  return {
    background: panel,
    cursorAccent: panel,
    foreground: text,
    cursor: text,
    ...CHROME[light ? 'light' : 'dark'],
    ...Object.fromEntries(PALETTE_KEYS.map((k, i) => [k, palette[i]])),
  }
}

// The page's monospace family, then the fallbacks.
export function terminalFont(root: HTMLElement = document.documentElement): string {
  const own = getComputedStyle(root).getPropertyValue('--font-geist-mono').trim()
  return `${own ? own + ', ' : ''}"SF Mono", Menlo, Monaco, monospace`
}
