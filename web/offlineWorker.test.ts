// @vitest-environment node
// The offline worker run against a stand-in Cache Storage and network: what it keeps, what it
// drops, and which requests it never answers from the cache.
import { readFileSync } from 'node:fs'
import { describe, expect, it, vi } from 'vitest'

const source = readFileSync(new URL('./offlineWorker.js', import.meta.url), 'utf8')
const ORIGIN = 'https://lunaro.test'
const FILES = ['/assets/index-a1.js', '/favicon.ico', '/index.html']

type Network = (url: string) => Promise<Response>

function startWorker(network: Network, build = 'b2', existing: string[] = []) {
  const stores = new Map<string, Map<string, Response>>(existing.map((name) => [name, new Map()]))
  const fetched: { url: string; cache?: string }[] = []
  const fetchFn = (request: { url: string; cache?: string }) => {
    fetched.push({ url: request.url, cache: request.cache })
    return network(request.url)
  }
  const caches = {
    open: async (name: string) => {
      const store = stores.get(name) ?? new Map()
      stores.set(name, store)
      return {
        addAll: async (requests: { url: string }[]) => {
          for (const r of requests) {
            const answer = await fetchFn(r)
            if (!answer.ok) throw new TypeError('bad answer')
            store.set(new URL(r.url).pathname, answer)
          }
        },
      }
    },
    keys: async () => [...stores.keys()],
    delete: async (name: string) => stores.delete(name),
    match: async (path: string, { cacheName }: { cacheName: string }) => stores.get(cacheName)?.get(path)?.clone(),
  }
  class WorkerRequest {
    url: string
    cache?: string
    constructor(path: string, init?: { cache?: string }) {
      this.url = new URL(path, ORIGIN).href
      this.cache = init?.cache
    }
  }
  const listeners: Record<string, (event: any) => void> = {}
  const self = {
    location: new URL('/sw.js', ORIGIN),
    clients: { claim: vi.fn(async () => {}) },
    addEventListener: (type: string, fn: (event: any) => void) => (listeners[type] = fn),
  }
  new Function('self', 'caches', 'fetch', 'Request', 'BUILD', 'FILES', source)(self, caches, fetchFn, WorkerRequest, build, FILES)

  async function lifecycle(type: 'install' | 'activate') {
    let done: Promise<unknown> = Promise.resolve()
    listeners[type]({ waitUntil: (p: Promise<unknown>) => (done = p) })
    await done
  }
  /** The worker's answer, or 'passed' when it leaves the request to the browser. */
  async function request(path: string, init: { method?: string; mode?: string } = {}) {
    let answer: Promise<Response> | undefined
    const url = path.startsWith('https://') ? path : ORIGIN + path
    listeners.fetch({ request: { url, method: init.method ?? 'GET', mode: init.mode ?? 'cors' }, respondWith: (p: Promise<Response>) => (answer = p) })
    return answer ? await answer : 'passed'
  }
  return { stores, fetched, self, lifecycle, request }
}

const serving: Network = async (url) => new Response(`body of ${new URL(url).pathname}`)
const offline: Network = async () => {
  throw new TypeError('Failed to fetch')
}

describe('offline worker', () => {
  it('keeps every file of its build, fresh from the service, in a cache named after the build', async () => {
    const w = startWorker(serving)
    await w.lifecycle('install')
    expect([...w.stores.keys()]).toEqual(['lunaro-b2'])
    expect([...w.stores.get('lunaro-b2')!.keys()]).toEqual(FILES)
    expect(w.fetched.every((f) => f.cache === 'reload')).toBe(true)
  })

  it('does not install when a file of the build is missing', async () => {
    const w = startWorker(async (url) => (url.endsWith('.js') ? new Response('', { status: 404 }) : serving(url)))
    await expect(w.lifecycle('install')).rejects.toThrow()
  })

  it('drops the caches of other builds on taking over, and only those', async () => {
    const w = startWorker(serving, 'b2', ['lunaro-b1', 'someone-else'])
    await w.lifecycle('install')
    await w.lifecycle('activate')
    expect([...w.stores.keys()].sort()).toEqual(['lunaro-b2', 'someone-else'])
    expect(w.self.clients.claim).toHaveBeenCalled()
  })

  it.each([
    ['an API read', '/api/sleep', {}],
    ['an API navigation', '/api/sleep', { mode: 'navigate' }],
    ['the sign-in page', '/auth/login', { mode: 'navigate' }],
    ['a write', '/assets/index-a1.js', { method: 'POST' }],
    ['a file of no build', '/assets/other-z9.js', {}],
    ['another origin', 'https://fonts.test/css2', {}],
  ])('leaves %s to the network', async (_, path, init) => {
    const w = startWorker(offline)
    w.stores.set('lunaro-b2', new Map([[new URL(path, ORIGIN).pathname, new Response('kept')]]))
    expect(await w.request(path, init)).toBe('passed')
  })

  it('answers the build files from the cache, without the network', async () => {
    const w = startWorker(serving)
    await w.lifecycle('install')
    w.fetched.length = 0
    expect(await (await w.request('/assets/index-a1.js') as Response).text()).toBe('body of /assets/index-a1.js')
    expect(w.fetched).toEqual([])
  })

  it('answers a navigation from the service, and with the kept entry document only when the network fails', async () => {
    let network = serving
    const w = startWorker((url) => network(url))
    await w.lifecycle('install')
    network = async () => new Response('busy', { status: 503 })
    const online = (await w.request('/sleep/12', { mode: 'navigate' })) as Response
    expect([online.status, await online.text()]).toEqual([503, 'busy'])
    network = offline
    const cut = (await w.request('/sleep/12', { mode: 'navigate' })) as Response
    expect(await cut.text()).toBe('body of /index.html')
  })
})
