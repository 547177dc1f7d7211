// The rules of a night that more than one screen applies.
import type { SleepRecord } from './api/types'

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
