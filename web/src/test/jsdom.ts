import { cleanup, configure } from '@testing-library/react'
import { afterEach, beforeEach, vi } from 'vitest'
import { useStore } from '../store'
import { HANG_MS } from './hang'

// What jsdom lacks and the page calls: the list dialogs scroll their active row into view.
Element.prototype.scrollIntoView = () => {}

// What `findBy…` and `waitFor` wait for may take far longer on a loaded machine than the default 1 s.
configure({ asyncUtilTimeout: HANG_MS })

// Every test starts with empty local storage and the store as it was first made.
beforeEach(() => {
  localStorage.clear()
  useStore.setState(useStore.getInitialState(), true)
})

// After every test, after the file's own hooks: what it rendered is unmounted while its fakes still
// answer, then the clock is real again and every spy gives back the original.
afterEach(() => {
  cleanup()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

// jsdom lays nothing out, so no size ever changes: an observer that is never called.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
}
