// The morning check-in: after a night is finished, its quality and how rested, one tap each. It
// asks about a night finished in the last hours that lacks either rating, until the person
// answers or skips it; skipping is remembered on this device.
import type { SleepDiaryFields } from '../api/diary'
import type { SleepRecord } from '../api/types'
import { nightPhase } from '../night'

export const SKIPPED_CHECK_INS = 'lunaro-checkin-skipped'
const KEEP_SKIPPED = 30
/** A night woken longer ago than this is left to the detail and edit screens. */
export const CHECK_IN_HOURS = 12

export type CheckInStep = 'quality' | 'rested'

function skipped(): number[] {
  try {
    const list = JSON.parse(localStorage.getItem(SKIPPED_CHECK_INS) ?? '[]')
    return Array.isArray(list) ? list.filter((x) => typeof x === 'number') : []
  } catch {
    return []
  }
}

export function skipCheckIn(id: number): void {
  try {
    localStorage.setItem(SKIPPED_CHECK_INS, JSON.stringify([...skipped().filter((x) => x !== id), id].slice(-KEEP_SKIPPED)))
  } catch {
    // asked again on the next screen
  }
}

/** Until when (ms) the check-in may ask about `r`: its window's end, or null for a night not finished. */
export function checkInEnds(r: SleepRecord): number | null {
  const ended = r.wake_at ?? r.device_session?.end_at
  return ended ? Date.parse(ended) + CHECK_IN_HOURS * 3600_000 : null
}

/** The step the check-in asks for `r` at `now` (ms), or null when it asks nothing. */
export function checkInStep(r: (SleepRecord & SleepDiaryFields) | null | undefined, now: number): CheckInStep | null {
  if (!r || nightPhase(r) !== 'done') return null
  const ends = checkInEnds(r)
  if (ends === null || now > ends) return null
  const step = r.quality == null ? 'quality' : r.rested == null ? 'rested' : null
  return step && !skipped().includes(r.id) ? step : null
}
