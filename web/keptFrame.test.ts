// The desktop home's first frame painted from the last one the home kept, before the interface's
// script runs: only while it is exactly the home's own first frame for the signed-in user.
import { flushPromises, mount } from '@vue/test-utils'
import { IDBFactory } from 'fake-indexeddb'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { installFakeBridge, json, removeFakeBridge, type FakeAnswer } from './test/fake-bridge'
import { record } from './test/screens'

// 23:35 in the tests' zone (UTC+8); tonight's medication at 22:20.
const NOW = new Date('2025-03-08T15:35:00.000Z')
const TONIGHT = record({ id: 30, medication_at: '2025-03-08T14:20:00.000Z' })
const night = (id: number, day: number) =>
  record({
    id,
    medication_at: `2025-03-0${day}T14:00:00.000Z`,
    sleep_at: `2025-03-0${day}T14:30:00.000Z`,
    wake_at: `2025-03-0${day}T22:30:00.000Z`,
    effective_sleep_at: `2025-03-0${day}T14:30:00.000Z`,
    effective_duration_minutes: 480,
  })
const LIST = [TONIGHT, night(29, 7), night(28, 6)]

const jwt = (sub: string) => `e30.${btoa(JSON.stringify({ sub })).replace(/=+$/, '')}.sig`
const wide = (width: number) =>
  (window as unknown as { happyDOM: { setViewport(v: object): void } }).happyDOM.setViewport({ width, height: 780 })

let answer: () => Promise<FakeAnswer>

beforeEach(() => {
  vi.resetModules()
  vi.stubGlobal('indexedDB', new IDBFactory())
  vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'], now: NOW })
  wide(1120)
  history.replaceState(null, '', '/')
  // A built page: its files named by their content (of a type that is not run, so nothing is loaded).
  document.head.innerHTML = '<script type="text/plain" src="/assets/index-A1.js"></script>'
  document.body.innerHTML = '<div id="app"></div>'
  localStorage.setItem('lunaro-token', jwt('alice'))
  answer = async () => json(200, LIST)
})
afterEach(() => {
  removeFakeBridge()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  document.head.innerHTML = ''
  document.body.innerHTML = ''
})

const app = () => document.getElementById('app')!

/** The desktop home inside the host, mounted on #app, left at rest a moment after its answer. */
async function homeAtRest() {
  installFakeBridge((req) => {
    if (req.url.endsWith('/api/sleep') && req.method === 'GET') return answer()
    if (req.url.endsWith('/api/me')) return json(200, { username: 'alice', display_name: '林' })
    throw 'connection refused'
  })
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)', component: { render: () => null } }] })
  await router.push('/')
  const home = (await import('./views/HomeDesktop.vue')).default
  const wrapper = mount(home, { attachTo: app(), global: { plugins: [router] } })
  for (let i = 0; i < 5; i++) await flushPromises()
  await vi.advanceTimersByTimeAsync(1000)
  await flushPromises()
  return wrapper
}

/** What the home showed, without the texts of the moment. */
function look(root: Element): string {
  const copy = root.cloneNode(true) as Element
  for (const el of copy.querySelectorAll('[data-frame], [data-frame-since]')) el.textContent = ''
  return copy.innerHTML
}

async function paintAt(now: Date) {
  return (await import('./keptFrame')).paintKeptFrame(now)
}

