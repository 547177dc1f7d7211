import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../api/trends', async (actual) => ({
  ...(await actual<typeof import('../api/trends')>()),
  getSleepStats: vi.fn(),
  exportSleep: vi.fn(),
  importSleep: vi.fn(),
}))
vi.mock('../api/sleep', () => ({ fetchMe: vi.fn(async () => ({ display_name: '林', username: 'lin' })) }))

import {
  exportSleep,
  getSleepStats,
  importSleep,
  type DiaryWeek,
  type FigureTrend,
  type SleepStats,
  type StatsNight,
} from '../api/trends'
import { useMe } from '../composables/useMe'
import SleepTrendsView from './SleepTrendsView.vue'
import { mountAt } from '../test/screens'

enableAutoUnmount(afterEach)
const stats = vi.mocked(getSleepStats)

const none = (): FigureTrend => ({
  nights: 0,
  mean: null,
  median: null,
  previous: { nights: 0, mean: null, median: null },
  change: { mean: null, median: null },
})

function night(day: number, over: Partial<StatsNight> = {}): StatsNight {
  const date = `2026-03-${String(day).padStart(2, '0')}`
  return {
    id: day,
    date,
    medication_at: `${date}T22:30:00+08:00`,
    medication_clock: 1350,
    sleep_at: `${date}T23:00:00+08:00`,
    wake_at: null,
    notes: null,
    latency_minutes: 30,
    duration_minutes: 420,
    wake_ups: 1,
    device: false,
    in_bed_minutes: null,
    efficiency_percent: null,
    waso_minutes: null,
    stage_minutes: null,
    ...over,
  }
}

function answer(nights: StatsNight[], summary: Partial<SleepStats['summary']> = {}): SleepStats {
  return {
    from: '2026-03-01',
    to: '2026-03-30',
    tz: 'Asia/Shanghai',
    previous: { from: '2026-01-30', to: '2026-02-28' },
    nights,
    summary: {
      medication_clock: none(),
      latency_minutes: none(),
      duration_minutes: none(),
      wake_ups: none(),
      in_bed_minutes: none(),
      efficiency_percent: none(),
      waso_minutes: none(),
      stage_minutes: {},
      ...summary,
    },
  }
}

async function open(a: SleepStats) {
  stats.mockResolvedValue({ data: a })
  const mounted = await mountAt(SleepTrendsView, '/sleep/trends')
  await flushPromises()
  return mounted
}

beforeEach(() => {
  stats.mockReset()
  vi.mocked(exportSleep).mockReset()
  vi.mocked(importSleep).mockReset()
})

