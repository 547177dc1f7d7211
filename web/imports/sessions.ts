// What every format's reader makes: watch sessions in the upload's own shape, and the
// one error a reader raises, whose message is the Chinese text the import screen shows.
import type { SleepSession, SleepStage } from '../api/types'

export type { SleepSession, SleepStage }

export class ImportFileError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'ImportFileError'
  }
}

/** The service's stage names (what its night summary keys by). */
export type ServiceStage = 'deep' | 'rem' | 'light' | 'sleeping' | 'awake' | 'out_of_bed' | 'unknown'

// The service refuses a session longer than a day; a reader splits or drops before that.
export const MAX_SESSION_MS = 24 * 3_600_000

export function iso(ms: number): string {
  return new Date(ms).toISOString()
}

export interface Span {
  stage: ServiceStage
  start: number
  end: number
}

/** A session from instants; stages sorted and kept only where they have length. */
export function session(
  external_id: string,
  origin_package: string,
  device_model: string,
  start: number,
  end: number,
  spans: Span[],
): SleepSession {
  const stages: SleepStage[] = spans
    .filter((s) => s.end > s.start)
    .sort((a, b) => a.start - b.start || a.end - b.end)
    .map((s) => ({ stage: s.stage, start_at: iso(s.start), end_at: iso(s.end) }))
  return { external_id, origin_package, device_model, start_at: iso(start), end_at: iso(end), stages }
}

/** A session the service would take: it ends after it starts and lasts at most a day. */
export function plausible(start: number, end: number): boolean {
  return Number.isFinite(start) && Number.isFinite(end) && end > start && end - start <= MAX_SESSION_MS
}
