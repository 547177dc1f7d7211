// Identity-provider operations for the device authorization grant (RFC 8628) and the refresh
// grant, all carried by the host's HTTP bridge.
import { bridgeFetch, invoke } from '../api/bridge'
import { oidcClientId, oidcIssuer } from '../config'

export const SCOPE = 'openid profile email offline_access'
const DEVICE_GRANT = 'urn:ietf:params:oauth:grant-type:device_code'

export interface OidcDiscovery {
  device_authorization_endpoint: string
  token_endpoint: string
  [field: string]: unknown
}

export interface DeviceAuthorization {
  device_code: string
  user_code: string
  verification_uri: string
  verification_uri_complete?: string
  interval?: number
  expires_in?: number
}

export interface TokenAnswer {
  id_token?: string
  access_token?: string
  refresh_token?: string
  error?: string
}

export interface Tokens {
  idToken: string
  refreshToken: string
}

function postForm(url: string, fields: [string, string][]) {
  return bridgeFetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    // An HTML form encoding: spaces become '+'.
    body: new URLSearchParams(fields).toString(),
  })
}

/** The service keeps the ID token; the access token stands in when the provider issues none. */
function bearerOf(answer: TokenAnswer): string {
  return answer.id_token || answer.access_token || ''
}

export async function discoverOidc(): Promise<OidcDiscovery> {
  const url = `${oidcIssuer.replace(/\/$/, '')}/.well-known/openid-configuration`
  const res = await bridgeFetch(url, { method: 'GET' })
  if (!res.ok) throw new Error(`OIDC discovery failed: ${res.status}`)
  return res.json<OidcDiscovery>()
}

export async function requestDeviceCode(): Promise<DeviceAuthorization & { discovery: OidcDiscovery }> {
  const discovery = await discoverOidc()
  const res = await postForm(discovery.device_authorization_endpoint, [
    ['client_id', oidcClientId],
    ['scope', SCOPE],
  ])
  if (!res.ok) throw new Error(`device code request failed: ${res.status}`)
  return { ...(await res.json<DeviceAuthorization>()), discovery }
}

/**
 * One poll of the token endpoint. Answers the tokens once approved, undefined while the user
 * has not decided yet (`authorization_pending`, `slow_down`), and rejects on any other error.
 */
export async function pollDeviceToken(tokenEndpoint: string, deviceCode: string): Promise<Tokens | undefined> {
  const res = await postForm(tokenEndpoint, [
    ['grant_type', DEVICE_GRANT],
    ['client_id', oidcClientId],
    ['device_code', deviceCode],
  ])
  // Pending states come with an error status, so the body is read whatever the status.
  const answer = await res.json<TokenAnswer>()
  if (answer.error === 'authorization_pending' || answer.error === 'slow_down') return undefined
  if (answer.error) throw new Error(`token error: ${answer.error}`)
  return { idToken: bearerOf(answer), refreshToken: answer.refresh_token || '' }
}

/** Exchanges a refresh token; keeps the given one when the provider does not rotate it. */
export async function refreshTokenGrant(refreshToken: string): Promise<Tokens> {
  const discovery = await discoverOidc()
  const res = await postForm(discovery.token_endpoint, [
    ['grant_type', 'refresh_token'],
    ['client_id', oidcClientId],
    ['refresh_token', refreshToken],
  ])
  if (!res.ok) throw new Error(`token refresh failed: ${res.status}`)
  const answer = await res.json<TokenAnswer>()
  if (answer.error) throw new Error(`token refresh error: ${answer.error}`)
  return { idToken: bearerOf(answer), refreshToken: answer.refresh_token || refreshToken }
}

/** Opens a URL in the desktop's default browser. */
export async function openInBrowser(url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url })
}
