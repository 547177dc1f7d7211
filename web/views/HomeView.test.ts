import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../api/sleep', () => ({
  listSleepRecords: vi.fn(),
  takeMedicationNow: vi.fn(),
  startSleep: vi.fn(),
  finishSleep: vi.fn(),
  addWakeEvent: vi.fn(),
  fetchMe: vi.fn(),
}))

import { outbox } from '../api/mutations'
import * as api from '../api/sleep'
import { ApiError } from '../api/client'
import type { SleepRecord } from '../api/types'
import { useMe } from '../composables/useMe'
import HomeView from './HomeView.vue'
import { mountAt, record } from '../test/screens'

enableAutoUnmount(afterEach)
const m = vi.mocked(api)
const { me } = useMe()

// 23:35 local (UTC+8) on Saturday 8 March 2025
const NOW = new Date('2025-03-08T15:35:00.000Z')
const MEDICATED = record({ id: 9, medication_at: '2025-03-08T14:20:00.000Z' })
const SLEEPING = record({ id: 9, medication_at: '2025-03-08T14:20:00.000Z', sleep_at: '2025-03-08T15:05:00.000Z' })
const PAST = [
  record({
    id: 8,
    medication_at: '2025-03-07T14:00:00.000Z',
    sleep_at: '2025-03-07T14:40:00.000Z',
    wake_at: '2025-03-07T22:50:00.000Z',
    effective_sleep_at: '2025-03-07T14:40:00.000Z',
    effective_duration_minutes: 490,
    effective_latency_minutes: 40,
  }),
  record({ id: 7, medication_at: '2025-03-06T13:30:00.000Z', wake_at: '2025-03-06T22:00:00.000Z' }),
]

function viewport(width: number) {
  ;(window as unknown as { happyDOM: { setViewport(v: object): void } }).happyDOM.setViewport({ width, height: 800 })
}

async function home(records: SleepRecord[] | Promise<never>, width = 390) {
  viewport(width)
  m.listSleepRecords.mockReturnValue(records instanceof Promise ? records : Promise.resolve({ data: records }))
  const mounted = await mountAt(HomeView, '/')
  await flushPromises()
  const { wrapper } = mounted
  const label = (b: ReturnType<typeof wrapper.find>) => (b.find('.big-label').exists() ? b.find('.big-label') : b).text()
  const buttons = () => wrapper.findAll('.tonight button').map(label)
  const button = (text: string) => wrapper.findAll('.tonight button').find((b) => b.text().startsWith(text))!
  return { ...mounted, buttons, button }
}