describe('the kept first frame', () => {
  it('is kept at rest after an answer and paints the same home at the next start, with the texts of that moment', async () => {
    const w = await homeAtRest()
    // The profile's answer names the user in the greeting; the first frame has no name yet.
    expect(app().querySelector('.greeting')!.textContent).toBe('晚上好，林')
    const shown = look(app())
    expect(app().querySelectorAll('.row')).toHaveLength(2)
    w.unmount()
    app().innerHTML = ''

    // The next morning, 07:50: 9h 30m since tonight's medication.
    expect(await paintAt(new Date('2025-03-08T23:50:00.000Z'))).toBe(true)
    expect(look(app())).toBe(shown)
    expect(app().querySelector('.greeting')!.textContent).toBe('早上好')
    expect(app().querySelector('.date-line')!.textContent).toBe('2025年3月9日星期日')
    expect(app().querySelector('.clock-val')!.textContent).toBe('9h 30m')
    expect((await import('./keptFrame')).keptFramePainted()).toBe(true)
  })

  // Each time nothing is painted: the interface starts as it would without a frame.
  it.each<[string, () => Date | void]>([
    ['another user signed in', () => localStorage.setItem('lunaro-token', jwt('bob'))],
    ['signed out', () => localStorage.removeItem('lunaro-token')],
    ['another head kept since', () => localStorage.setItem('lunaro-kept-head', localStorage.getItem('lunaro-kept-head')!.replace('"count":3', '"count":4'))],
    ['a tap waiting in the outbox', () => localStorage.setItem('lunaro-outbox', '[{"id":"k1"}]')],
    ['the diary kept anew', () => localStorage.setItem('lunaro-diary', '{"user":"sub:alice","medications":[],"plan":null}')],
    ['a check-in skipped since', () => localStorage.setItem('lunaro-checkin-skipped', '[29]')],
    // Tonight's planned dose is the night-day's; the next one begins at noon.
    ['the next night under way', () => new Date('2025-03-09T04:00:00.000Z')],
    ['another build', () => (document.head.innerHTML = '<script type="text/plain" src="/assets/index-B2.js"></script>')],
    ['the development server', () => (document.head.innerHTML = '<script type="text/plain" src="/main.ts"></script>')],
    ['a narrow window', () => wide(390)],
    ['another screen', () => history.replaceState(null, '', '/sleep')],
    ['a damaged frame', () => localStorage.setItem('lunaro-kept-frame', '{"html": "<p>x</p>", "build": ')],
    ['a frame not drawn from a head', () => {
      const frame = JSON.parse(localStorage.getItem('lunaro-kept-frame')!)
      delete frame.inputs['lunaro-kept-head']
      localStorage.setItem('lunaro-kept-frame', JSON.stringify(frame))
    }],
  ])('is not painted with %s', async (_name, change) => {
    const w = await homeAtRest()
    expect(localStorage.getItem('lunaro-kept-frame')).not.toBeNull()
    w.unmount()
    app().innerHTML = ''
    expect(await paintAt(change() ?? NOW)).toBe(false)
    expect(app().innerHTML).toBe('')
  })

  it('is not kept while the home stands on the copy or a tap waits', async () => {
    // Out of reach: the home stands on the head it started from.
    localStorage.setItem('lunaro-kept-head', JSON.stringify({ owner: 'x', count: 0, nights: [] }))
    answer = () => Promise.reject('error sending request: connection refused')
    ;(await homeAtRest()).unmount()
    expect(localStorage.getItem('lunaro-kept-frame')).toBeNull()

    // Answered, but a tap made offline is still waiting.
    vi.resetModules()
    removeFakeBridge()
    answer = async () => json(200, LIST)
    localStorage.setItem(
      'lunaro-outbox',
      JSON.stringify([
        { id: 'k1', key: 'k1', user: 'sub:alice', write: { kind: 'medication', at: NOW.toISOString() }, tappedAt: NOW.getTime(), offset: 0 },
      ]),
    )
    ;(await homeAtRest()).unmount()
    expect(localStorage.getItem('lunaro-kept-frame')).toBeNull()
  })

  it('leaves out what the profile adds, and is not painted over a page that already has content', async () => {
    const { keepFrame, paintKeptFrame } = await import('./keptFrame')
    const { digest } = await import('./api/keptHead')
    localStorage.setItem('lunaro-kept-head', JSON.stringify({ owner: digest('sub:alice'), count: 0, nights: [] }))
    app().innerHTML = '<aside><p class="brand">Lunaro</p><div class="who" data-frame="drop">林</div></aside>'
    keepFrame(app(), ['lunaro-kept-head'], false, NOW.getTime() + 3600_000)
    app().innerHTML = '<p>already here</p>'
    expect(paintKeptFrame(NOW)).toBe(false)
    app().innerHTML = ''
    expect(paintKeptFrame(NOW)).toBe(true)
    expect(app().innerHTML).toBe('<aside><p class="brand">Lunaro</p><!--v-if--></aside>')
  })

  it('serves only until the first of its parts changes with the time alone', async () => {
    const { keepFrame, paintKeptFrame } = await import('./keptFrame')
    const { digest } = await import('./api/keptHead')
    localStorage.setItem('lunaro-kept-head', JSON.stringify({ owner: digest('sub:alice'), count: 0, nights: [] }))
    const at = (minutes: number) => new Date(NOW.getTime() + minutes * 60_000)
    app().innerHTML = `<p>今晚</p><section data-frame-until="${at(30).getTime()}">昨晚睡眠质量</section>`
    keepFrame(app(), ['lunaro-kept-head'], false, at(60).getTime())
    app().innerHTML = ''
    expect(paintKeptFrame(at(30))).toBe(false)
    expect(paintKeptFrame(at(29))).toBe(true)
  })

  it('hands its entrance over: the animations the interface starts go on from the frame’s start', async () => {
    const { takeOver } = await import('./keptFrame')
    const frames = [{ startTime: 120 }, { startTime: 135 }]
    const drawn = [{ startTime: null as number | null }, { startTime: null as number | null }]
    let animations: { startTime: number | null }[] = frames
    vi.stubGlobal('document', Object.assign(Object.create(document), { getAnimations: () => animations }))
    await takeOver(async () => {
      animations = [...frames, ...drawn]
    })
    expect(drawn.map((a) => a.startTime)).toEqual([120, 120])
    expect(frames.map((a) => a.startTime)).toEqual([120, 135])
  })
})
