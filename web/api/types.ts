// JSON shapes shared with the records service and the health plugin. Times are ISO 8601 texts,
// durations whole minutes, field names as the service writes them.
import type { StageKey } from '../stages'

export interface WakeEvent {
  id: number
  woke_at: string
  notes?: string | null
}

/** The service's summary of the watch session linked to a night (not a `SleepSession`). */
export interface DeviceSession {
  start_at: string
  end_at: string
  duration_minutes: number
  asleep_minutes: number
  stage_minutes: Partial<Record<StageKey, number>>
  device_model: string
  origin_package: string
  source: string
}

export interface SleepRecord {
  id: number
  medication_at: string
  sleep_at: string | null
  wake_at: string | null
  notes: string | null
  wake_events: WakeEvent[]
  device_session: DeviceSession | null
  sleep_duration_minutes: number | null
  effective_sleep_at: string | null
  effective_duration_minutes: number | null
  effective_latency_minutes: number | null
  effective_source: string
}

export interface UserProfile {
  display_name: string
  username: string
}

export interface SleepStage {
  stage: string
  start_at: string
  end_at: string
}

/** One session as the health plugin reads it; uploaded unchanged. */
export interface SleepSession {
  external_id: string
  origin_package: string
  device_model: string
  start_at: string
  end_at: string
  stages: SleepStage[]
}

export interface SleepSessions {
  sessions: SleepSession[]
}

export interface SyncResult {
  received: number
  upserted: number
  skipped: number
  linked: number
}

/** Fields accepted when creating a night by hand. */
export interface NewSleepRecord {
  medication_at: string
  sleep_at?: string
  notes?: string
}

/** Fields of a change; a time and its clear flag are never sent together. */
export interface SleepRecordChanges {
  medication_at?: string
  sleep_at?: string
  wake_at?: string
  notes?: string
  clear_sleep_at?: true
  clear_wake_at?: true
}
