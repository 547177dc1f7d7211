// The home and the list are painted from the nights kept on this device before the service
// answers, and stand on them while it cannot be reached; the copy belongs to one user (inside the
// host the token's, in a browser the cookie session's). Through the real transport and storage.
import { flushPromises } from '@vue/test-utils'
import { IDBFactory } from 'fake-indexeddb'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Component } from 'vue'
import type { SleepRecord } from '../api/types'
import { installFakeBridge, json, removeFakeBridge, type FakeAnswer } from '../test/fake-bridge'
import { mountAt, record } from '../test/screens'

const NOW = new Date('2025-03-08T15:35:00.000Z')
const TONIGHT = record({ id: 30, medication_at: '2025-03-08T14:20:00.000Z' })
const night = (id: number, day: number, minutes: number) =>
  record({
    id,
    medication_at: `2025-03-0${day}T14:00:00.000Z`,
    sleep_at: `2025-03-0${day}T14:30:00.000Z`,
    wake_at: `2025-03-0${day}T22:30:00.000Z`,
    effective_sleep_at: `2025-03-0${day}T14:30:00.000Z`,
    effective_duration_minutes: minutes,
  })
const KEPT = [TONIGHT, night(29, 7, 301), night(28, 6, 302)]
const ANSWER = [night(31, 8, 480), night(29, 7, 301)]

const jwt = (sub: string) => `e30.${btoa(JSON.stringify({ sub })).replace(/=+$/, '')}.sig`
const HOME: () => Promise<{ default: Component }> = () => import('./HomeDesktop.vue')
const LIST: () => Promise<{ default: Component }> = () => import('./SleepListView.vue')

let answer: () => Promise<FakeAnswer>

beforeEach(() => {
  // inShell, the transport and the kept copy's database are fixed when the modules load.
  vi.resetModules()
  vi.stubGlobal('indexedDB', new IDBFactory())
  vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'], now: NOW })
  localStorage.clear()
  document.cookie = 'XSRF-TOKEN=; Max-Age=0'
  ;(window as unknown as { happyDOM: { setViewport(v: object): void } }).happyDOM.setViewport({ width: 1120, height: 780 })
})
afterEach(() => {
  removeFakeBridge()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

/** Inside the host, signed in as `sub`, the list answered by `answer`. */
function host(sub = 'alice') {
  localStorage.setItem('lunaro-token', jwt(sub))
  return installFakeBridge((req) => {
    if (req.url.endsWith('/api/sleep') && req.method === 'GET') return answer()
    if (req.url.endsWith('/api/me')) return json(200, { username: sub, display_name: '' })
    throw 'connection refused'
  })
}

/** In a browser, signed in as `user` with the cookie session `xsrf`, the list answered by `answer`. */
function browser(user = 'user:alice', xsrf = 's1') {
  localStorage.setItem('lunaro-user', user)
  document.cookie = `XSRF-TOKEN=${xsrf}`
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      if (!String(url).endsWith('/api/sleep')) throw new TypeError('Failed to fetch')
      const a = await answer().catch(() => {
        throw new TypeError('Failed to fetch')
      })
      return new Response(a.body, { status: a.status, headers: a.headers })
    }),
  )
}

const unreachable = () => Promise.reject('error sending request: connection refused')
function held(): { release: (list: SleepRecord[]) => void } {
  let release!: (list: SleepRecord[]) => void
  answer = () => new Promise((resolve) => (release = (list) => resolve(json(200, list))))
  return { release: (list) => release(list) }
}

async function keep(owner: { user: string; session?: string }, list: unknown, text?: string) {
  const kept = await import('../api/keptList')
  await kept.writeKept({ user: owner.user, session: owner.session ?? '' }, list as SleepRecord[])
  if (text !== undefined) {
    // Stored as something else than this program wrote.
    const db = await new Promise<IDBDatabase>((resolve) => {
      const req = indexedDB.open('lunaro-kept', 1)
      req.onsuccess = () => resolve(req.result)
    })
    await new Promise((resolve) => {
      const tx = db.transaction('lists', 'readwrite')
      tx.objectStore('lists').put({ user: owner.user, session: owner.session ?? '', savedAt: 0, text }, owner.user)
      tx.oncomplete = resolve
    })
    db.close()
  }
}

async function open(screen: () => Promise<{ default: Component }>, path = '/') {
  const { wrapper } = await mountAt((await screen()).default, path)
  for (let i = 0; i < 5; i++) await flushPromises()
  return wrapper
}

const rows = (w: Awaited<ReturnType<typeof open>>) => w.findAll('.row-date').map((r) => r.text())
const dots = (w: Awaited<ReturnType<typeof open>>) => w.findAll('.dots').length

