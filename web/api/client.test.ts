import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError, createBrowserClient, createShellClient, tryRefreshToken } from './client'
import { clearTokens, getRefreshToken, getToken, setRefreshToken, setToken } from './tokens'
import { installFakeBridge, json, removeFakeBridge, throwingStorage, type FakeAnswer, type FakeRequest } from '../test/fake-bridge'

const API = 'https://api.test/api'
const DISCOVERY = 'https://id.test/application/o/lunaro-cli/.well-known/openid-configuration'
const TOKEN_ENDPOINT = 'https://id.test/application/o/token/'

/**
 * A service that accepts one bearer token, and a provider whose token endpoint answers
 * `refreshAnswer` (rotating the token to `fresh`).
 */
function world(opts: { valid?: string; api?: (req: FakeRequest) => FakeAnswer; refresh?: () => FakeAnswer } = {}) {
  let valid = opts.valid ?? 'fresh'
  const fake = installFakeBridge(async (req) => {
    if (req.url === DISCOVERY) return json(200, { token_endpoint: TOKEN_ENDPOINT, device_authorization_endpoint: 'x' })
    if (req.url === TOKEN_ENDPOINT) return opts.refresh ? opts.refresh() : json(200, { id_token: 'fresh', refresh_token: 'r2' })
    if (req.headers.authorization !== `Bearer ${valid}`) return { status: 401 }
    return opts.api ? opts.api(req) : json(200, { ok: true })
  })
  const apiCalls = () => fake.requests.filter((r) => r.url.startsWith(API))
  const refreshes = () => fake.requests.filter((r) => r.url === TOKEN_ENDPOINT).length
  return { fake, apiCalls, refreshes, setValid: (t: string) => (valid = t) }
}

// A 401 that reaches the caller ends the session; the transport calls this once per such answer.
const ended = vi.fn()
const client = createShellClient(API, undefined, undefined, ended)

beforeEach(() => {
  localStorage.clear()
  ended.mockReset()
})
afterEach(() => {
  removeFakeBridge()
  vi.unstubAllGlobals()
})

