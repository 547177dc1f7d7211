import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeBridge, json, removeFakeBridge, type FakeAnswer, type FakeBridge } from '../test/fake-bridge'

const ISSUER_DISCOVERY = 'https://id.test/application/o/lunaro-cli/.well-known/openid-configuration'
const DEVICE = 'https://id.test/application/o/device/'
const TOKEN = 'https://id.test/application/o/token/'
const CLIENT = 'TestClient0000000000000000000000000000000'

interface Provider {
  fake: FakeBridge
  polls: () => number
  deviceRequests: () => number
  opened: string[]
}

/** A provider whose token endpoint answers `tokenAnswers` in turn (the last one repeats). */
function provider(device: Record<string, unknown> | (() => FakeAnswer), tokenAnswers: FakeAnswer[]): Provider {
  let n = 0
  const fake = installFakeBridge((req) => {
    if (req.url === ISSUER_DISCOVERY) return json(200, { device_authorization_endpoint: DEVICE, token_endpoint: TOKEN })
    if (req.url === DEVICE) return typeof device === 'function' ? device() : json(200, device)
    if (req.url === TOKEN) return tokenAnswers[Math.min(n++, tokenAnswers.length - 1)]
    return { status: 404 }
  })
  const opened: string[] = []
  fake.commands['plugin:opener|open_url'] = (args) => {
    opened.push((args as { url: string }).url)
    return null
  }
  return {
    fake,
    opened,
    polls: () => fake.requests.filter((r) => r.url === TOKEN).length,
    deviceRequests: () => fake.requests.filter((r) => r.url === DEVICE).length,
  }
}

const pending = json(400, { error: 'authorization_pending' })
const DEVICE_ANSWER = {
  device_code: 'dev-1',
  user_code: 'ABCD-EFGH',
  verification_uri: 'https://id.test/device',
  verification_uri_complete: 'https://id.test/device?code=ABCD-EFGH',
  interval: 2,
  expires_in: 30,
}

/** A fresh page: modules evaluated anew with the bridge present, so `inShell` is true. */
async function freshAuth() {
  vi.resetModules()
  return (await import('./useAuth')).useAuth()
}

beforeEach(() => {
  localStorage.clear()
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
  removeFakeBridge()
})

describe('provider operations', () => {
  it('posts the exact form bodies, in field order, spaces as +', async () => {
    const p = provider(DEVICE_ANSWER, [json(200, { id_token: 'id', refresh_token: 'r' })])
    const oidc = await import('./oidc')
    const device = await oidc.requestDeviceCode()
    await oidc.pollDeviceToken(device.discovery.token_endpoint, device.device_code)
    await oidc.refreshTokenGrant('old r')
    const forms = p.fake.requests.filter((r) => r.method === 'POST')
    expect(forms.map((r) => [r.url, r.headers['content-type'], r.body])).toEqual([
      [DEVICE, 'application/x-www-form-urlencoded', `client_id=${CLIENT}&scope=openid+profile+email+offline_access`],
      [
        TOKEN,
        'application/x-www-form-urlencoded',
        `grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=${CLIENT}&device_code=dev-1`,
      ],
      [TOKEN, 'application/x-www-form-urlencoded', `grant_type=refresh_token&client_id=${CLIENT}&refresh_token=old+r`],
    ])
    const gets = p.fake.requests.filter((r) => r.method === 'GET')
    expect(gets.map((r) => [r.url, r.headers])).toEqual([
      [ISSUER_DISCOVERY, {}],
      [ISSUER_DISCOVERY, {}],
    ])
  })

  it.each<[string, () => Promise<unknown>, FakeAnswer, string]>([
    ['discovery', async () => (await import('./oidc')).discoverOidc(), { status: 503 }, 'OIDC discovery failed: 503'],
    ['device request', async () => (await import('./oidc')).requestDeviceCode(), { status: 400 }, 'device code request failed: 400'],
    ['poll', async () => (await import('./oidc')).pollDeviceToken(TOKEN, 'd'), json(400, { error: 'access_denied' }), 'token error: access_denied'],
    ['refresh', async () => (await import('./oidc')).refreshTokenGrant('r'), { status: 401 }, 'token refresh failed: 401'],
    ['refresh', async () => (await import('./oidc')).refreshTokenGrant('r'), json(200, { error: 'invalid_grant' }), 'token refresh error: invalid_grant'],
  ])('%s rejects with its message', async (_name, call, answer, message) => {
    installFakeBridge((req) => {
      if (req.url === ISSUER_DISCOVERY && !message.startsWith('OIDC'))
        return json(200, { device_authorization_endpoint: DEVICE, token_endpoint: TOKEN })
      return answer
    })
    await expect(call()).rejects.toThrow(message)
  })
})

