// The trends figures, export and import endpoints. Failures pass through unchanged.
import { apiClient, type ApiResult, type WriteOptions } from './client'
import type { Medication, SleepDiaryFields, TaperPlan } from './diary'

/** One figure over a period: how many nights it rests on, mean and median (null without nights). */
export interface FigureSummary {
  nights: number
  mean: number | null
  median: number | null
  /** Standard deviation in minutes; medication clock time only. */
  spread?: number | null
}

export interface FigureTrend extends FigureSummary {
  previous: FigureSummary
  change: { mean: number | null; median: number | null }
}

/** A night of the period; the diary's items only on a service that keeps the diary. */
export interface StatsNight extends StatsDiaryNight {
  id: number
  /** Local date of the medication, YYYY-MM-DD. */
  date: string
  medication_at: string
  /** Minutes after local midnight. */
  medication_clock: number
  sleep_at: string | null
  wake_at: string | null
  notes: string | null
  latency_minutes: number | null
  duration_minutes: number | null
  wake_ups: number | null
  device: boolean
  in_bed_minutes: number | null
  efficiency_percent: number | null
  waso_minutes: number | null
  stage_minutes: Record<string, number> | null
}

/** What the stats answer adds to a night's diary members on a service that keeps the diary. */
export interface StatsDiaryNight extends SleepDiaryFields {
  medication?: Omit<Medication, 'id'> | null
  planned_dose?: number | null
  /** A plan applies, a dose is recorded, and they differ. */
  dose_differs?: boolean
  /** Figures of this night worse than the median of the week before its taper step. */
  rebound?: ('latency_minutes' | 'waso_minutes')[]
  total_sleep_minutes?: number | null
  time_in_bed_minutes?: number | null
}

/** Means of one 7-day block from the period's first day; null where no night had the figure. */
export interface DiaryWeek {
  from: string
  to: string
  nights: number
  latency_minutes: number | null
  waso_minutes: number | null
  total_sleep_minutes: number | null
  in_bed_minutes: number | null
  efficiency_percent: number | null
  dose: number | null
  planned_dose: number | null
  watch: {
    nights: number
    in_bed_minutes: number | null
    efficiency_percent: number | null
    waso_minutes: number | null
    duration_minutes: number | null
  } | null
}

export type FigureName =
  | 'medication_clock'
  | 'latency_minutes'
  | 'duration_minutes'
  | 'wake_ups'
  | 'in_bed_minutes'
  | 'efficiency_percent'
  | 'waso_minutes'

export interface SleepStats {
  from: string
  to: string
  tz: string
  previous: { from: string; to: string }
  /** Oldest first. */
  nights: StatsNight[]
  summary: Record<FigureName, FigureTrend> & {
    stage_minutes: Record<string, FigureTrend>
    dose?: FigureTrend
    quality?: FigureTrend
    rested?: FigureTrend
  }
  /** On a service that keeps the diary. */
  weeks?: DiaryWeek[]
  plan?: TaperPlan | null
}

export interface ImportResult {
  created: number
  skipped: number
}

/** The page's own IANA zone name, which the service follows across daylight-saving changes. */
export function localZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'
}

export function getSleepStats(from: string, to: string, tz = localZone()): Promise<ApiResult<SleepStats>> {
  return apiClient.get(`/sleep/stats?from=${from}&to=${to}&tz=${encodeURIComponent(tz)}`)
}

/** The file's text; a CSV keeps its byte-order mark, which decoding the answer takes off. */
export async function exportSleep(format: 'csv' | 'json', tz = localZone()): Promise<ApiResult<string>> {
  const answer = await apiClient.getText(`/sleep/export?format=${format}&tz=${encodeURIComponent(tz)}`)
  if (format === 'csv' && !answer.data.startsWith('\uFEFF')) answer.data = '\uFEFF' + answer.data
  return answer
}

/** A JSON export goes as it is; a CSV file travels inside the JSON transport as {csv}. */
export function importSleep(file: string, options?: WriteOptions): Promise<ApiResult<ImportResult>> {
  const text = file.replace(/^\uFEFF/, '')
  const body = text.trimStart().startsWith('{') ? JSON.parse(text) : { csv: text }
  return apiClient.post('/sleep/import', body, options)
}
