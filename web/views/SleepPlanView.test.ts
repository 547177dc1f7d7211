// The medications and taper plan screen through the real transport inside the host.
import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeBridge, json, removeFakeBridge, type FakeRequest } from '../test/fake-bridge'
import { mountAt } from '../test/screens'

const jwt = (sub: string) => `e30.${btoa(JSON.stringify({ sub })).replace(/=+$/, '')}.sig`
let requests: FakeRequest[]
let meds: { id: number; name: string; strength: number | null; unit: string }[]
let plan: unknown

function host(features?: string[]) {
  localStorage.setItem('lunaro-token', jwt('alice'))
  requests = installFakeBridge((req) => {
    const path = req.url.replace(/^.*\/api/, '')
    const body = req.body ? JSON.parse(req.body) : null
    if (path === '/me') return json(200, { username: 'alice', display_name: '', ...(features ? { features } : {}) })
    if (path === '/medications' && req.method === 'GET') return json(200, meds)
    if (path === '/medications' && req.method === 'POST') {
      meds = [...meds, { id: meds.length + 1, ...body }]
      return json(201, meds.at(-1))
    }
    if (path.startsWith('/medications/') && req.method === 'DELETE') return json(409, { error: 'medication in use' })
    if (path === '/taper-plan' && req.method === 'GET') return json(200, plan)
    if (path === '/taper-plan' && req.method === 'PUT') {
      plan = { ...body, steps: body.steps.map((s: object) => ({ ...s, from: body.start_date, to: null })) }
      return json(200, plan)
    }
    return json(404, {})
  }).requests
}

async function screen() {
  const { wrapper } = await mountAt((await import('./SleepPlanView.vue')).default, '/sleep/plan')
  await vi.waitFor(() => expect(wrapper.find('.dots').exists()).toBe(false))
  await flushPromises()
  return wrapper
}
const sent = () => requests.filter((r) => r.method !== 'GET').map((r) => [r.method, r.url.replace(/^.*\/api/, ''), r.body && JSON.parse(r.body)])

beforeEach(() => {
  vi.resetModules()
  vi.useFakeTimers({ toFake: ['Date'], now: new Date('2026-03-01T12:00:00.000Z') })
  meds = []
  plan = null
})
afterEach(() => {
  removeFakeBridge()
  vi.useRealTimers()
})

describe('SleepPlanView', () => {
  it('adds a medication, fills the quarter taper from one tablet and saves the plan', async () => {
    host(['diary'])
    const wrapper = await screen()
    expect(wrapper.find('.meds .empty').exists()).toBe(true)
    await wrapper.find('.meds .text-btn').trigger('click')
    await wrapper.find('input[aria-label="药名"]').setValue('唑吡坦')
    await wrapper.find('input[aria-label="每片剂量"]').setValue('10')
    await wrapper.find('.med-form').trigger('submit')
    await flushPromises()
    expect(wrapper.findAll('.med-row').map((r) => r.text())).toEqual(['唑吡坦10 mg / 片编辑删除'])

    await wrapper.find('#plan-med').setValue('1')
    await wrapper.findAll('.plan .card-head .text-btn')[0].trigger('click')
    const doses = () => wrapper.findAll('.step input.dose').map((i) => (i.element as HTMLInputElement).value)
    expect(doses()).toEqual(['10', '7.5', '5', '2.5', '0'])
    // The person edits the helper's result before saving: a third week on the first step.
    await wrapper.findAll('.step input.days')[0].setValue('21')
    expect(wrapper.findAll('.step-note')[1].text()).toBe('¾ 片 · 3月22日 – 4月4日')
    expect(wrapper.findAll('.step-note')[4].text()).toBe('不服药 · 5月17日 起')
    await wrapper.find('.plan-form').trigger('submit')
    await flushPromises()
    expect(sent()).toEqual([
      ['POST', '/medications', { name: '唑吡坦', strength: 10, unit: 'mg' }],
      [
        'PUT',
        '/taper-plan',
        {
          medication_id: 1,
          start_date: '2026-03-01',
          steps: [
            { dose: 10, days: 21 },
            { dose: 7.5, days: 14 },
            { dose: 5, days: 14 },
            { dose: 2.5, days: 28 },
            { dose: 0, days: null },
          ],
        },
      ],
    ])
    expect(requests.filter((r) => r.method !== 'GET').every((r) => !!r.headers['idempotency-key'])).toBe(true)
    expect(wrapper.find('.saved').text()).toBe('计划已保存')
  })

  it('says why a medication in use cannot be deleted', async () => {
    meds = [{ id: 1, name: '唑吡坦', strength: 10, unit: 'mg' }]
    host(['diary'])
    const wrapper = await screen()
    await wrapper.find('.med-row .text-btn.del').trigger('click')
    await flushPromises()
    expect(wrapper.find('.meds .error-box').text()).toBe('这个药物已被记录或计划使用，不能删除')
    expect(wrapper.findAll('.med-row')).toHaveLength(1)
  })

  it('refuses a plan that cannot be sent, and sends nothing', async () => {
    host(['diary'])
    const wrapper = await screen()
    await wrapper.find('.plan-form').trigger('submit')
    await flushPromises()
    expect(wrapper.find('.plan .error-box').text()).toBe('请检查每一步的剂量（≥ 0，最多 3 位小数）和天数（1–365）')
    expect(sent()).toEqual([])
  })

  it('offers nothing on a service without the diary', async () => {
    host(undefined)
    const wrapper = await screen()
    expect(wrapper.find('.state .empty').text()).toBe('当前服务不支持睡眠日记')
    expect(wrapper.find('form').exists()).toBe(false)
  })
})