describe('shellClient', () => {
  it.each([
    ['an empty 200', { status: 200, body: '' }, undefined],
    ['a 204', { status: 204 }, undefined],
    ['a JSON 201', json(201, { id: 7 }), { id: 7 }],
  ])('answers %s with its data', async (_name, answer, data) => {
    setToken('fresh')
    world({ api: () => answer })
    await expect(client.post('/sleep', {})).resolves.toEqual({ data })
  })

  it('rejects a success body that is not JSON with the parser error', async () => {
    setToken('fresh')
    world({ api: () => ({ status: 200, body: '<html>' }) })
    await expect(client.get('/sleep')).rejects.toBeInstanceOf(SyntaxError)
  })

  it('sends the bearer token and JSON body, and leaves undefined fields out', async () => {
    setToken('fresh')
    const { apiCalls } = world()
    await client.post('/sleep/3/wakes', { woke_at: '2025-03-08T15:05:00.000Z', notes: undefined })
    expect(apiCalls()).toEqual([
      {
        method: 'POST',
        url: `${API}/sleep/3/wakes`,
        headers: { authorization: 'Bearer fresh', 'content-type': 'application/json' },
        body: '{"woke_at":"2025-03-08T15:05:00.000Z"}',
      },
    ])
  })

  it.each([
    ['patch without a body', () => client.patch('/sleep/3/sleep'), 'PATCH'],
    ['get', () => client.get('/sleep'), 'GET'],
    ['delete', () => client.delete('/sleep/3'), 'DELETE'],
  ])('%s sends neither a body nor Content-Type', async (_name, call, method) => {
    setToken('fresh')
    const { apiCalls } = world()
    await call()
    expect(apiCalls()[0]).toMatchObject({ method, body: null, headers: { authorization: 'Bearer fresh' } })
    expect(apiCalls()[0].headers).not.toHaveProperty('content-type')
  })

  it('sends no Authorization header without a token', async () => {
    const { apiCalls } = world({ api: () => json(200, []) })
    await expect(client.get('/sleep')).rejects.toMatchObject({ response: { status: 401 } })
    expect(apiCalls()[0].headers).toEqual({})
  })

  it('refreshes once on a 401 and retries once with the new token', async () => {
    setToken('stale')
    setRefreshToken('r1')
    const { apiCalls, refreshes, fake } = world()
    await expect(client.get('/sleep')).resolves.toEqual({ data: { ok: true } })
    expect(apiCalls().map((r) => r.headers.authorization)).toEqual(['Bearer stale', 'Bearer fresh'])
    expect(refreshes()).toBe(1)
    expect(fake.requests.find((r) => r.url === TOKEN_ENDPOINT)!.body).toBe(
      'grant_type=refresh_token&client_id=TestClient0000000000000000000000000000000&refresh_token=r1',
    )
    expect([getToken(), getRefreshToken()]).toEqual(['fresh', 'r2'])
    expect(ended).not.toHaveBeenCalled()
  })

  it('rejects a retry answered 401 again, without a second refresh', async () => {
    setToken('stale')
    setRefreshToken('r1')
    const { apiCalls, refreshes } = world({ valid: 'never' })
    const err = await client.get('/sleep').catch((e) => e)
    expect(err).toBeInstanceOf(ApiError)
    expect(err).toMatchObject({ name: 'ApiError', message: 'HTTP 401', response: { status: 401 } })
    expect(apiCalls()).toHaveLength(2)
    expect(refreshes()).toBe(1)
    expect(ended).toHaveBeenCalledTimes(1)
  })

  it('shares one refresh between concurrent 401s, each retrying on its own', async () => {
    setToken('stale')
    setRefreshToken('r1')
    const { apiCalls, refreshes } = world()
    const answers = await Promise.all([client.get('/sleep'), client.get('/me'), client.patch('/sleep/1/wake')])
    expect(answers).toHaveLength(3)
    expect(refreshes()).toBe(1)
    expect(apiCalls().filter((r) => r.headers.authorization === 'Bearer fresh')).toHaveLength(3)
  })

  it('starts a fresh refresh for a 401 after the previous attempt ended', async () => {
    setToken('stale')
    setRefreshToken('r1')
    const w = world()
    await client.get('/sleep')
    w.setValid('newer')
    await client.get('/sleep').catch(() => {})
    expect(w.refreshes()).toBe(2)
  })

  it('never refreshes on a 403', async () => {
    setToken('fresh')
    setRefreshToken('r1')
    const { refreshes, apiCalls } = world({ api: () => ({ status: 403 }) })
    await expect(client.get('/sleep')).rejects.toMatchObject({ response: { status: 403 } })
    expect(refreshes()).toBe(0)
    expect(apiCalls()).toHaveLength(1)
    expect(ended).not.toHaveBeenCalled()
  })

  it('rejects a 401 at once without a refresh token, and uses one stored later', async () => {
    setToken('stale')
    const w = world()
    await expect(client.get('/sleep')).rejects.toMatchObject({ response: { status: 401 } })
    expect(w.fake.requests.filter((r) => !r.url.startsWith(API))).toEqual([])
    expect([getToken(), getRefreshToken()]).toEqual(['stale', ''])
    expect(ended).toHaveBeenCalledTimes(1)

    setRefreshToken('r-later')
    await expect(client.get('/sleep')).resolves.toEqual({ data: { ok: true } })
  })
})

describe('tryRefreshToken', () => {
  it('keeps the stored refresh token when the provider sends none', async () => {
    setRefreshToken('r1')
    world({ refresh: () => json(200, { id_token: 'fresh' }) })
    await expect(tryRefreshToken()).resolves.toBe(true)
    expect([getToken(), getRefreshToken()]).toEqual(['fresh', 'r1'])
  })

  it('stores the access token when no ID token is issued', async () => {
    setRefreshToken('r1')
    world({ refresh: () => json(200, { access_token: 'acc' }) })
    await expect(tryRefreshToken()).resolves.toBe(true)
    expect(getToken()).toBe('acc')
  })

  it('answers false and changes nothing when the answer holds no token', async () => {
    setToken('old')
    setRefreshToken('r1')
    world({ refresh: () => json(200, { token_type: 'Bearer' }) })
    await expect(tryRefreshToken()).resolves.toBe(false)
    expect([getToken(), getRefreshToken()]).toEqual(['old', 'r1'])
  })

  it.each<[string, () => FakeAnswer]>([
    ['a refused grant', () => json(400, { error: 'invalid_grant' })],
    ['an error answer with status 200', () => json(200, { error: 'invalid_grant' })],
    ['a body that is not JSON', () => ({ status: 200, body: 'oops' })],
    [
      'an unreachable provider',
      () => {
        throw 'error sending request'
      },
    ],
  ])('clears both tokens after %s', async (_name, refresh) => {
    setToken('old')
    setRefreshToken('r1')
    world({ refresh })
    await expect(tryRefreshToken()).resolves.toBe(false)
    expect(localStorage.getItem('lunaro-token')).toBeNull()
    expect(localStorage.getItem('lunaro-refresh-token')).toBeNull()
  })
})

