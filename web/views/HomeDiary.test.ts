// The diary on the home: a service that announces it gets tonight's dose with 吃药, the plan's
// line and the morning check-in; one that does not gets exactly today's requests. Through the
// real transport, outbox and storage, inside the host.
import { flushPromises } from '@vue/test-utils'
import { IDBFactory } from 'fake-indexeddb'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Component } from 'vue'
import type { SleepRecord } from '../api/types'
import { installFakeBridge, json, removeFakeBridge, type FakeRequest } from '../test/fake-bridge'
import { mountAt, record } from '../test/screens'

// 23:35 local (UTC+8) on Saturday 8 March 2025: the night of 2025-03-08.
const NOW = new Date('2025-03-08T15:35:00.000Z')
const ZOLPIDEM = { id: 1, name: '唑吡坦', strength: 10, unit: 'mg' }
const PLAN = {
  medication_id: 1,
  start_date: '2025-03-01',
  steps: [
    { dose: 10, days: 7, from: '2025-03-01', to: '2025-03-07' },
    { dose: 5, days: null, from: '2025-03-08', to: null },
  ],
}
const LAST = record({
  id: 8,
  medication_at: '2025-03-07T14:00:00.000Z',
  sleep_at: '2025-03-07T14:40:00.000Z',
  wake_at: '2025-03-07T22:50:00.000Z',
  ...{ dose: 7.5, medication_id: 1, quality: 3, rested: 3 },
})
const HOME: () => Promise<{ default: Component }> = () => import('./HomeDesktop.vue')
const jwt = (sub: string) => `e30.${btoa(JSON.stringify({ sub })).replace(/=+$/, '')}.sig`

interface Service {
  features?: string[]
  /** Answers a 吃药 carrying a dose with this status. */
  refuseDose?: number
  plan?: unknown
  nights?: SleepRecord[]
  offline?: boolean
}

let requests: FakeRequest[]

function host(s: Service) {
  localStorage.setItem('lunaro-token', jwt('alice'))
  const fake = installFakeBridge((req) => {
    if (s.offline) throw 'error sending request: connection refused'
    const path = req.url.replace(/^.*\/api/, '')
    if (path === '/me') return json(200, { username: 'alice', display_name: '', ...(s.features ? { features: s.features } : {}) })
    if (path === '/sleep' && req.method === 'GET') return json(200, s.nights ?? [LAST])
    if (path === '/medications') return json(200, [ZOLPIDEM])
    if (path === '/taper-plan') return json(200, s.plan ?? null)
    if (path === '/sleep' && req.method === 'POST')
      return s.refuseDose && JSON.parse(req.body ?? '{}').dose !== undefined ? json(s.refuseDose, { error: 'unknown medication' }) : json(201, record({ id: 20 }))
    if (req.method === 'PATCH') return json(200, record({ id: 8 }))
    return json(404, {})
  })
  requests = fake.requests
}

async function home() {
  const { wrapper } = await mountAt((await HOME()).default, '/')
  await flushPromises()
  await flushPromises()
  return wrapper
}

const sent = (method: string) =>
  requests.filter((r) => r.method === method).map((r) => ({ path: r.url.replace(/^.*\/api/, ''), body: r.body && JSON.parse(r.body) }))

