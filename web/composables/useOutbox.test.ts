import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'

// Browser mode, a page opened without the network over taps kept in an earlier page's life: the
// profile that names their user cannot be read at start.
const kept = {
  id: 'e1',
  key: '0b7d2c52-6c1e-4b8e-9a59-2f0c1a4c7e11',
  user: 'user:night',
  write: { kind: 'medication', at: '2026-12-18T15:04:00.000Z' },
  tappedAt: Date.parse('2026-12-18T15:04:00.000Z'),
  offset: 0,
}

// The network comes back after `downFor` requests have failed.
function network(downFor: number) {
  const calls: string[] = []
  const fetchFn = vi.fn(async (url: string, init?: RequestInit) => {
    calls.push(`${init?.method ?? 'GET'} ${url}`)
    if (calls.length <= downFor) throw new TypeError('Failed to fetch')
    if (url === '/api/me') return new Response(JSON.stringify({ display_name: 'moon', username: 'night' }), { status: 200 })
    return new Response(JSON.stringify({ id: 7 }), { status: 201 })
  })
  vi.stubGlobal('fetch', fetchFn)
  return { calls }
}

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('lunaro-user', 'user:night')
  localStorage.setItem('lunaro-outbox', JSON.stringify([kept]))
  vi.resetModules()
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('kept writes of an earlier page, opened offline', () => {
  // One case per file: startOutbox's listeners stay on the window for the file's life. The
  // first request after the browser reports online still fails, as it may on a waking network.
  it('are sent once the browser reports online, the profile asked for again until it answers', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const net = network(2)
    const { startOutbox } = await import('./useOutbox')
    const { outbox } = await import('../api/mutations')
    startOutbox()
    await flushPromises()
    expect(net.calls).toEqual(['GET /api/me'])

    window.dispatchEvent(new Event('online'))
    await flushPromises()
    expect(net.calls).toEqual(['GET /api/me', 'GET /api/me'])
    expect(outbox.entries.value).toHaveLength(1)

    await vi.advanceTimersByTimeAsync(2000)
    await flushPromises()
    expect(outbox.entries.value).toHaveLength(0)
    expect(net.calls.slice(2)).toEqual(['GET /api/me', 'POST /api/sleep'])
    const { useMe } = await import('./useMe')
    expect(useMe().displayName.value).toBe('moon')
  })
})
