// The one transport to the records service: the host's HTTP bridge with a bearer token inside
// the host, the page's own fetch with the service's cookies in a browser.
import { bridge, bridgeFetch, type BridgeRequestInit, type BridgeResponse } from './bridge'
import { clearTokens, getRefreshToken, getToken, storeTokens } from './tokens'
import { refreshTokenGrant } from '../auth/oidc'
import { apiOrigin } from '../config'
import { noteServerDate } from './clock'

/** True inside the host: fixed when the modules load. */
export const inShell: boolean = typeof window !== 'undefined' && bridge() !== undefined
export const apiBase: string = inShell ? `${apiOrigin}/api` : '/api'

export interface ApiResult<T = any> {
  data: T
}

/** Beside the contract's arguments of a write: the key by which the service recognises a repeat. */
export interface WriteOptions {
  idempotencyKey?: string
}

export interface ApiClient {
  get<T = any>(path: string): Promise<ApiResult<T>>
  post<T = any>(path: string, body: unknown, options?: WriteOptions): Promise<ApiResult<T>>
  patch<T = any>(path: string, body?: unknown, options?: WriteOptions): Promise<ApiResult<T>>
  put<T = any>(path: string, body: unknown, options?: WriteOptions): Promise<ApiResult<T>>
  delete<T = any>(path: string, options?: WriteOptions): Promise<ApiResult<T>>
  /** A GET whose answer is kept as text (an export file), never parsed. */
  getText(path: string): Promise<ApiResult<string>>
}

/** A service answer outside 200 to 299, from either client; the browser's keeps the body in `data`. */
export class ApiError extends Error {
  readonly response: { status: number; data?: unknown }
  constructor(status: number, data?: unknown) {
    super(`HTTP ${status}`)
    this.name = 'ApiError'
    this.response = { status, data }
  }
}

/** True for the answer of a session that has ended: a 401 that no refresh could cure. */
export function isUnauthorized(e: unknown): boolean {
  return e instanceof ApiError && e.response.status === 401
}

// A 401 that reaches the caller ends the session the same way for every screen: inside the
// host the sign-in state signs out (it hands its sign-out in here when it loads; until then the
// tokens are cleared), in a browser the whole page goes to the service's login page.
let signOut: () => void = clearTokens

export function setSignOut(handler: () => void): void {
  signOut = handler
}

const signOutInHost = () => signOut()
const goToLogin = () => window.location.assign('/auth/login')

function parseBody(text: string): unknown {
  return text === '' ? undefined : JSON.parse(text)
}

let refreshing: Promise<boolean> | null = null

/**
 * Refreshes the bearer token once for every caller that arrives while an attempt runs.
 * A failed grant clears both tokens; a missing refresh token changes nothing.
 */
export function tryRefreshToken(): Promise<boolean> {
  refreshing ??= attemptRefresh().finally(() => {
    refreshing = null
  })
  return refreshing
}

async function attemptRefresh(): Promise<boolean> {
  const refreshToken = getRefreshToken()
  if (!refreshToken) return false
  try {
    const answer = await refreshTokenGrant(refreshToken)
    if (!answer.idToken) return false
    storeTokens(answer.idToken, answer.refreshToken)
    return true
  } catch {
    clearTokens()
    return false
  }
}

type Send = (url: string, init: BridgeRequestInit) => Promise<BridgeResponse>

/** The in-host client; `send`, `refresh` and `ended` (a 401 after the refresh) are replaceable for tests. */
export function createShellClient(
  base = `${apiOrigin}/api`,
  send: Send = bridgeFetch,
  refresh: () => Promise<boolean> = tryRefreshToken,
  ended: () => void = signOutInHost,
): ApiClient {
  async function apiRequest(
    method: string,
    path: string,
    body: unknown,
    retried: boolean,
    asText = false,
    options: WriteOptions = {},
  ): Promise<ApiResult> {
    const headers: Record<string, string> = {}
    const token = getToken()
    if (token) headers.Authorization = `Bearer ${token}`
    if (body !== undefined) headers['Content-Type'] = 'application/json'
    if (options.idempotencyKey) headers['Idempotency-Key'] = options.idempotencyKey
    const sentAt = Date.now()
    const res = await send(base + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    noteServerDate(res.headers.get('date'), sentAt, Date.now())
    if (!res.ok) {
      // Drain the unread body so the host can release it; its content is never used.
      res.text().catch(() => {})
      if (res.status === 401) {
        if (!retried && (await refresh())) return apiRequest(method, path, body, true, asText, options)
        ended()
      }
      throw new ApiError(res.status)
    }
    const text = await res.text()
    return { data: asText ? text : parseBody(text) }
  }
  return {
    get: (path) => apiRequest('GET', path, undefined, false),
    post: (path, body, options) => apiRequest('POST', path, body, false, false, options),
    patch: (path, body, options) => apiRequest('PATCH', path, body, false, false, options),
    put: (path, body, options) => apiRequest('PUT', path, body, false, false, options),
    delete: (path, options) => apiRequest('DELETE', path, undefined, false, false, options),
    getText: (path) => apiRequest('GET', path, undefined, false, true),
  }
}

/** A cookie of the page's origin that script may read. */
export function cookie(name: string): string | undefined {
  if (typeof document === 'undefined') return undefined
  for (const part of document.cookie.split(';')) {
    const eq = part.indexOf('=')
    if (eq > 0 && part.slice(0, eq).trim() === name) return decodeURIComponent(part.slice(eq + 1).trim())
  }
  return undefined
}

function sameOrigin(url: string): boolean {
  if (typeof location === 'undefined') return false
  try {
    return new URL(url, location.href).origin === location.origin
  } catch {
    return false
  }
}

/** The browser client: the service's session cookies authenticate; no token, no refresh. */
export function createBrowserClient(
  base = '/api',
  fetchFn: typeof fetch = (...a) => fetch(...a),
  ended: () => void = goToLogin,
): ApiClient {
  async function request(
    method: string,
    path: string,
    body: unknown,
    asText = false,
    options: WriteOptions = {},
  ): Promise<ApiResult> {
    const url = base + path
    const headers: Record<string, string> = { Accept: 'application/json, text/plain, */*' }
    if (options.idempotencyKey) headers['Idempotency-Key'] = options.idempotencyKey
    let payload: string | undefined
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json'
      payload = JSON.stringify(body)
    }
    const xsrf = sameOrigin(url) ? cookie('XSRF-TOKEN') : undefined
    if (xsrf) headers['X-XSRF-TOKEN'] = xsrf
    const sentAt = Date.now()
    const res = await fetchFn(url, { method, headers, body: payload, credentials: 'include' })
    noteServerDate(res.headers.get('date'), sentAt, Date.now())
    const text = await res.text()
    let data: unknown = asText ? text : undefined
    if (text !== '' && !asText) {
      try {
        data = JSON.parse(text)
      } catch {
        data = text
      }
    }
    if (!res.ok) {
      if (res.status === 401) ended()
      throw new ApiError(res.status, data)
    }
    return { data }
  }
  return {
    get: (path) => request('GET', path, undefined),
    post: (path, body, options) => request('POST', path, body, false, options),
    patch: (path, body, options) => request('PATCH', path, body, false, options),
    put: (path, body, options) => request('PUT', path, body, false, options),
    delete: (path, options) => request('DELETE', path, undefined, false, options),
    getText: (path) => request('GET', path, undefined, true),
  }
}

export const shellClient: ApiClient = createShellClient()
export const browserClient: ApiClient = createBrowserClient()
export const apiClient: ApiClient = inShell ? shellClient : browserClient
