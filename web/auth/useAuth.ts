// Sign-in state for the whole page: one device-authorization flow at a time, tokens kept in
// storage. Only the gate reads `token`; requests read storage anew.
import { computed, ref } from 'vue'
import { inShell, setSignOut } from '../api/client'
import { clearTokens, getToken, storeTokens } from '../api/tokens'
import { openInBrowser, pollDeviceToken, requestDeviceCode } from './oidc'

export type AuthStatus = 'idle' | 'starting' | 'pending' | 'success' | 'error'

const DEFAULT_INTERVAL_S = 5
const DEFAULT_LIFETIME_S = 600

const token = ref(getToken())
const status = ref<AuthStatus>('idle')
const userCode = ref('')
const verificationUri = ref('')
const verificationUriComplete = ref('')
const errorMsg = ref('')
const needsLogin = computed(() => inShell && !token.value)
let inProgress = false

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

async function login(): Promise<void> {
  // Set before the first wait, so a double press starts one flow.
  if (inProgress) return
  inProgress = true
  status.value = 'starting'
  errorMsg.value = ''
  userCode.value = ''
  verificationUri.value = ''
  verificationUriComplete.value = ''
  try {
    const device = await requestDeviceCode()
    userCode.value = device.user_code
    verificationUri.value = device.verification_uri
    verificationUriComplete.value = device.verification_uri_complete || device.verification_uri
    status.value = 'pending'
    // The code stays on screen and the user can reopen the page, so a failure here is harmless.
    await openInBrowser(verificationUriComplete.value).catch(() => {})

    const interval = (device.interval || DEFAULT_INTERVAL_S) * 1000
    const deadline = Date.now() + (device.expires_in || DEFAULT_LIFETIME_S) * 1000
    while (Date.now() < deadline) {
      await wait(interval)
      const tokens = await pollDeviceToken(device.discovery.token_endpoint, device.device_code)
      if (tokens) {
        storeTokens(tokens.idToken, tokens.refreshToken)
        token.value = tokens.idToken
        status.value = 'success'
        return
      }
    }
    errorMsg.value = '登录超时，请重试'
    status.value = 'error'
  } catch {
    errorMsg.value = '登录失败，请重试'
    status.value = 'error'
  } finally {
    inProgress = false
  }
}

/** Signs out: callable outside components; the transport calls it on a 401 it cannot cure. */
export function logout(): void {
  clearTokens()
  token.value = ''
  status.value = 'idle'
}
setSignOut(logout)

export function useAuth() {
  return {
    token,
    status,
    userCode,
    verificationUri,
    verificationUriComplete,
    errorMsg,
    needsLogin,
    inShell,
    login,
    logout,
  }
}
