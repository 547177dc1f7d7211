import { flushPromises } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import type { FigureTrend } from '../api/trends'
import { clockText } from '../format'
import { askEarly, changeText, detailLine, periodDates, rollingMedian, summaryLine, useTrends } from './useTrends'

const trend = (over: Partial<FigureTrend>): FigureTrend => ({
  nights: 12,
  mean: 30,
  median: 28,
  previous: { nights: 10, mean: 35, median: 34 },
  change: { mean: -5, median: -6 },
  ...over,
})

describe('summaryLine and detailLine', () => {
  it.each([
    [{ label: '入睡延迟', kind: 'minutes' as const }, trend({}), '入睡延迟 中位 28m · 比上期 −6m'],
    [{ label: '睡眠时长', kind: 'minutes' as const }, trend({ median: 425, change: { mean: 0, median: 65 } }), '睡眠时长 中位 7h 5m · 比上期 +1h 5m'],
    [{ label: '夜醒', kind: 'count' as const }, trend({ median: 1.5, change: { mean: 0, median: 0.5 } }), '夜醒 中位 1.5 次 · 比上期 +0.5 次'],
    [{ label: '睡眠效率', kind: 'percent' as const }, trend({ median: 91, change: { mean: 0, median: 0 } }), '睡眠效率 中位 91% · 比上期 持平'],
    [{ label: '服药时间', kind: 'clock' as const }, trend({ median: 1365, change: { mean: 0, median: -20 } }), '服药时间 中位 22:45 · 比上期 −20m'],
    // No nights before: no comparison rather than a made-up one.
    [{ label: '入睡延迟', kind: 'minutes' as const }, trend({ change: { mean: null, median: null } }), '入睡延迟 中位 28m'],
    [{ label: '入睡延迟', kind: 'minutes' as const }, trend({ nights: 0, median: null, change: { mean: null, median: null } }), '入睡延迟 中位 —'],
  ])('%o', (def, t, line) => {
    expect(summaryLine(def, t)).toBe(line)
  })

  it('names the spread of the medication time and the nights a summary rests on', () => {
    expect(detailLine({ kind: 'clock' }, trend({ mean: 1381.4, spread: 19.5, nights: 4 }))).toBe('平均 23:01 · 波动 ±20m · 4 晚')
    expect(detailLine({ kind: 'minutes' }, trend({ mean: null, nights: 0 }))).toBe('平均 — · 0 晚')
  })
})

describe('clock and period helpers', () => {
  it('wraps clock times past midnight and rounds changes', () => {
    expect([clockText(1439.6), clockText(1470), clockText(0)]).toEqual(['00:00', '00:30', '00:00'])
    expect(changeText('minutes', -0.01)).toBe('持平')
  })

  it.each([
    // [now, nights, from, to]: until noon the current night is last evening's.
    [new Date(2026, 2, 3, 1, 0), 7, '2026-02-24', '2026-03-02'],
    [new Date(2026, 2, 3, 11, 59), 1, '2026-03-02', '2026-03-02'],
    [new Date(2026, 2, 3, 12, 0), 7, '2026-02-25', '2026-03-03'],
    [new Date(2026, 11, 16, 22, 0), 365, '2025-12-17', '2026-12-16'],
    [new Date(2027, 0, 1, 0, 8), 30, '2026-12-02', '2026-12-31'],
  ])('counts the period back from the current night at %s', (now, nights, from, to) => {
    expect(periodDates(nights, now)).toEqual({ from, to })
  })
})

describe('rollingMedian', () => {
  it('takes the last seven valued nights, skips missing nights and waits for three', () => {
    expect(rollingMedian([10, null, 30, 20, 90, 40, 50, 60, 70, 5])).toEqual([null, null, null, 20, 25, 30, 35, 40, 50, 50])
  })
})

describe('useTrends', () => {
  it('keeps the answer of the last period asked for, not of the slowest', async () => {
    let release!: (v: unknown) => void
    const slow = new Promise((r) => (release = r))
    const fetch = vi
      .fn()
      .mockReturnValueOnce(slow)
      .mockResolvedValueOnce({ data: { nights: [], from: 'b' } })
    const t = useTrends(fetch as never)
    void t.load(365)
    await t.load(7)
    release({ data: { nights: [], from: 'a' } })
    await flushPromises()
    expect(t.period.value).toBe(7)
    expect((t.stats.value as { from: string }).from).toBe('b')
    expect(t.loading.value).toBe(false)
  })

  it('takes the answer asked for on entering once, and asks afresh after that', async () => {
    const early = vi.fn().mockResolvedValue({ data: { nights: [], from: 'early' } })
    const fetch = vi.fn().mockResolvedValue({ data: { nights: [], from: 'later' } })
    askEarly(early as never)
    const t = useTrends(fetch as never)
    await t.load()
    expect((t.stats.value as { from: string }).from).toBe('early')
    expect(fetch).not.toHaveBeenCalled()
    await t.load()
    expect((t.stats.value as { from: string }).from).toBe('later')
  })

  it('says the load failed', async () => {
    const t = useTrends((() => Promise.reject(new Error('x'))) as never)
    await t.load()
    expect(t.error.value).toBe('加载失败')
  })
})
