// The diary on the detail, edit and manual entry screens, through the real transport inside the
// host: shown and sent only when the service announces it; the specified bodies stay as they are.
import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Component } from 'vue'
import { installFakeBridge, json, removeFakeBridge, type FakeRequest } from '../test/fake-bridge'
import { mountAt, record } from '../test/screens'

const NOW = new Date('2025-03-09T02:00:00.000Z')
const ZOLPIDEM = { id: 1, name: '唑吡坦', strength: 10, unit: 'mg' }
const PLAN = { medication_id: 1, start_date: '2025-03-01', steps: [{ dose: 5, days: null, from: '2025-03-01', to: null }] }
const NIGHT = record({
  id: 8,
  medication_at: '2025-03-08T14:00:00.000Z',
  sleep_at: '2025-03-08T14:40:00.000Z',
  wake_at: '2025-03-08T22:50:00.000Z',
  notes: 'n',
  ...{ medication_id: 1, dose: 7.5, quality: 3, rested: null, nap_count: 1, nap_minutes: 20, time_in_bed_minutes: 500 },
})
const jwt = (sub: string) => `e30.${btoa(JSON.stringify({ sub })).replace(/=+$/, '')}.sig`
let requests: FakeRequest[]

function host(features?: string[]) {
  localStorage.setItem('lunaro-token', jwt('alice'))
  requests = installFakeBridge((req) => {
    const path = req.url.replace(/^.*\/api/, '')
    if (path === '/me') return json(200, { username: 'alice', display_name: '', ...(features ? { features } : {}) })
    if (path === '/sleep/8') return json(200, NIGHT)
    if (path === '/medications') return json(200, [ZOLPIDEM])
    if (path === '/taper-plan') return json(200, PLAN)
    if (path === '/sleep' && req.method === 'POST') return json(201, record({ id: 9 }))
    return json(200, {})
  }).requests
}

async function screen(view: () => Promise<{ default: Component }>, path: string) {
  const { wrapper } = await mountAt((await view()).default, path)
  await vi.waitFor(() => expect(requests.some((r) => r.url.endsWith('/taper-plan')) || requests.some((r) => r.url.endsWith('/me'))).toBe(true))
  await flushPromises()
  await flushPromises()
  return wrapper
}
const writes = () => requests.filter((r) => r.method !== 'GET').map((r) => JSON.parse(r.body ?? 'null'))

beforeEach(() => {
  vi.resetModules()
  vi.useFakeTimers({ toFake: ['Date'], now: NOW })
})
afterEach(() => {
  removeFakeBridge()
  vi.useRealTimers()
})

describe('edit screen', () => {
  const SPECIFIED = {
    medication_at: '2025-03-08T14:00:00.000Z',
    notes: 'n',
    sleep_at: '2025-03-08T14:40:00.000Z',
    wake_at: '2025-03-08T22:50:00.000Z',
  }

  it.each<[string, string[] | undefined, object]>([
    ['without the diary: the specified body alone', undefined, {}],
    ['with it: what changed, a cleared value as null', ['diary'], { dose: 5, quality: null }],
  ])('%s', async (_name, features, extra) => {
    host(features)
    const wrapper = await screen(() => import('./SleepEditView.vue'), '/sleep/8/edit')
    expect(wrapper.find('.diary').exists()).toBe(!!features)
    if (features) {
      await wrapper.find('.diary .fold').trigger('click')
      expect(wrapper.findAll('.chips .chip').map((c) => c.text())).toEqual(['1 片', '¾ 片', '½ 片', '¼ 片', '未服药'])
      await wrapper.findAll('.chips .chip')[2].trigger('click')
      await wrapper.find('.scale.quality .chip.on').trigger('click')
    }
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(writes()).toEqual([{ ...SPECIFIED, ...extra }])
  })

  it('refuses a bad number with its own text and sends nothing', async () => {
    host(['diary'])
    const wrapper = await screen(() => import('./SleepEditView.vue'), '/sleep/8/edit')
    await wrapper.find('.diary .fold').trigger('click')
    await wrapper.find('#diary-nap-count').setValue('-2')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(wrapper.find('.error-box').text()).toBe('睡眠日记里有无效的数值')
    expect(writes()).toEqual([])
  })
})

describe('manual entry', () => {
  it.each<[string, string[] | undefined, object]>([
    ['without the diary', undefined, {}],
    ['with the diary, only what was filled', ['diary'], { dose: 0, rested: 4 }],
  ])('%s', async (_name, features, extra) => {
    host(features)
    const wrapper = await screen(() => import('./SleepNewView.vue'), '/sleep/new')
    if (features) {
      await wrapper.find('.diary .fold').trigger('click')
      await wrapper.findAll('.chips .chip').at(-1)!.trigger('click')
      await wrapper.findAll('.scale.rested .chip')[3].trigger('click')
    }
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(writes()).toEqual([{ medication_at: NOW.toISOString(), sleep_at: NOW.toISOString(), notes: '', ...extra }])
  })
})

describe('detail screen', () => {
  it('lists what the night recorded and says the dose differs from the plan', async () => {
    host(['diary'])
    const wrapper = await screen(() => import('./SleepDetailView.vue'), '/sleep/8')
    const rows = wrapper.findAll('.diary-row').map((r) => [r.find('dt').text(), r.find('dd').text()])
    expect(rows).toEqual([
      ['药物与剂量', '唑吡坦 7.5 mg（¾ 片）'],
      ['卧床时间', '8h 20m'],
      ['睡眠质量', '3 · 一般'],
      ['小睡', '1 次 · 20 分钟'],
    ])
    expect(wrapper.find('.differs').text()).toBe('与计划不同（计划 5 mg）')
    // Finished this morning with quality but not rested: the check-in asks the second step.
    expect(wrapper.find('.check-label').text()).toBe('醒后精神')
  })

  it('shows no diary on a service without it', async () => {
    host()
    const wrapper = await screen(() => import('./SleepDetailView.vue'), '/sleep/8')
    expect(wrapper.find('.hero').exists()).toBe(true)
    expect(wrapper.find('.diary-box').exists()).toBe(false)
    expect(requests.map((r) => r.url.replace(/^.*\/api/, ''))).not.toContain('/medications')
  })
})
