import '@xterm/xterm/css/xterm.css'
import { hydrateRoot } from 'react-dom/client'
import { AppShell } from './frame/AppShell'
import { preloadTerminals, preloadThreadView } from './lazyViews'
import { useStore } from './store'

const root = document.getElementById('root')
if (!root) throw new Error('The start page has no #root element')
preloadTerminals(useStore)
preloadThreadView(useStore)
hydrateRoot(root, <AppShell />)
