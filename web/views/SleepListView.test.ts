import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../api/sleep', () => ({ listSleepRecords: vi.fn() }))

import { listSleepRecords } from '../api/sleep'
import type { SleepRecord } from '../api/types'
import SleepListView from './SleepListView.vue'
import { formatMinutes } from '../format'
import { mountAt, record } from '../test/screens'

enableAutoUnmount(afterEach)
const list = vi.mocked(listSleepRecords)

const DONE = { wake_at: '2025-03-08T23:00:00.000Z' }
const WATCHED = record({
  id: 6,
  ...DONE,
  medication_at: '2025-03-07T13:00:00.000Z',
  effective_sleep_at: '2025-03-07T15:45:00.000Z', // 23:45 local
  effective_duration_minutes: 432,
  effective_latency_minutes: 165,
  effective_source: 'device',
})
const BY_HAND = record({ id: 5, ...DONE, medication_at: '2025-03-05T16:07:00.000Z' }) // 00:07 on the 6th

function viewport(width: number) {
  ;(window as unknown as { happyDOM: { setViewport(v: object): void } }).happyDOM.setViewport({ width, height: 800 })
}

async function open(records: SleepRecord[] | Promise<never>, width = 390) {
  viewport(width)
  list.mockReturnValue(records instanceof Promise ? records : Promise.resolve({ data: records }))
  const mounted = await mountAt(SleepListView, '/sleep')
  await flushPromises()
  return mounted
}

beforeEach(() => {
  list.mockReset()
})

describe('SleepListView', () => {
  it('dates cards by the effective sleep time or the medication time, with the watch tag', async () => {
    const { wrapper, router } = await open([WATCHED, BY_HAND])
    const cards = wrapper.findAll('.card')
    expect(cards.map((c) => c.find('.card-date').text())).toEqual(['3月7日周五', '3月6日周四'])
    expect(cards.map((c) => c.find('.card-row').text())).toEqual(['23:45·7h 12m表', '00:07·—'])
    expect(cards.map((c) => c.find('.latency').text())).toEqual(['延迟 2h 45m', '延迟 —'])
    expect(cards.map((c) => (c.element as HTMLElement).style.animationDelay)).toEqual(['0ms', '45ms'])
    await cards[1].find('button').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/sleep/5')
  })

  it.each([
    ['medicated', record({ id: 9 }), '已服药，等待入睡'],
    ['sleeping', record({ id: 9, sleep_at: '2025-03-08T15:05:00.000Z' }), '今晚正在睡眠中'],
  ])('shows the %s banner with an empty history', async (phase, tonight, text) => {
    const { wrapper, router } = await open([tonight])
    const banner = wrapper.find('.active-banner')
    expect(banner.classes()).toContain(phase)
    expect(banner.find('.banner-text').text()).toBe(text)
    expect(banner.find('.banner-go').text()).toBe('回首页 ›')
    expect(wrapper.find('.empty-title').text()).toBe('还没有历史记录')
    expect(wrapper.findAll('.card')).toHaveLength(0)
    await banner.trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/')
  })

  it('lists an unfinished older night and a watch-linked newest night, without a banner', async () => {
    const linked = record({ id: 10, device_session: {} as SleepRecord['device_session'] })
    const { wrapper } = await open([linked, record({ id: 4 })])
    expect(wrapper.find('.active-banner').exists()).toBe(false)
    expect(wrapper.findAll('.card')).toHaveLength(2)
  })

  it('shows the load failure instead of the content', async () => {
    const { wrapper } = await open(Promise.reject(new Error('HTTP 500')))
    expect(wrapper.find('.err').text()).toBe('加载失败')
    expect(wrapper.find('.empty').exists()).toBe(false)
  })

  it.each([
    [390, ['‹ 首页', '趋势', '手动补录']],
    [1120, ['趋势', '手动补录']],
  ])('at %i px the header offers %j', async (width, texts) => {
    const { wrapper, router } = await open([], width)
    const buttons = wrapper.findAll('.head-row button')
    expect(buttons.map((b) => b.text())).toEqual(texts)
    await buttons[buttons.length - 1].trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/sleep/new')
    await buttons[buttons.length - 2].trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/sleep/trends')
  })

  it('paints the first screen at once and the rest after a painted frame, in order', async () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] })
    try {
      // Distinct latencies tell the cards apart and show their order.
      const nights = Array.from({ length: 40 }, (_, k) => record({ id: 40 - k, ...DONE, effective_latency_minutes: k }))
      const { wrapper } = await open(nights)
      const latencies = () => wrapper.findAll('.latency').map((l) => l.text())
      const expected = nights.map((r) => `延迟 ${formatMinutes(r.effective_latency_minutes)}`)

      expect(latencies()).toEqual(expected.slice(0, 24))
      const delays = wrapper.findAll('.card').map((c) => (c.element as HTMLElement).style.animationDelay)
      expect(delays.slice(-2)).toEqual(['990ms', '1035ms'])
      expect(wrapper.find('.card.far').exists()).toBe(false)

      vi.runAllTimers()
      await flushPromises()
      expect(latencies()).toEqual(expected)
      const far = wrapper.findAll('.card')[24]
      expect(far.classes()).toContain('far')
      expect((far.element as HTMLElement).style.animationDelay).toBe('')
    } finally {
      vi.useRealTimers()
    }
  })

  it('builds no more cards while being left, goes on if that fails, and hides them when it leaves', async () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] })
    try {
      const nights = Array.from({ length: 40 }, (_, k) => record({ id: 40 - k, ...DONE }))
      const { wrapper, router } = await open(nights)
      const list = wrapper.find('ul.cards').element as HTMLElement
      let fail!: (e: Error) => void
      router.addRoute({ path: '/sleep/slow', component: () => new Promise((_, reject) => (fail = reject)) })

      const going = router.push('/sleep/slow').catch(() => 'failed')
      await flushPromises()
      vi.runAllTimers()
      await flushPromises()
      expect(wrapper.findAll('.card')).toHaveLength(24)

      fail(new Error('no chunk'))
      expect(await going).toBe('failed')
      vi.runAllTimers()
      await flushPromises()
      expect(wrapper.findAll('.card')).toHaveLength(40)
      expect(list.style.display).toBe('')

      await router.push('/sleep/new')
      expect(list.style.display).toBe('none')
    } finally {
      vi.useRealTimers()
    }
  })
})
