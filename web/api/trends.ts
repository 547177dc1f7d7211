// The trends figures, export and import endpoints. Failures pass through unchanged.
import { apiClient, type ApiResult, type WriteOptions } from './client'
import type { MedicationFields, SleepDiaryFields, TaperPlan } from './diary'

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
  medication?: MedicationFields | null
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

/** The zone name as the engine reports it: the first Intl formatter of a page loads the locale data. */
export function readZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'
}

const ZONE_KEY = 'lunaro-zone'

/** The local offsets of this year's January and July: they change with the zone, and cost no Intl. */
function offsetsNow(): string {
  const y = new Date().getFullYear()
  return `${new Date(y, 0, 1).getTimezoneOffset()},${new Date(y, 6, 1).getTimezoneOffset()}`
}

let zone: string | undefined

/**
 * The page's own IANA zone name, which the service follows across daylight-saving changes.
 * Reading it costs the page's first Intl formatter (tens of milliseconds on a slow machine, in
 * the trends screen's first request), so the name read last is kept with the year's offsets and
 * used while they still hold; the page reads the name anew once it is hidden, for next time.
 */
export function localZone(storage: Pick<Storage, 'getItem' | 'setItem'> | undefined = globalThis.localStorage): string {
  if (zone) return zone
  const offsets = offsetsNow()
  let kept: { zone?: unknown; offsets?: unknown } | null = null
  try {
    kept = JSON.parse(storage?.getItem(ZONE_KEY) ?? 'null')
  } catch {
    kept = null
  }
  const keep = () => {
    zone = readZone()
    try {
      storage?.setItem(ZONE_KEY, JSON.stringify({ zone, offsets }))
    } catch {
      // Without storage the zone is read once a page.
    }
    return zone
  }
  if (kept && typeof kept.zone === 'string' && kept.offsets === offsets) {
    zone = kept.zone
    // Read anew while nobody looks: the read is one long task, which even an idle callback
    // would run in the middle of a screen being drawn.
    globalThis.document?.addEventListener('visibilitychange', function check() {
      if (document.visibilityState !== 'hidden') return
      document.removeEventListener('visibilitychange', check)
      keep()
    })
    return kept.zone
  }
  return keep()
}

/** Forgets the zone read in this page life (tests). */
export function forgetZone() {
  zone = undefined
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
