// Token storage in the page's localStorage. Storage that throws (disabled, full, sandboxed)
// behaves as empty storage: every exception is swallowed here.

const TOKEN = 'lunaro-token'
const REFRESH = 'lunaro-refresh-token'

function read(key: string): string {
  try {
    return localStorage.getItem(key) ?? ''
  } catch {
    return ''
  }
}

function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value)
  } catch {
    // swallowed: see above
  }
}

export function getToken(): string {
  return read(TOKEN)
}

/** Stores the bearer token as given, an empty text included. */
export function setToken(token: string): void {
  write(TOKEN, token)
}

export function getRefreshToken(): string {
  return read(REFRESH)
}

/** Stores a non-empty refresh token; an empty one leaves the stored key as it was. */
export function setRefreshToken(token: string): void {
  if (token) write(REFRESH, token)
}

/**
 * The one writer of a sign-in's or a refresh's answer: the bearer token as given, the refresh
 * token only when one came (an empty one keeps the stored key).
 */
export function storeTokens(idToken: string, refreshToken: string): void {
  setToken(idToken)
  setRefreshToken(refreshToken)
}

export function clearTokens(): void {
  try {
    localStorage.removeItem(TOKEN)
    localStorage.removeItem(REFRESH)
  } catch {
    // swallowed: see above
  }
}

/** The `sub` of a JWT, or empty for a token that is not one. */
export function tokenSubject(token: string): string {
  try {
    const part = token.split('.')[1]
    if (!part) return ''
    const json = atob(part.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(part.length / 4) * 4, '='))
    const sub = JSON.parse(json)?.sub
    return typeof sub === 'string' || typeof sub === 'number' ? `sub:${sub}` : ''
  } catch {
    return ''
  }
}