beforeEach(() => {
  vi.resetModules()
  vi.stubGlobal('indexedDB', new IDBFactory())
  vi.useFakeTimers({ toFake: ['Date'], now: NOW })
  ;(window as unknown as { happyDOM: { setViewport(v: object): void } }).happyDOM.setViewport({ width: 1120, height: 780 })
})
afterEach(() => {
  removeFakeBridge()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('吃药 with the diary', () => {
  it.each<[string, Service, object]>([
    ['a service without the diary: the body is as it always was', { plan: PLAN }, {}],
    ['the plan’s step for tonight', { features: ['diary'], plan: PLAN }, { dose: 5, medication_id: 1 }],
    ['the last night’s dose without a plan', { features: ['diary'] }, { dose: 7.5, medication_id: 1 }],
    ['nothing when neither says', { features: ['diary'], nights: [] }, {}],
  ])('%s', async (_name, service, extra) => {
    host(service)
    const wrapper = await home()
    await wrapper.findAll('.tonight button').find((b) => b.text().startsWith('吃药'))!.trigger('click')
    await flushPromises()
    expect(sent('POST')).toEqual([{ path: '/sleep', body: { medication_at: NOW.toISOString(), ...extra } }])
    const asked = requests.map((r) => r.url.replace(/^.*\/api/, ''))
    expect(asked.includes('/taper-plan')).toBe(!!service.features)
  })

  it('sends the tap again without the dose when the service refuses the dose', async () => {
    host({ features: ['diary'], plan: PLAN, refuseDose: 400 })
    const wrapper = await home()
    await wrapper.findAll('.tonight button').find((b) => b.text().startsWith('吃药'))!.trigger('click')
    await flushPromises()
    expect(sent('POST').map((p) => Object.keys(p.body))).toEqual([['medication_at', 'dose', 'medication_id'], ['medication_at']])
    expect(wrapper.find('.card-err').exists()).toBe(false)
  })

  it('shows tonight’s planned dose, linked to the plan, only with the diary', async () => {
    host({ features: ['diary'], plan: PLAN })
    let wrapper = await home()
    const line = wrapper.find('.tonight .plan-line')
    expect(line.text()).toBe('今晚计划：5 mg（½ 片） ›')
    expect(line.attributes('href')).toBe('/sleep/plan')
    wrapper.unmount()

    vi.resetModules()
    localStorage.clear()
    host({ plan: PLAN })
    wrapper = await home()
    expect(wrapper.find('.plan-line').exists()).toBe(false)
  })

  it('records the kept plan’s dose when the page starts without the network', async () => {
    host({ features: ['diary'], plan: PLAN })
    const online = await home()
    await vi.waitFor(() => expect(localStorage.getItem('lunaro-diary')).toContain('"dose":5'))
    online.unmount()
    vi.resetModules()
    host({ features: ['diary'], plan: PLAN, offline: true })
    const wrapper = await home()
    await vi.waitFor(() => expect(wrapper.find('.big-btn.med').exists()).toBe(true))
    expect(wrapper.find('.plan-line').text()).toContain('5 mg')
    await wrapper.findAll('.tonight button').find((b) => b.text().startsWith('吃药'))!.trigger('click')
    await flushPromises()
    const kept = JSON.parse(localStorage.getItem('lunaro-outbox') ?? '[]')
    expect(kept.map((e: { write: unknown }) => e.write)).toEqual([{ kind: 'medication', at: expect.any(String), dose: { dose: 5, medication_id: 1 } }])
  })
})

describe('the morning check-in', () => {
  // 08:30 local on 9 March; the night was finished at 07:00.
  const MORNING = new Date('2025-03-09T00:30:00.000Z')
  const FINISHED = record({
    id: 9,
    medication_at: '2025-03-08T14:00:00.000Z',
    sleep_at: '2025-03-08T14:30:00.000Z',
    wake_at: '2025-03-08T23:00:00.000Z',
    ...{ quality: null, rested: null },
  })

  it('asks quality, then rested, one tap each, and sends each as a change of the night', async () => {
    vi.setSystemTime(MORNING)
    host({ features: ['diary'], nights: [FINISHED] })
    const wrapper = await home()
    expect(wrapper.find('.check-label').text()).toBe('昨晚睡眠质量')
    expect(wrapper.findAll('.rate').map((b) => b.text())).toEqual(['1很差', '2较差', '3一般', '4较好', '5很好'])
    await wrapper.findAll('.rate')[3].trigger('click')
    await flushPromises()
    expect(wrapper.find('.check-label').text()).toBe('醒后精神')
    await wrapper.findAll('.rate')[4].trigger('click')
    await flushPromises()
    expect(wrapper.find('.check-in').exists()).toBe(false)
    expect(sent('PATCH')).toEqual([
      { path: '/sleep/9', body: { quality: 4 } },
      { path: '/sleep/9', body: { rested: 5 } },
    ])
    // The 吃药 button stayed where it was throughout.
    expect(wrapper.find('.big-btn.med').exists()).toBe(true)
  })

  it.each<[string, Date, Service]>([
    ['a night finished 13 hours ago', new Date('2025-03-09T12:00:00.000Z'), { features: ['diary'], nights: [FINISHED] }],
    ['a service without the diary', MORNING, { nights: [FINISHED] }],
    ['a rated night', MORNING, { features: ['diary'], nights: [{ ...FINISHED, ...{ quality: 2, rested: 1 } }] }],
  ])('asks nothing after %s', async (_name, now, service) => {
    vi.setSystemTime(now)
    host(service)
    const wrapper = await home()
    expect(wrapper.find('.tonight').exists()).toBe(true)
    expect(wrapper.find('.check-in').exists()).toBe(false)
  })

  it('is skipped for good on this device', async () => {
    vi.setSystemTime(MORNING)
    host({ features: ['diary'], nights: [FINISHED] })
    let wrapper = await home()
    await wrapper.find('.check-in .skip').trigger('click')
    expect(wrapper.find('.check-in').exists()).toBe(false)
    wrapper.unmount()
    wrapper = await home()
    expect(wrapper.find('.check-in').exists()).toBe(false)
    expect(sent('PATCH')).toEqual([])
  })
})