describe('SleepTrendsView', () => {
  it.each([[[]], [[night(1), night(2)]]])('shows the empty state below three nights (%#)', async (nights) => {
    const { wrapper } = await open(answer(nights))
    expect(wrapper.find('.empty-title').text()).toBe('记录满 3 晚后显示趋势')
    expect(wrapper.find('svg').exists()).toBe(false)
    // Export and import stay reachable: an empty log can take a backup in.
    expect(wrapper.findAll('.act').map((b) => b.text())).toEqual(['导出 CSV', '导出 JSON', '导入备份', '导入其他应用的睡眠', '打印睡眠日记'])
  })

  it('summarises each figure with its change and draws a chart only where three nights carry it', async () => {
    const nights = [night(1), night(2, { latency_minutes: null }), night(3, { latency_minutes: null }), night(4)]
    const { wrapper } = await open(
      answer(nights, {
        medication_clock: { ...none(), nights: 4, mean: 1350, median: 1350, spread: 0, previous: { nights: 3, mean: 1330, median: 1335 }, change: { mean: 20, median: 15 } },
        latency_minutes: { ...none(), nights: 2, mean: 30, median: 30 },
        duration_minutes: { ...none(), nights: 4, mean: 420, median: 420, previous: { nights: 2, mean: 450, median: 450 }, change: { mean: -30, median: -30 } },
        wake_ups: { ...none(), nights: 4, mean: 1, median: 1 },
      }),
    )
    const figures = wrapper.findAll('.figure')
    expect(figures.map((f) => f.find('.figure-line').text())).toEqual([
      '服药时间 中位 22:30 · 比上期 +15m',
      '入睡延迟 中位 30m',
      '睡眠时长 中位 7h 0m · 比上期 −30m',
      '夜醒 中位 1 次',
    ])
    expect(figures[0].find('.figure-detail').text()).toBe('平均 22:30 · 波动 ±0m · 4 晚')
    expect(figures.map((f) => f.find('svg').exists())).toEqual([true, false, true, true])
    expect(figures[1].find('.figure-empty').text()).toBe('记录满 3 晚后显示趋势')
    // The chart's text equivalent names every night.
    expect(figures[2].find('desc').text()).toBe('3月1日 7h 0m；3月2日 7h 0m；3月3日 7h 0m；3月4日 7h 0m')
    expect(figures[2].findAll('circle')).toHaveLength(4)
  })

  it('adds the watch figures and stages only when the period has watch nights', async () => {
    const watch = { device: true, in_bed_minutes: 480, efficiency_percent: 92, waso_minutes: 20, stage_minutes: { deep: 60 } }
    const { wrapper } = await open(
      answer([night(1, watch), night(2, watch), night(3, watch)], {
        efficiency_percent: { ...none(), nights: 3, mean: 92, median: 92 },
        stage_minutes: { deep: { ...none(), nights: 3, mean: 60, median: 60 } },
      }),
    )
    const lines = wrapper.findAll('.figure-line').map((l) => l.text())
    expect(lines).toContain('睡眠效率 中位 92%')
    expect(wrapper.find('.stage-line').text()).toBe('深睡 中位 1h 0m')
  })

  it('asks again when another period is chosen', async () => {
    const { wrapper } = await open(answer([]))
    await wrapper.findAll('.tab')[3].trigger('click')
    await flushPromises()
    const [from, to] = stats.mock.calls[1]
    expect((Date.parse(to) - Date.parse(from)) / 86_400_000).toBe(364)
    expect(wrapper.find('.tab.on').text()).toBe('365 晚')
  })

  it('imports a chosen file and reports what it created and skipped, or that nothing changed', async () => {
    const { wrapper } = await open(answer([]))
    const input = wrapper.find('input[type=file]')
    const choose = async (text: string) => {
      Object.defineProperty(input.element, 'files', { value: [new File([text], 'backup.json')], configurable: true })
      await input.trigger('change')
      await flushPromises()
    }
    vi.mocked(importSleep).mockResolvedValueOnce({ data: { created: 3, skipped: 2 } })
    await choose('{"format":"lunaro-sleep-export"}')
    expect(vi.mocked(importSleep).mock.calls[0][0]).toBe('{"format":"lunaro-sleep-export"}')
    expect(wrapper.find('.status').text()).toBe('已导入 3 晚，跳过已有的 2 晚')
    expect(stats).toHaveBeenCalledTimes(2)

    vi.mocked(importSleep).mockRejectedValueOnce(new Error('400'))
    await choose('date,notes')
    expect(wrapper.find('.status.err').text()).toBe('导入失败，文件有误，未做任何改动')
  })

  it('prints the diary of the chosen nights with a row each', async () => {
    const { wrapper } = await open(answer([]))
    const print = vi.fn()
    window.print = print
    stats.mockResolvedValueOnce({ data: answer([night(1, { notes: '头疼' }), night(2, { wake_at: '2026-03-03T06:40:00+08:00' })]) })
    await wrapper.find('.act.print').trigger('click')
    await flushPromises()
    expect(print).toHaveBeenCalledOnce()
    const rows = [...document.querySelectorAll('.diary-print .diary-row')].map((r) =>
      [...r.querySelectorAll('td')].map((c) => c.textContent),
    )
    expect(rows).toEqual([
      ['3月1日 周日', '22:30', '23:00（30m）', '1', '—', '7h 0m', '', '头疼'],
      ['3月2日 周一', '22:30', '23:00（30m）', '1', '06:40', '7h 0m', '', ''],
    ])
    expect(document.querySelector('.diary-head p')?.textContent).toContain('林 · 2026年3月1日 – 2026年3月30日')
  })
})

