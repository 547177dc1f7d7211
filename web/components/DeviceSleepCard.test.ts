import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import type { DeviceSession } from '../api/types'
import DeviceSleepCard from './DeviceSleepCard.vue'

function session(over: Partial<DeviceSession> = {}): DeviceSession {
  return {
    start_at: '2025-03-08T15:05:00.000Z',
    end_at: '2025-03-08T23:12:00.000Z',
    duration_minutes: 487,
    asleep_minutes: 452,
    stage_minutes: { deep: 90, light: 270 },
    awakenings: 0,
    wake_after_sleep_onset_minutes: 0,
    device_model: 'Amazfit GTR 4',
    origin_package: 'com.huami.watch.hmwatchmanager',
    source: 'health_connect',
    ...over,
  }
}

function card(over: Partial<DeviceSession> = {}, manual: number | null = null) {
  return mount(DeviceSleepCard, { props: { session: session(over), manualDurationMinutes: manual } })
}

describe('DeviceSleepCard', () => {
  it('splits the bar by the stage total and shows figures in local time', () => {
    const w = card()
    const segs = w.findAll('.bar .seg')
    expect(segs.map((s) => s.classes())).toEqual([
      ['seg', 'deep'],
      ['seg', 'light'],
    ])
    expect(segs.map((s) => (s.element as HTMLElement).style.width)).toEqual(['25%', '75%'])
    expect(segs[0].attributes('title')).toBe('深睡 1h 30m')
    expect(w.findAll('.legend li').map((li) => li.text())).toEqual(['深睡1h 30m', '浅睡4h 30m'])
    expect(w.find('.fig-val').text()).toBe('7h 32m')
    expect(w.find('.fig-val.dim').text()).toBe('23:05 – 07:12')
    expect(w.findAll('.fig-label')[1].text()).toBe('卧床 8h 7m')
  })

  it('draws stages in the fixed order, skipping zero and unknown keys, with unrounded widths', () => {
    const w = card({
      stage_minutes: { awake: 10, light: 0, rem: 20, deep: 30, bogus: 99 } as DeviceSession['stage_minutes'],
    })
    const segs = w.findAll('.bar .seg')
    expect(segs.map((s) => s.classes()[1])).toEqual(['deep', 'rem', 'awake'])
    expect((segs[0].element as HTMLElement).style.width).toBe('50%')
    expect(parseFloat((segs[1].element as HTMLElement).style.width)).toBeCloseTo(100 / 3, 10)
    expect(w.findAll('.legend li')).toHaveLength(3)
  })

  it.each([
    ['empty', {}],
    ['all zero', { deep: 0, rem: 0, light: 0 }],
  ])('shows the no-stages line when stage_minutes is %s', (_, stage_minutes) => {
    const w = card({ stage_minutes })
    expect(w.find('.bar').exists()).toBe(false)
    expect(w.find('.legend').exists()).toBe(false)
    expect(w.find('.no-stages').text()).toBe('这条记录没有分期数据')
  })

  it.each([
    [{}, 'Amazfit GTR 4'],
    [{ device_model: '' }, 'com.huami.watch.hmwatchmanager'],
    [{ device_model: '', origin_package: '' }, 'health_connect'],
  ])('names the source by fallback %#', (over, shown) => {
    expect(card(over).find('.src').text()).toBe(shown)
  })

  it.each([
    [null, 452, null, null],
    [464, 452, '少 -12m', 'less'],
    [452, 452, '多 0m', 'more'],
    [377, 452, '多 1h 15m', 'more'],
    [527, 452, '少 -1h 15m', 'less'],
  ])('compares with the manual duration %s', (manual, asleep, text, tone) => {
    const w = card({ asleep_minutes: asleep }, manual)
    if (text === null) {
      expect(w.find('.diff').exists()).toBe(false)
      return
    }
    expect(w.find('.diff').text()).toBe(`比手动记录 ${text}`)
    expect(w.find('.diff span').classes()).toEqual(['mono', tone])
  })

  it.each([
    [59, '59m'],
    [60, '1h 0m'],
    [0, '0m'],
  ])('writes %i minutes as %s', (m, text) => {
    expect(card({ asleep_minutes: m }).find('.fig-val').text()).toBe(text)
  })
})