describe('token storage', () => {
  it('keeps an empty bearer token but never an empty refresh token', () => {
    setToken('')
    setRefreshToken('r1')
    setRefreshToken('')
    expect([localStorage.getItem('lunaro-token'), getRefreshToken()]).toEqual(['', 'r1'])
    clearTokens()
    expect([localStorage.getItem('lunaro-token'), localStorage.getItem('lunaro-refresh-token')]).toEqual([null, null])
  })

  it('treats throwing storage as empty: no exception, no Authorization', async () => {
    vi.stubGlobal('localStorage', throwingStorage())
    expect(() => {
      setToken('t')
      setRefreshToken('r')
      clearTokens()
    }).not.toThrow()
    expect([getToken(), getRefreshToken()]).toEqual(['', ''])
    const { apiCalls } = world()
    await client.get('/sleep').catch(() => {})
    expect(apiCalls()[0].headers).toEqual({})
    await expect(tryRefreshToken()).resolves.toBe(false)
  })
})

describe('browserClient', () => {
  function recorder(status = 200, body = '') {
    const calls: { url: string; init: RequestInit }[] = []
    const fetchFn = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
      calls.push({ url: String(url), init: init! })
      return new Response(body === '' ? null : body, { status })
    }) as unknown as typeof fetch
    return { calls, client: createBrowserClient('/api', fetchFn, ended) }
  }

  afterEach(() => {
    document.cookie = 'XSRF-TOKEN=; expires=Thu, 01 Jan 1970 00:00:00 GMT'
  })

  it('never sends Authorization, even with a token stored', async () => {
    setToken('secret')
    const { calls, client: browser } = recorder(200, '[]')
    await browser.get('/sleep')
    await browser.post('/sleep', { medication_at: 'x' })
    for (const c of calls) expect(Object.keys(c.init.headers as object).map((k) => k.toLowerCase())).not.toContain('authorization')
  })

  it('sends cookies, Accept, JSON bodies and the XSRF cookie as a header', async () => {
    document.cookie = 'XSRF-TOKEN=a%2Fb'
    const { calls, client: browser } = recorder(200, '{"id":1}')
    await expect(browser.patch('/sleep/1', { notes: 'n', x: undefined })).resolves.toEqual({ data: { id: 1 } })
    expect(calls[0].url).toBe('/api/sleep/1')
    expect(calls[0].init).toMatchObject({
      method: 'PATCH',
      credentials: 'include',
      body: '{"notes":"n"}',
      headers: {
        Accept: 'application/json, text/plain, */*',
        'Content-Type': 'application/json',
        'X-XSRF-TOKEN': 'a/b',
      },
    })
  })

  it('sends no body and no Content-Type for patch without a body', async () => {
    const { calls, client: browser } = recorder(204)
    await expect(browser.patch('/sleep/1/sleep')).resolves.toEqual({ data: undefined })
    expect(calls[0].init.body).toBeUndefined()
    expect(calls[0].init.headers).not.toHaveProperty('Content-Type')
  })

  it.each([
    [401, 1],
    [403, 0],
    [500, 0],
  ])('rejects status %i with the status in response, ending the session only on a 401', async (status, ends) => {
    const { client: browser } = recorder(status, '{"error":"x"}')
    await expect(browser.get('/sleep')).rejects.toMatchObject({ response: { status } })
    expect(ended).toHaveBeenCalledTimes(ends)
  })
})
