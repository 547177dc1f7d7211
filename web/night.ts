// The rules of a night that more than one screen applies.
import type { SleepRecord } from './api/types'
import { localDay } from './format'

/** Where a night stands: closed once woken or linked to a watch session, else by its sleep time. */
export type NightPhase = 'done' | 'sleeping' | 'medicated'

export function nightPhase(r: SleepRecord): NightPhase {
  if (r.wake_at || r.device_session) return 'done'
  return r.sleep_at ? 'sleeping' : 'medicated'
}

/** The moment a night is dated by: the effective sleep time (maybe the watch's), else the medication. */
export function timeBase(r: SleepRecord): string {
  return r.effective_sleep_at || r.medication_at
}

/** Minutes after midnight before which a moment still belongs to the evening before. */
export const NIGHT_DAY_START = 12 * 60

/** The moment (ms) the night under way at `d` gives way to the next one. */
export function nextNightDayStart(d: Date): number {
  const next = new Date(d.getFullYear(), d.getMonth(), d.getDate(), 0, NIGHT_DAY_START)
  if (next.getTime() <= d.getTime()) next.setDate(next.getDate() + 1)
  return next.getTime()
}

/** The date of the night under way at `d`: until noon, last evening's (as the service dates nights). */
export function nightDay(d: Date): string {
  const back = d.getHours() * 60 + d.getMinutes() < NIGHT_DAY_START ? 1 : 0
  return localDay(new Date(d.getFullYear(), d.getMonth(), d.getDate() - back))
}
