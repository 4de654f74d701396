import { describe, expect, it } from 'vitest'
import type { EngineDescriptor } from '../../types'
import { engineAction, engineStatus, shortVersion } from './status'

type Facts = Pick<EngineDescriptor, 'installed' | 'auth' | 'installCommand' | 'loginCommand'>
const facts = (over: Partial<Facts>): Facts => ({ installed: true, auth: null, installCommand: 'i', loginCommand: 'l', ...over })

describe('engine status', () => {
  it.each<[string, Partial<Facts>, string, string]>([
    ['not installed', { installed: false, auth: { loggedIn: true, account: 'a@b' } }, 'Not installed', 'off'],
    ['installed without sign-in facts', { auth: null }, 'Ready', 'ok'],
    ['signed in with an account', { auth: { loggedIn: true, method: 'oauth', account: 'me@x.io' } }, 'Signed in as me@x.io', 'ok'],
    ['signed in with only a method', { auth: { loggedIn: true, method: 'API key' } }, 'Signed in with API key', 'ok'],
    ['signed in with neither', { auth: { loggedIn: true } }, 'Signed in', 'ok'],
    ['signed out', { auth: { loggedIn: false, account: 'old@x.io' } }, 'Not signed in', 'warn'],
  ])('%s reads %s', (_, over, label, tone) => {
    expect(engineStatus(facts(over))).toEqual({ label, tone })
  })

  it.each<[string, Partial<Facts>, string | null, string | null]>([
    ['missing with an installer', { installed: false }, 'install', 'Install'],
    ['missing without an installer', { installed: false, installCommand: null }, null, null],
    ['signed out', { auth: { loggedIn: false } }, 'login', 'Log in'],
    ['ready', { auth: null }, 'login', 'Switch account'],
    ['signed in', { auth: { loggedIn: true } }, 'login', 'Switch account'],
    ['signed out without a log-in command', { auth: { loggedIn: false }, loginCommand: null }, null, null],
    ['ready without a log-in command', { loginCommand: null }, null, null],
  ])('an agent %s offers %s', (_, over, action, label) => {
    const a = engineAction(facts(over))
    expect(a?.action ?? null).toBe(action)
    expect(a?.label ?? null).toBe(label)
  })
})

describe('short version', () => {
  it.each([
    ['claude 2.0.14 (Claude Code)', '2.0.14'],
    ['codex-cli 0.46.0', '0.46.0'],
    ['v1.2', '1.2'],
    ['build 7 then 3.4.5', '3.4.5'],
    ['vtest engine', 'vtest engine'],
    ['42', '42'],
    ['', ''],
  ])('%s gives %s', (text, short) => {
    expect(shortVersion(text)).toBe(short)
  })
})
