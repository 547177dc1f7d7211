import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import type { DiaryWeek, FigureTrend, SleepStats, StatsNight } from '../../api/trends'
import DiarySheet from './DiarySheet.vue'

const none = (): FigureTrend => ({
  nights: 0,
  mean: null,
  median: null,
  previous: { nights: 0, mean: null, median: null },
  change: { mean: null, median: null },
})
const zolpidem = { name: '唑吡坦', strength: 10, unit: 'mg' }

function night(date: string, over: Partial<StatsNight> = {}): StatsNight {
  return {
    id: +date.slice(8),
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

function week(from: string, to: string, over: Partial<DiaryWeek> = {}): DiaryWeek {
  return {
    from,
    to,
    nights: 1,
    latency_minutes: 30,
    waso_minutes: 15,
    total_sleep_minutes: 405,
    in_bed_minutes: 480,
    efficiency_percent: 84.4,
    dose: 5,
    planned_dose: 5,
    watch: null,
    ...over,
  }
}

function sheet(nights: StatsNight[], weeks: DiaryWeek[], to = '2026-03-14') {
  const summary = Object.fromEntries(
    ['medication_clock', 'latency_minutes', 'duration_minutes', 'wake_ups', 'in_bed_minutes', 'efficiency_percent', 'waso_minutes'].map((k) => [k, none()]),
  )
  const stats = {
    from: '2026-03-01',
    to,
    tz: 'Asia/Shanghai',
    previous: { from: '2026-02-15', to: '2026-02-28' },
    nights,
    summary: { ...summary, stage_minutes: {} },
    weeks,
    plan: {
      medication_id: 1,
      start_date: '2026-02-20',
      steps: [
        { dose: 10, days: 14, from: '2026-02-20', to: '2026-03-05' },
        { dose: 5, days: null, from: '2026-03-06', to: null },
      ],
    },
  } as SleepStats & { weeks: DiaryWeek[] }
  return mount(DiarySheet, { props: { stats, name: '林' } })
}

const table = (el: Element) =>
  [...el.querySelectorAll('tr')].map((r) => [...r.querySelectorAll('th, td')].map((c) => c.textContent?.trim()))

describe('DiarySheet', () => {
  it('writes a column a night and the diary\'s items in its order, blank where nothing was recorded', () => {
    const full = night('2026-03-02', {
      medication: zolpidem,
      dose: 5,
      planned_dose: 10,
      dose_differs: true,
      in_bed_at: '2026-03-02T22:10:00+08:00',
      out_of_bed_at: '2026-03-03T07:05:00+08:00',
      wake_at: '2026-03-03T06:40:00+08:00',
      early_wake_minutes: 20,
      wake_ups: 2,
      wake_up_minutes: 25,
      quality: 4,
      rested: 2,
      nap_count: 1,
      nap_minutes: 30,
      caffeine_count: 2,
      caffeine_last_at: '2026-03-02T15:00:00+08:00',
      alcohol_count: 0,
      notes: '头疼',
    })
    const bare = night('2026-03-03', { dose: 0, medication: null, latency_minutes: null, wake_ups: null, sleep_at: null })
    const wrapper = sheet([full, bare], [week('2026-03-01', '2026-03-07'), week('2026-03-08', '2026-03-14', { dose: null, nights: 0 })])
    const [nights] = wrapper.findAll('.cd-nights')
    const rows = table(nights.element)
    // The header and the first three of seven days: 3月1日 had no night.
    expect(rows[0].slice(0, 4)).toEqual(['', '3月1日 周日', '3月2日 周一', '3月3日 周二'])
    expect(rows.slice(1).map((r) => r.slice(0, 4))).toEqual([
      ['药物与剂量', '', '唑吡坦 5 mg（½ 片） · 计划 10 mg', '未服药'],
      ['上床时间', '', '22:10', ''],
      ['尝试入睡时间', '', '22:30', '22:30'],
      ['入睡用时', '', '30m', ''],
      ['夜间醒来次数', '', '2', ''],
      ['醒来共计分钟', '', '25m', ''],
      ['最后醒来时间', '', '06:40（早醒 20m）', ''],
      ['起床时间', '', '07:05', ''],
      ['睡眠质量', '', '4 · 较好', ''],
      ['醒后精神', '', '2 · 稍有', ''],
      ['小睡', '', '1 次 · 30m', ''],
      ['咖啡因', '', '2 次 · 末次 15:00', ''],
      ['酒精', '', '无', ''],
      ['备注', '', '头疼', ''],
    ])
    expect(rows[0]).toHaveLength(8)
    expect(wrapper.find('.cd-week-title').text()).toBe('第 1 周 · 3月1日 – 3月7日 · 减药第 1–2 步 · 每晚 10 mg（1 片） → 5 mg（½ 片） · 平均剂量 5 mg')
    expect(wrapper.findAll('.cd-week-title')[1].text()).toBe('第 2 周 · 3月8日 – 3月14日 · 减药第 2 步 · 每晚 5 mg（½ 片）')
    expect(table(wrapper.find('.cd-means').element)).toEqual([
      ['', '入睡用时', '入睡后清醒', '总睡眠时间', '卧床时间', '睡眠效率', '晚数'],
      ['本周平均', '30m', '15m', '6h 45m', '8h 0m', '84%', '1'],
    ])
    expect(wrapper.find('.cd-formulas').text()).toContain('睡眠效率 = 总睡眠时间 ÷ 卧床时间 × 100%')
    expect(wrapper.text()).not.toContain('手表')
  })

  it('adds the watch\'s figures on rows of their own only in a week with watch nights', () => {
    const watch = { device: true, duration_minutes: 400, in_bed_minutes: 470, efficiency_percent: 85, waso_minutes: 22 }
    const wrapper = sheet(
      [night('2026-03-02', watch), night('2026-03-09')],
      [
        week('2026-03-01', '2026-03-07', { watch: { nights: 1, in_bed_minutes: 470, efficiency_percent: 85, waso_minutes: 22, duration_minutes: 400 } }),
        week('2026-03-08', '2026-03-14'),
      ],
    )
    const [first, second] = wrapper.findAll('.cd-week')
    expect(table(first.find('.cd-nights').element).at(-1)!.slice(0, 3)).toEqual(['手表', '', '睡 6h 40m · 卧床 7h 50m · 效率 85% · 清醒 22m'])
    expect(table(first.find('.cd-means').element)[2]).toEqual(['手表平均', '', '22m', '6h 40m', '7h 50m', '85%', '1'])
    expect(second.text()).not.toContain('手表')
  })

  it('puts two weeks on a page, the formulas at the foot of each', () => {
    const weeks = [
      week('2026-03-01', '2026-03-07'),
      week('2026-03-08', '2026-03-14'),
      week('2026-03-15', '2026-03-21'),
      week('2026-03-22', '2026-03-28'),
      week('2026-03-29', '2026-04-04'),
    ]
    const wrapper = sheet([night('2026-03-02')], weeks, '2026-03-30')
    const pages = wrapper.findAll('.cd-page')
    expect(pages.map((p) => p.findAll('.cd-week').length)).toEqual([2, 2, 1])
    expect(pages.every((p) => p.find('.cd-formulas').exists())).toBe(true)
    // The period's last block ends with the period, not a week later.
    expect(pages[2].findAll('.cd-nights thead th')).toHaveLength(3)
  })
})