beforeEach(() => {
  vi.resetAllMocks()
  m.fetchMe.mockResolvedValue({ display_name: '', username: '' })
  me.value = null
  vi.useFakeTimers({ toFake: ['Date'], now: NOW })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('HomeView greeting', () => {
  it.each([
    [[4, 59], '夜深了'],
    [[5, 0], '早上好'],
    [[10, 59], '早上好'],
    [[11, 0], '中午好'],
    [[13, 59], '中午好'],
    [[14, 0], '下午好'],
    [[17, 59], '下午好'],
    [[18, 0], '晚上好'],
  ])('at %j says %s', async ([h, min], word) => {
    vi.setSystemTime(new Date(2025, 2, 8, h, min))
    const { wrapper } = await home([])
    expect(wrapper.find('.greeting').text()).toBe(word)
  })

  it('adds the name once the profile is known, on both layouts', async () => {
    const { wrapper } = await home([], 1120)
    expect(wrapper.find('.greeting').text()).toBe('晚上好')
    me.value = { display_name: '', username: 'lin' }
    await flushPromises()
    expect(wrapper.find('.greeting').text()).toBe('晚上好，lin')
    expect(wrapper.find('.date-line').text()).toBe('2025年3月8日星期六')
  })
})

describe('HomeView layout switch', () => {
  it.each([
    [390, '.tile.featured'],
    [1120, '.recent'],
  ])('at %i px asks the list once at start', async (width, layout) => {
    const { wrapper } = await home(PAST, width)
    expect(wrapper.find(layout).exists()).toBe(true)
    expect(m.listSleepRecords).toHaveBeenCalledTimes(1)
  })

  it('swaps the layout across 900 px and loads the nights afresh in the same phase', async () => {
    const { wrapper } = await home([SLEEPING, ...PAST], 390)
    const layout = () => (wrapper.find('.recent').exists() ? 'desktop' : wrapper.find('.tile.featured').exists() ? 'mobile' : '?')
    expect(layout()).toBe('mobile')
    for (const [width, expected, loads] of [[900, 'desktop', 2], [899, 'mobile', 3]] as const) {
      viewport(width)
      await flushPromises()
      expect(layout()).toBe(expected)
      expect(wrapper.find('.tonight').classes()).toContain('sleeping')
      expect(m.listSleepRecords).toHaveBeenCalledTimes(loads)
    }
  })
})

describe('HomeView tonight card', () => {
  it.each([
    { name: 'idle', records: PAST, pill: '未开始', body: '准备好了就开始今晚的记录', buttons: ['吃药'] },
    { name: 'medicated', records: [MEDICATED, ...PAST], pill: '等待入睡', body: '1h 15m|距服药 22:20', buttons: ['入睡'] },
    { name: 'sleeping', records: [SLEEPING, ...PAST], pill: '睡眠中', body: '30m|入睡 23:05', buttons: ['中途醒来', '结束睡眠'] },
    {
      name: 'sleeping after two wake-ups',
      records: [{ ...SLEEPING, wake_events: [{ id: 1, woke_at: '2025-03-08T15:20:00.000Z' }, { id: 2, woke_at: '2025-03-08T15:30:00.000Z' }] }, ...PAST],
      pill: '睡眠中',
      body: '30m|入睡 23:05 · 已醒 2 次',
      buttons: ['中途醒来', '结束睡眠'],
    },
  ])('$name', async ({ records, pill, body, buttons: expected }) => {
    for (const width of [390, 1120]) {
      const { wrapper, buttons } = await home(records, width)
      expect(wrapper.find('.tonight .pill').text()).toBe(pill)
      const clock = wrapper.find('.tonight .clock')
      const shown = clock.exists()
        ? `${clock.find('.clock-val').text()}|${clock.find('.clock-label').text()}`
        : wrapper.find('.tonight .hint').text()
      expect(shown).toBe(body)
      expect(buttons()).toEqual(expected)
      wrapper.unmount()
    }
  })

  it('shows dots and no buttons while loading', async () => {
    const { wrapper, buttons } = await home(new Promise(() => {}), 1120)
    expect(wrapper.find('.tonight .pill').text()).toBe('未开始')
    expect(wrapper.findAll('.tonight .dots i')).toHaveLength(3)
    expect(buttons()).toEqual([])
    expect(wrapper.findAll('.recent .dots i')).toHaveLength(3)
  })

  it('disables the night buttons while an action runs', async () => {
    let answer!: (v: { data: undefined }) => void
    m.startSleep.mockReturnValue(new Promise((r) => (answer = r)))
    const { wrapper, button } = await home([MEDICATED])
    await button('入睡').trigger('click')
    expect(m.startSleep).toHaveBeenCalledWith(9, { idempotencyKey: expect.any(String) })
    expect(wrapper.find('.tonight button').attributes('disabled')).toBeDefined()
    // Writes go one at a time: the next test's must not wait behind this one.
    answer({ data: undefined })
    await flushPromises()
  })

  it('opens the finished night', async () => {
    m.finishSleep.mockResolvedValue({ data: undefined })
    const { router, button } = await home([SLEEPING])
    await button('结束睡眠').trigger('click')
    await flushPromises()
    expect(m.finishSleep).toHaveBeenCalledWith(9, { idempotencyKey: expect.any(String) })
    expect(router.currentRoute.value.path).toBe('/sleep/9')
  })

  it('stays with the error line when finishing fails', async () => {
    m.finishSleep.mockRejectedValue(new ApiError(409))
    const { wrapper, router, button } = await home([SLEEPING])
    await button('结束睡眠').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/')
    expect(wrapper.find('.card-err').text()).toBe('操作失败，请重试')
    expect(button('结束睡眠').attributes('disabled')).toBeUndefined()
  })

  it('shows the load failure under an idle card', async () => {
    const { wrapper, buttons } = await home(Promise.reject(new Error('HTTP 500')), 1120)
    expect(wrapper.find('.card-err').text()).toBe('加载失败')
    expect(buttons()).toEqual(['吃药'])
    expect(wrapper.find('.recent .empty-title').text()).toBe('还没有记录')
  })
})

describe('HomeDesktop recent panel', () => {
  it('lists a watch-linked newest night without a wake time, leaving the card idle', async () => {
    const linked = record({
      id: 10,
      medication_at: '2025-03-08T13:00:00.000Z',
      effective_sleep_at: '2025-03-08T14:10:00.000Z',
      effective_source: 'device',
      effective_duration_minutes: 415,
      device_session: {} as SleepRecord['device_session'],
    })
    const { wrapper, router } = await home([linked, ...PAST], 1120)
    expect(wrapper.find('.tonight').classes()).toContain('idle')
    const rows = wrapper.findAll('.recent .row')
    expect(rows.map((r) => r.find('.row-date').text())).toEqual(['3月8日周六', '3月7日周五', '3月6日周四'])
    expect(rows[0].find('.row-time').text()).toBe('22:10表')
    expect(rows[0].findAll('.stat-val').map((s) => s.text())).toEqual(['6h 55m', '—'])
    expect(rows[2].find('.row-time').text()).toBe('21:30')
    await rows[1].find('button').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/sleep/8')
  })

  it('offers "查看全部 ›" beside an empty panel when only tonight exists', async () => {
    const { wrapper, router } = await home([MEDICATED], 1120)
    expect(wrapper.find('.recent .empty-title').text()).toBe('还没有记录')
    expect(wrapper.find('.recent .empty-sub').text()).toBe('从左边「吃药」开始你的第一夜')
    await wrapper.find('.recent .all.everything').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/sleep')
  })

  it('offers "趋势" in the recent panel header', async () => {
    const { wrapper, router } = await home([MEDICATED], 1120)
    expect(wrapper.findAll('.recent-head button').map((b) => b.text())).toEqual(['趋势', '查看全部 ›'])
    await wrapper.find('.recent .all.trends').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/sleep/trends')
  })

  it('hides "查看全部 ›" with no records, and shows at most five rows', async () => {
    expect((await home([], 1120)).wrapper.find('.recent .all').exists()).toBe(false)
    const many = Array.from({ length: 8 }, (_, i) => record({ id: 20 - i, wake_at: '2025-03-01T00:00:00.000Z' }))
    const { wrapper } = await home(many, 1120)
    expect(wrapper.findAll('.recent .row')).toHaveLength(5)
  })
})

describe('HomeMobile modules', () => {
  it.each([
    ['no records', [], null, '0 夜'],
    ['past nights only', PAST, null, '2 夜'],
    ['medicated', [MEDICATED], '已服药', null],
    ['sleeping', [SLEEPING], '睡眠中', null],
  ])('%s', async (_, records, badge, count) => {
    const { wrapper, router } = await home(records as SleepRecord[])
    const tile = wrapper.find('.tile.featured')
    expect(tile.find('.badge').exists() ? tile.find('.badge').text() : null).toBe(badge)
    expect(tile.find('.count').exists() ? tile.find('.count').text() : null).toBe(count)
    expect(wrapper.find('.recent').exists()).toBe(false)
    await tile.trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/sleep')
  })
})

describe('HomeView with taps the service does not have', () => {
  it('shows a tap kept offline at once with its mark and count, then the refusal of its later try, with change and discard', async () => {
    m.takeMedicationNow.mockRejectedValue('error sending request')
    const { wrapper, button } = await home(PAST, 1120)
    await button('吃药').trigger('click')
    await flushPromises()
    expect(wrapper.find('.tonight').classes()).toContain('medicated')
    expect(wrapper.find('.tonight .pending-mark').text()).toBe('待同步')
    expect(wrapper.find('.sync-count').text()).toBe('1 个操作待同步')
    expect(wrapper.find('.card-err').exists()).toBe(false)

    // Sent later, it is refused: the card says which tap and why, and keeps it for the person.
    m.takeMedicationNow.mockRejectedValue(new ApiError(422))
    await outbox.flush()
    await flushPromises()
    expect(wrapper.find('.tonight').classes()).toContain('idle')
    expect(wrapper.find('.failed-tap').text()).toBe('吃药 · 3月8日 23:35 未能保存')
    expect(wrapper.find('.failed-why').text()).toBe('时间或内容不被接受（时间顺序有误或晚于现在）')

    // 改时间: sent again at the moment typed, under a new key.
    const refusedKey = outbox.entries.value[0].key
    m.takeMedicationNow.mockResolvedValue({ data: { id: 30 } })
    m.listSleepRecords.mockResolvedValue({ data: [MEDICATED, ...PAST] })
    await wrapper.findAll('.failed-actions button').find((b) => b.text() === '改时间')!.trigger('click')
    await wrapper.find('.failed-change input').setValue('2025-03-08T22:50')
    await wrapper.find('.failed-change button').trigger('click')
    await flushPromises()
    expect(m.takeMedicationNow.mock.lastCall![0]).toMatchObject({ at: '2025-03-08T14:50:00.000Z' })
    expect(m.takeMedicationNow.mock.lastCall![0]!.idempotencyKey).not.toBe(refusedKey)
    expect(outbox.entries.value).toEqual([])
    expect(wrapper.find('.outbox-failed').exists()).toBe(false)
    expect(wrapper.find('.tonight').classes()).toContain('medicated')
  })

  it('drops a refused tap on 放弃', async () => {
    m.takeMedicationNow.mockRejectedValue('error sending request')
    const { wrapper, button } = await home(PAST)
    await button('吃药').trigger('click')
    await flushPromises()
    m.takeMedicationNow.mockRejectedValue(new ApiError(404))
    await outbox.flush()
    await flushPromises()
    expect(wrapper.find('.failed-why').text()).toBe('这条记录已不存在')
    await wrapper.findAll('.failed-actions button').find((b) => b.text() === '放弃')!.trigger('click')
    expect(outbox.entries.value).toEqual([])
    expect(wrapper.find('.outbox-failed').exists()).toBe(false)
    expect(wrapper.find('.sync-count').exists()).toBe(false)
  })
})
