// The morning check-in: after a night is finished, its quality and how rested, one tap each. It
// asks about a night finished in the last hours that lacks either rating, until the person
// answers or skips it; skipping is remembered on this device.
import type { SleepDiaryFields } from '../api/diary'
import type { SleepRecord } from '../api/types'
import { nightPhase } from '../night'

const SKIPPED = 'lunaro-checkin-skipped'
const KEEP_SKIPPED = 30
/** A night woken longer ago than this is left to the detail and edit screens. */
export const CHECK_IN_HOURS = 12

export type CheckInStep = 'quality' | 'rested'

function skipped(): number[] {
  try {
    const list = JSON.parse(localStorage.getItem(SKIPPED) ?? '[]')
    return Array.isArray(list) ? list.filter((x) => typeof x === 'number') : []
  } catch {
    return []
  }
}

export function skipCheckIn(id: number): void {
  try {
    localStorage.setItem(SKIPPED, JSON.stringify([...skipped().filter((x) => x !== id), id].slice(-KEEP_SKIPPED)))
  } catch {
    // asked again on the next screen
  }
}

/** The step the check-in asks for `r` at `now` (ms), or null when it asks nothing. */
export function checkInStep(r: (SleepRecord & SleepDiaryFields) | null | undefined, now: number): CheckInStep | null {
  if (!r || nightPhase(r) !== 'done') return null
  const ended = r.wake_at ?? r.device_session?.end_at
  if (!ended || now - Date.parse(ended) > CHECK_IN_HOURS * 3600_000) return null
  const step = r.quality == null ? 'quality' : r.rested == null ? 'rested' : null
  return step && !skipped().includes(r.id) ? step : null
}