describe('the home from the kept nights', () => {
  it('is painted from the copy before the answer, then brought in line with it', async () => {
    host()
    await keep({ user: 'sub:alice' }, KEPT)
    const { release } = held()
    const w = await open(HOME)
    expect(dots(w)).toBe(0)
    expect(w.find('.tonight').classes()).toContain('medicated')
    expect(rows(w)).toEqual(['3月7日周五', '3月6日周四'])

    release(ANSWER)
    await flushPromises()
    expect(w.find('.tonight').classes()).toContain('idle')
    expect(rows(w)).toEqual(['3月8日周六', '3月7日周五'])
    expect(w.text()).not.toContain('未连接')
  })

  it('keeps each answer for the next start, which paints it while the service is out of reach', async () => {
    host()
    answer = async () => json(200, [TONIGHT, ...ANSWER])
    await open(HOME)
    await vi.advanceTimersByTimeAsync(1000)

    vi.resetModules()
    removeFakeBridge()
    host()
    answer = unreachable
    const w = await open(HOME)
    expect(rows(w)).toEqual(['3月8日周六', '3月7日周五'])
    // The list is asked for after the first frame.
    await vi.advanceTimersByTimeAsync(100)
    await flushPromises()
    expect(w.text()).not.toContain('加载失败')
    expect(w.text()).toContain('未连接，显示上次同步的记录')

    // The tracker works on it: the tap is kept and laid over the kept nights.
    await w.findAll('.tonight button').find((b) => b.text().startsWith('入睡'))!.trigger('click')
    for (let i = 0; i < 5; i++) await flushPromises()
    expect(w.find('.tonight').classes()).toContain('sleeping')
    expect(w.find('.tonight').text()).toContain('待同步')
    expect(w.text()).toContain('1 个操作待同步')
  })

  it('paints tonight and the recent rows from the head kept beside the outbox, before the whole copy is read', async () => {
    host()
    const long = [...ANSWER, night(27, 5, 303), night(26, 4, 304), night(25, 3, 305), night(24, 2, 306), night(23, 1, 307)]
    answer = async () => json(200, long)
    await open(HOME)
    await vi.advanceTimersByTimeAsync(1000)

    vi.resetModules()
    removeFakeBridge()
    host()
    held()
    // IndexedDB that never answers: only the head can paint.
    vi.stubGlobal('indexedDB', { open: () => ({}) })
    const w = await open(HOME)
    expect(dots(w)).toBe(0)
    expect(rows(w)).toEqual(['3月8日周六', '3月7日周五', '3月5日周三', '3月4日周二', '3月3日周一'])
    w.unmount()
    ;(window as unknown as { happyDOM: { setViewport(v: object): void } }).happyDOM.setViewport({ width: 390, height: 780 })
    const mobile = await open(() => import('./HomeMobile.vue'))
    expect(mobile.find('.count').text()).toBe('7 夜')
  })

  it('follows the service once it answers again', async () => {
    host()
    await keep({ user: 'sub:alice' }, KEPT)
    answer = unreachable
    const w = await open(HOME)
    expect(w.text()).toContain('未连接')
    answer = async () => json(200, ANSWER)
    await vi.advanceTimersByTimeAsync(15_000)
    await flushPromises()
    expect(rows(w)).toEqual(['3月8日周六', '3月7日周五'])
    expect(w.text()).not.toContain('未连接')
  })

  // None of these copies is shown: the specified loading state until the answer, 加载失败 without one.
  it.each<[string, () => Promise<void>, () => void]>([
    ['no copy', async () => {}, () => host()],
    ['another user’s copy', () => keep({ user: 'sub:bob' }, KEPT), () => host('alice')],
    ['a copy that is not JSON', () => keep({ user: 'sub:alice' }, [], '[{"id": 30,'), () => host()],
    ['a copy of another shape', () => keep({ user: 'sub:alice' }, [], '[{"id": "30"}]'), () => host()],
    ['a copy that is no list', () => keep({ user: 'sub:alice' }, [], '{"id": 30}'), () => host()],
    [
      'a browser copy of another cookie session',
      () => keep({ user: 'user:alice', session: 'not this session' }, KEPT),
      () => browser('user:alice', 's2'),
    ],
  ])('with %s the home waits for the service', async (_name, seed, signIn) => {
    signIn()
    await seed()
    const { release } = held()
    const w = await open(HOME)
    expect(dots(w)).toBe(2)
    expect(rows(w)).toEqual([])
    release(ANSWER)
    await flushPromises()
    expect(dots(w)).toBe(0)
    expect(rows(w)).toEqual(['3月8日周六', '3月7日周五'])

    answer = unreachable
    const again = await open(HOME)
    // The answer above is this page's latest list, for every user that has one.
    expect(rows(again)).toEqual(['3月8日周六', '3月7日周五'])
  })

  it('shows 加载失败 out of reach when there is no copy', async () => {
    host()
    answer = unreachable
    const w = await open(HOME)
    expect(dots(w)).toBe(0)
    expect(w.text()).toContain('加载失败')
    expect(w.find('.tonight').classes()).toContain('idle')
  })
})

describe('the list from the kept nights', () => {
  it('is painted from the copy out of reach, with the quiet note in place of 加载失败', async () => {
    host()
    await keep({ user: 'sub:alice' }, KEPT)
    answer = unreachable
    const w = await open(LIST, '/sleep')
    expect(w.findAll('.card-date').map((c) => c.text())).toEqual(['3月7日周五', '3月6日周四'])
    expect(w.find('.active-banner').exists()).toBe(true)
    expect(w.text()).toContain('未连接，显示上次同步的记录')
    expect(w.text()).not.toContain('加载失败')
  })

  it('in a browser is painted from the copy of this cookie session', async () => {
    browser('user:alice', 's1')
    answer = unreachable
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('s1'))
    const session = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('')
    await keep({ user: 'user:alice', session }, KEPT)
    const w = await open(LIST, '/sleep')
    // The session's digest is the page's crypto's, off the script thread.
    await vi.waitFor(() => expect(w.findAll('.card-date').map((c) => c.text())).toEqual(['3月7日周五', '3月6日周四']))
  })
})
