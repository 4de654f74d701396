import { vi, type Mock } from 'vitest'
import { api, type Api } from '../api'

export type FakeApi = { [K in keyof Api]: Mock<Api[K]> }

// Replaces every method of the page's API client with a mock that rejects "{name} not faked"
// until a test gives it an answer; `vi.restoreAllMocks()` brings the real client back.
export function fakeApi(): FakeApi {
  const methods = api as unknown as Record<string, () => unknown>
  for (const name of Object.keys(methods)) {
    vi.spyOn(methods, name).mockImplementation(() => Promise.reject(new Error(`${name} not faked`)))
  }
  return api as unknown as FakeApi
}

// Answers after the current turn of the event loop, as a request does.
export const settle = () => new Promise((r) => setTimeout(r, 0))
