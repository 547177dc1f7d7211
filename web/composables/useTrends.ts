// The trends screen's figures: which period, the service's answer, and the texts and series
// the summaries and charts show. The text rules live here so they are tested without rendering.
import { ref, shallowRef } from 'vue'
import { importRecords } from '../api/mutations'
import {
  exportSleep,
  getSleepStats,
  type FigureName,
  type FigureTrend,
  type SleepStats,
  type StatsNight,
} from '../api/trends'
import type { TaperPlan } from '../api/diary'
import type { DoseMedication } from '../diary/format'
import { clockText, formatMinutes, localDay } from '../format'
import { NIGHT_DAY_START, nightDay } from '../night'
import { loadFailureText } from './useResource'

export const PERIODS = [7, 30, 90, 365] as const
export type Period = (typeof PERIODS)[number]

/** Fewer nights than this give no trend, only the empty state. */
export const MIN_NIGHTS = 3
export const EMPTY_TEXT = '记录满 3 晚后显示趋势'

export type FigureKind = 'clock' | 'minutes' | 'count' | 'percent'

export interface FigureDef {
  key: FigureName
  label: string
  kind: FigureKind
  /** Shown only when some night of the period was measured by the watch. */
  watch?: boolean
}

export const FIGURES: FigureDef[] = [
  { key: 'medication_clock', label: '服药时间', kind: 'clock' },
  { key: 'latency_minutes', label: '入睡延迟', kind: 'minutes' },
  { key: 'duration_minutes', label: '睡眠时长', kind: 'minutes' },
  { key: 'wake_ups', label: '夜醒', kind: 'count' },
  { key: 'in_bed_minutes', label: '卧床时间', kind: 'minutes', watch: true },
  { key: 'efficiency_percent', label: '睡眠效率', kind: 'percent', watch: true },
  { key: 'waso_minutes', label: '入睡后清醒', kind: 'minutes', watch: true },
]

/** The stages whose nightly minutes the trends summarise, in the service's order. */
export const TREND_STAGES: ReadonlySet<string> = new Set(['deep', 'light', 'rem', 'awake'])

export { nightDay }

/** The last `nights` nights' dates, up to and including the current night's. */
export function periodDates(nights: number, now = new Date()): { from: string; to: string } {
  const to = nightDay(now)
  const last = new Date(+to.slice(0, 4), +to.slice(5, 7) - 1, +to.slice(8, 10))
  const first = new Date(last.getFullYear(), last.getMonth(), last.getDate() - (nights - 1))
  return { from: localDay(first), to }
}

/** Minutes on a noon-to-noon clock, so 23:30 and 00:30 lie an hour apart. */
export function eveningClock(minutes: number): number {
  return minutes < NIGHT_DAY_START ? minutes + 1440 : minutes
}

/** A value of a figure as shown; "—" when missing. */
export function valueText(kind: FigureKind, v: number | null | undefined): string {
  if (v === null || v === undefined) return '—'
  switch (kind) {
    case 'clock':
      return clockText(v)
    case 'minutes':
      return formatMinutes(Math.round(v))
    case 'count':
      return `${Number.isInteger(v) ? v : v.toFixed(1)} 次`
    case 'percent':
      return `${Math.round(v)}%`
  }
}

/** A change with its sign: "+15m", "−6m", "+0.5 次"; zero is "持平". */
export function changeText(kind: FigureKind, d: number): string {
  if (Math.abs(d) < 0.05) return '持平'
  const sign = d > 0 ? '+' : '−'
  const a = Math.abs(d)
  const body = kind === 'clock' ? formatMinutes(Math.round(a)) : valueText(kind, a)
  return sign + body
}

/** "入睡延迟 中位 28m · 比上期 −6m"; the comparison only when the previous period had nights. */
export function summaryLine(def: Pick<FigureDef, 'label' | 'kind'>, t: FigureTrend): string {
  let line = `${def.label} 中位 ${valueText(def.kind, t.median)}`
  if (t.change.median !== null) line += ` · 比上期 ${changeText(def.kind, t.change.median)}`
  return line
}