describe('SleepTrendsView with the doctor\'s diary', () => {
  const me = useMe().me
  const zolpidem = { name: '唑吡坦', strength: 10, unit: 'mg' }
  const plan = {
    medication_id: 1,
    start_date: '2026-03-01',
    steps: [
      { dose: 10, days: 7, from: '2026-03-01', to: '2026-03-07' },
      { dose: 7.5, days: 14, from: '2026-03-08', to: '2026-03-21' },
      { dose: 5, days: null, from: '2026-03-22', to: null },
    ],
  }
  const week = (from: string, to: string, over: Partial<DiaryWeek> = {}): DiaryWeek => ({
    from,
    to,
    nights: 7,
    latency_minutes: 30,
    waso_minutes: 20,
    total_sleep_minutes: 400,
    in_bed_minutes: 480,
    efficiency_percent: 83,
    dose: 10,
    planned_dose: 10,
    watch: null,
    ...over,
  })
  const diaryAnswer = () => {
    const nights = [
      night(1, { medication: zolpidem, dose: 10, planned_dose: 10, rebound: [] }),
      night(8, { medication: zolpidem, dose: 10, planned_dose: 7.5, dose_differs: true, rebound: [] }),
      night(9, { medication: zolpidem, dose: 7.5, planned_dose: 7.5, rebound: ['latency_minutes'] }),
      night(10, { medication: zolpidem, dose: 7.5, planned_dose: 7.5, rebound: ['latency_minutes', 'waso_minutes'] }),
    ]
    return {
      ...answer(nights, { dose: { ...none(), nights: 4, mean: 8.75, median: 8.75 } }),
      weeks: [week('2026-03-01', '2026-03-07'), week('2026-03-08', '2026-03-14', { dose: 8.3, planned_dose: 7.5, latency_minutes: 45 })],
      plan,
    }
  }

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2026, 2, 10, 21, 0))
  })
  afterEach(() => {
    vi.useRealTimers()
    me.value = null
  })

  it('shows the dose step by step beside the weekly figures, with the nights worse after a step', async () => {
    const { wrapper } = await open(diaryAnswer())
    me.value = { display_name: '林', username: 'lin', features: ['diary'] }
    await flushPromises()
    const taper = wrapper.find('.taper')
    expect(taper.find('.figure-line').text()).toBe('剂量与每周睡眠')
    expect(taper.find('.figure-detail').text()).toBe('减药计划 第 2 / 3 步 · 今晚 7.5 mg（¾ 片） · 实际中位 8.75 mg')
    // The rings: the 9th's latency, the 10th's latency and wake time.
    expect(taper.findAll('.band.latency_minutes .rebound')).toHaveLength(2)
    expect(taper.findAll('.band.waso_minutes .rebound')).toHaveLength(1)
    expect(taper.find('.rebound-note').text()).toBe('减量后变差，可与医生讨论3月9日、3月10日')
    expect(taper.findAll('.doses circle.off')).toHaveLength(1)
    expect(taper.find('desc').text()).toBe(
      '3月1日起 剂量 10 mg（计划 10 mg） 入睡延迟 30m 入睡后清醒 20m 总睡眠 6h 40m；' +
        '3月8日起 剂量 8.3 mg（计划 7.5 mg） 入睡延迟 45m 入睡后清醒 20m 总睡眠 6h 40m',
    )
    // The figures stay as they were, below.
    expect(wrapper.findAll('.figure').length).toBeGreaterThan(1)
  })

  it.each([
    ['a service that keeps no diary', { features: [] }, true],
    ['an answer without weeks', { features: ['diary'] }, false],
  ])('is the screen of today on %s', async (_, profile, withWeeks) => {
    const a = diaryAnswer()
    const { wrapper } = await open(withWeeks ? a : { ...a, weeks: undefined, plan: undefined })
    me.value = { display_name: '林', username: 'lin', ...profile }
    await flushPromises()
    expect(wrapper.find('.taper').exists()).toBe(false)
    expect(wrapper.find('.rebound-note').exists()).toBe(false)
  })

  it('prints the diary in its own layout, a column a night, with the weeks\' means', async () => {
    const { wrapper } = await open(diaryAnswer())
    me.value = { display_name: '林', username: 'lin', features: ['diary'] }
    window.print = vi.fn()
    stats.mockResolvedValueOnce({ data: diaryAnswer() })
    await wrapper.find('.act.print').trigger('click')
    await flushPromises()
    expect(window.print).toHaveBeenCalledOnce()
    expect(document.querySelector('.diary-print .diary-row')).toBeNull()
    const doses = [...document.querySelectorAll('.diary-print .cd-row')].find((r) => r.querySelector('th')?.textContent === '药物与剂量')
    expect([...doses!.querySelectorAll('td')].slice(0, 2).map((c) => c.textContent)).toEqual(['唑吡坦 10 mg（1 片）', ''])
    expect(document.querySelectorAll('.diary-print .cd-mean')).toHaveLength(2)
    window.dispatchEvent(new Event('afterprint'))
    expect(document.querySelector('.diary-print')).toBeNull()
  })

  it.each([
    ['before the plan', new Date(2026, 1, 20, 21, 0), '减药计划 3月1日 开始'],
    ['in the open last step', new Date(2026, 5, 1, 21, 0), '减药计划 第 3 / 3 步 · 今晚 5 mg（½ 片）'],
  ])('names the plan %s', async (_, now, line) => {
    vi.setSystemTime(now)
    const a = diaryAnswer()
    const { wrapper } = await open({ ...a, summary: { ...a.summary, dose: none() } })
    me.value = { display_name: '林', username: 'lin', features: ['diary'] }
    await flushPromises()
    expect(wrapper.find('.taper .figure-detail').text()).toBe(line)
  })
})
