import { describe, expect, it } from 'vitest'
import { isLocalAddress, isWebAddress, normaliseAddress } from './address'

describe('address entry', () => {
  it.each<[string, string | null]>([
    ['localhost:5173', 'http://localhost:5173'],
    ['  localhost:3000/a  ', 'http://localhost:3000/a'],
    ['127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['192.168.1.20:8080', 'http://192.168.1.20:8080'],
    ['10.0.0.5', 'http://10.0.0.5'],
    ['example.com', 'https://example.com'],
    ['example.com/path?q=1', 'https://example.com/path?q=1'],
    ['Localhost:3000', 'https://Localhost:3000'],
    ['3000', 'https://3000'],
    ['HTTP://localhost:1', 'HTTP://localhost:1'],
    ['file:///etc/hosts', 'file:///etc/hosts'],
    ['javascript:alert(1)', 'https://javascript:alert(1)'],
    ['', null],
    ['   ', null],
  ])('%j becomes %j', (text, address) => {
    expect(normaliseAddress(text)).toBe(address)
  })

  it.each<[string, boolean]>([
    ['http://localhost:3000', true],
    ['HTTPS://example.com', true],
    ['file:///etc/hosts', false],
    ['vantrel://localhost/index.html', false],
    ['ftp://example.com/a', false],
    ['https://exa mple.com', false],
    ['https://javascript:alert(1)', false],
  ])('%s may be shown: %s', (address, ok) => {
    expect(isWebAddress(address)).toBe(ok)
  })

  it.each<[string, boolean]>([
    ['http://localhost:3000', true],
    ['HTTPS://LOCALHOST', true],
    ['http://127.0.0.1:8080/x', true],
    ['http://127.5.5.5', true],
    ['http://0.0.0.0:3000', true],
    ['http://[::1]:3000', true],
    ['http://192.168.1.20:8080', false],
    ['http://10.0.0.5', false],
    ['http://172.16.0.1', false],
    ['https://example.com', false],
    ['https://my.localhost.dev', false],
    ['ftp://localhost', false],
    ['localhost:3000', false],
  ])('%s is local: %s', (address, local) => {
    expect(isLocalAddress(address)).toBe(local)
  })
})