describe('useAuth', () => {
  it('needs a login only inside the host and without a token', async () => {
    expect((await freshAuth()).needsLogin.value).toBe(false) // no bridge: a browser
    provider(DEVICE_ANSWER, [pending])
    expect((await freshAuth()).needsLogin.value).toBe(true)
    localStorage.setItem('lunaro-token', 'tok')
    expect((await freshAuth()).needsLogin.value).toBe(false)
  })

  it('polls every interval after opening the complete URL, and signs in', async () => {
    const p = provider(DEVICE_ANSWER, [pending, json(400, { error: 'slow_down' }), pending, json(200, { id_token: 'id1', refresh_token: 'r1' })])
    const auth = await freshAuth()
    const done = auth.login()
    expect(auth.status.value).toBe('starting')
    await vi.advanceTimersByTimeAsync(0)
    expect(auth.status.value).toBe('pending')
    expect([auth.userCode.value, auth.verificationUri.value]).toEqual(['ABCD-EFGH', 'https://id.test/device'])
    expect(p.opened).toEqual(['https://id.test/device?code=ABCD-EFGH'])
    expect(p.polls()).toBe(0)

    // slow_down keeps the same 2 s interval
    const seen: number[] = []
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(1999)
      seen.push(p.polls())
      await vi.advanceTimersByTimeAsync(1)
    }
    expect(seen).toEqual([0, 1, 2, 3])
    await done
    expect(auth.status.value).toBe('success')
    expect(auth.needsLogin.value).toBe(false)
    expect([localStorage.getItem('lunaro-token'), localStorage.getItem('lunaro-refresh-token')]).toEqual(['id1', 'r1'])
  })

  it('defaults to a 5 s interval and a 600 s lifetime, then times out', async () => {
    const p = provider({ ...DEVICE_ANSWER, verification_uri_complete: undefined, interval: 0, expires_in: undefined }, [pending])
    const auth = await freshAuth()
    const done = auth.login()
    await vi.advanceTimersByTimeAsync(4999)
    expect(p.polls()).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(p.polls()).toBe(1)
    await vi.advanceTimersByTimeAsync(594_999)
    expect(auth.status.value).toBe('pending')
    await vi.advanceTimersByTimeAsync(10_000)
    await done
    expect(p.polls()).toBe(120)
    expect([auth.status.value, auth.errorMsg.value]).toEqual(['error', '登录超时，请重试'])
    expect(auth.verificationUriComplete.value).toBe('https://id.test/device')
    expect(p.opened).toEqual(['https://id.test/device'])
  })

  it.each<[string, FakeAnswer]>([
    ['access_denied', json(400, { error: 'access_denied' })],
    ['expired_token', json(400, { error: 'expired_token' })],
    ['a body that is not JSON', { status: 502, body: 'Bad gateway' }],
  ])('fails with the generic text on %s', async (_name, answer) => {
    provider(DEVICE_ANSWER, [pending, answer])
    const auth = await freshAuth()
    const done = auth.login()
    await vi.advanceTimersByTimeAsync(10_000)
    await done
    expect([auth.status.value, auth.errorMsg.value]).toEqual(['error', '登录失败，请重试'])
    expect(auth.needsLogin.value).toBe(true)
  })

  it('fails with the generic text when the device request fails', async () => {
    provider(() => ({ status: 500 }), [pending])
    const auth = await freshAuth()
    await auth.login()
    expect([auth.status.value, auth.errorMsg.value]).toEqual(['error', '登录失败，请重试'])
  })

  it('signs in with the access token when no ID token is issued, keeping the stored refresh token', async () => {
    localStorage.setItem('lunaro-refresh-token', 'kept')
    provider(DEVICE_ANSWER, [json(200, { access_token: 'acc' })])
    const auth = await freshAuth()
    const done = auth.login()
    await vi.advanceTimersByTimeAsync(2000)
    await done
    expect(auth.token.value).toBe('acc')
    expect([localStorage.getItem('lunaro-token'), localStorage.getItem('lunaro-refresh-token')]).toEqual(['acc', 'kept'])
  })

  it('goes on polling when the browser cannot be opened', async () => {
    const p = provider(DEVICE_ANSWER, [json(200, { id_token: 'id' })])
    p.fake.commands['plugin:opener|open_url'] = () => {
      throw 'no browser'
    }
    const auth = await freshAuth()
    const done = auth.login()
    await vi.advanceTimersByTimeAsync(2000)
    await done
    expect(auth.status.value).toBe('success')
  })

  it('starts one flow for a double press, and a fresh device request after an error', async () => {
    const p = provider(DEVICE_ANSWER, [json(400, { error: 'access_denied' })])
    const auth = await freshAuth()
    const first = auth.login()
    const second = auth.login()
    await vi.advanceTimersByTimeAsync(2000)
    await Promise.all([first, second])
    expect(p.deviceRequests()).toBe(1)
    expect(auth.status.value).toBe('error')

    const again = auth.login()
    expect([auth.status.value, auth.errorMsg.value, auth.userCode.value]).toEqual(['starting', '', ''])
    await vi.advanceTimersByTimeAsync(2000)
    await again
    expect(p.deviceRequests()).toBe(2)
  })

  it('logout clears the tokens and returns to idle', async () => {
    localStorage.setItem('lunaro-token', 'tok')
    localStorage.setItem('lunaro-refresh-token', 'r')
    provider(DEVICE_ANSWER, [pending])
    const auth = await freshAuth()
    expect(auth.needsLogin.value).toBe(false)
    auth.logout()
    expect([auth.token.value, auth.status.value, auth.needsLogin.value]).toEqual(['', 'idle', true])
    expect(localStorage.length).toBe(0)
  })
})
