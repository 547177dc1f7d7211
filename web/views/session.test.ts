// Every screen meets an ended session the same way, through the real transport: inside the host
// the tokens go and the sign-in screen takes over; in a browser the page leaves for the login
// page. No screen shows its own failure text for it.
import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Component } from 'vue'
import { installFakeBridge, removeFakeBridge } from '../test/fake-bridge'
import { mountAt, record } from '../test/screens'

const SCREENS: [string, () => Promise<{ default: Component }>, string][] = [
  ['home (mobile)', () => import('./HomeMobile.vue'), '/'],
  ['home (desktop)', () => import('./HomeDesktop.vue'), '/'],
  ['list', () => import('./SleepListView.vue'), '/sleep'],
  ['detail', () => import('./SleepDetailView.vue'), '/sleep/7'],
  ['edit', () => import('./SleepEditView.vue'), '/sleep/7/edit'],
  ['trends', () => import('./SleepTrendsView.vue'), '/sleep/trends'],
]

const FAILURE_TEXTS = ['加载失败', '加载失败，请返回重试']

let assign: ReturnType<typeof vi.fn>

beforeEach(() => {
  // inShell and the transport are fixed when the modules load: each case loads them afresh.
  vi.resetModules()
  localStorage.clear()
  assign = vi.fn()
  vi.stubGlobal('location', { ...window.location, assign })
})
afterEach(() => {
  removeFakeBridge()
  vi.unstubAllGlobals()
})

async function open(screen: () => Promise<{ default: Component }>, path: string) {
  const { wrapper } = await mountAt((await screen()).default, path)
  for (let i = 0; i < 5; i++) await flushPromises()
  return wrapper
}

describe('a 401 on any screen', () => {
  it.each(SCREENS)('inside the host signs out on the %s screen', async (_name, screen, path) => {
    localStorage.setItem('lunaro-token', 'expired')
    localStorage.setItem('lunaro-refresh-token', 'revoked')
    installFakeBridge((req) => (req.url.includes('/application/o/') ? { status: 400 } : { status: 401 }))
    const { useAuth } = await import('../auth/useAuth')
    expect(useAuth().needsLogin.value).toBe(false)

    const wrapper = await open(screen, path)
    expect(useAuth().needsLogin.value).toBe(true)
    expect([localStorage.getItem('lunaro-token'), localStorage.getItem('lunaro-refresh-token')]).toEqual([null, null])
    for (const text of FAILURE_TEXTS) expect(wrapper.text()).not.toContain(text)
    expect(assign).not.toHaveBeenCalled()
  })

  it.each(SCREENS)('in a browser leaves for the login page from the %s screen', async (_name, screen, path) => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"error":"unauthorized"}', { status: 401 })))
    const wrapper = await open(screen, path)
    expect(assign).toHaveBeenCalledWith('/auth/login')
    for (const text of FAILURE_TEXTS) expect(wrapper.text()).not.toContain(text)
  })

  it('inside the host is cured by one refresh, and the screen loads', async () => {
    localStorage.setItem('lunaro-token', 'expired')
    localStorage.setItem('lunaro-refresh-token', 'r1')
    installFakeBridge((req) => {
      if (req.url.endsWith('/.well-known/openid-configuration'))
        return { status: 200, body: JSON.stringify({ token_endpoint: 'https://id.test/application/o/token/' }) }
      if (req.url.endsWith('/token/')) return { status: 200, body: JSON.stringify({ id_token: 'fresh' }) }
      if (req.headers.authorization !== 'Bearer fresh') return { status: 401 }
      return { status: 200, body: JSON.stringify(record({ id: 7, notes: '安稳' })) }
    })
    const { useAuth } = await import('../auth/useAuth')
    const wrapper = await open(() => import('./SleepDetailView.vue'), '/sleep/7')
    expect(useAuth().needsLogin.value).toBe(false)
    expect(wrapper.text()).toContain('安稳')
  })
})