/** "平均 7h 5m · 12 晚" and, for the medication clock, its spread. */
export function detailLine(def: Pick<FigureDef, 'kind'>, t: FigureTrend): string {
  const parts = [`平均 ${valueText(def.kind, t.mean)}`]
  if (def.kind === 'clock' && t.spread !== null && t.spread !== undefined)
    parts.push(`波动 ±${formatMinutes(Math.round(t.spread))}`)
  parts.push(`${t.nights} 晚`)
  return parts.join(' · ')
}

/** A figure's value of one night; clock times on the noon-to-noon clock. */
export function nightValue(n: StatsNight, key: FigureName): number | null {
  if (key === 'medication_clock') return eveningClock(n.medication_clock)
  return n[key]
}

/**
 * Median of each value with up to `window - 1` valued nights before it; null where a night has
 * no value or fewer than `min` values are in reach.
 */
export function rollingMedian(values: (number | null)[], window = 7, min = MIN_NIGHTS): (number | null)[] {
  const seen: number[] = []
  return values.map((v) => {
    if (v === null) return null
    seen.push(v)
    const part = seen.slice(-window)
    if (part.length < min) return null
    const s = [...part].sort((a, b) => a - b)
    const mid = s.length >> 1
    return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2
  })
}

/** The caption of the nights marked as worse after a taper step: something to talk about, not an alarm. */
export const REBOUND_TEXT = '减量后变差，可与医生讨论'

/** The medication the doses are written in: the latest night's (a plan's dose is in its unit too). */
export function doseMedication(nights: StatsNight[]): DoseMedication | null {
  for (let i = nights.length - 1; i >= 0; i--) {
    const m = nights[i].medication
    if (m) return m
  }
  return null
}

/** The plan's step (index from 0) a date falls in; null before the plan or after a closed last step. */
export function planStepAt(plan: TaperPlan | null | undefined, date: string): number | null {
  if (!plan) return null
  const i = plan.steps.findIndex((s) => s.from <= date && (s.to === null || date <= s.to))
  return i < 0 ? null : i
}

/** The nights marked as worse than the week before their step, with the figures that were. */
export function reboundNights(nights: StatsNight[]): StatsNight[] {
  return nights.filter((n) => (n.rebound?.length ?? 0) > 0)
}

export const FIRST_PERIOD: Period = 30

type StatsAnswer = ReturnType<typeof getSleepStats>
let early: { from: string; to: string; answer: StatsAnswer } | null = null

/**
 * Asks for the first period's figures before the screen is mounted (while the screen it
 * replaces is still being taken down); the screen's first load takes this answer.
 */
export function askEarly(fetchStats = getSleepStats) {
  const { from, to } = periodDates(FIRST_PERIOD)
  const answer = fetchStats(from, to)
  answer.catch(() => {})
  early = { from, to, answer }
}

export function useTrends(fetchStats = getSleepStats) {
  const period = ref<Period>(FIRST_PERIOD)
  const stats = shallowRef<SleepStats | null>(null)
  const loading = ref(true)
  const error = ref('')
  let asked = 0

  async function load(nights: Period = period.value) {
    period.value = nights
    const mine = ++asked
    loading.value = true
    error.value = ''
    try {
      const { from, to } = periodDates(nights)
      const pending = early?.from === from && early.to === to ? early.answer : fetchStats(from, to)
      early = null
      const answer = (await pending).data
      if (mine === asked) stats.value = answer
    } catch (e) {
      if (mine === asked) error.value = loadFailureText(e)
    } finally {
      if (mine === asked) loading.value = false
    }
  }

  /** The figures of the last `nights` nights, apart from the screen's period (the printed diary). */
  async function statsOf(nights: number): Promise<SleepStats> {
    const { from, to } = periodDates(nights)
    return (await fetchStats(from, to)).data
  }

  return {
    period,
    stats,
    loading,
    error,
    load,
    statsOf,
    exportFile: async (format: 'csv' | 'json') => (await exportSleep(format)).data,
    importFile: async (file: string) => (await importRecords(file)).data,
  }
}
