// JSON shapes shared with the records service and the health plugin. Times are ISO 8601 texts,
// durations whole minutes, field names as the service writes them. A field changed here changes
// in the service's writer and in service/README.md too: service/tests/shapes_test.cpp checks
// every answer of the service against this file and that table.
import type { SleepDiaryFields } from './diary'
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
  /** Waking runs between the first sleep and the end of the last sleep. */
  awakenings: number
  /** Minutes awake in that same span. */
  wake_after_sleep_onset_minutes: number
  device_model: string
  origin_package: string
  source: string
}

/** A night; the diary's members only on a service that keeps the diary. */
export interface SleepRecord extends SleepDiaryFields {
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
  /** Whole percent: the diary's total sleep ÷ time in bed when both bed times are recorded,
   * else asleep ÷ in bed when the watch saw sleep, else null. */
  sleep_efficiency: number | null
  /** Out of bed − into bed when both are recorded, else the watch's time in bed, else null (diary only). */
  time_in_bed_minutes?: number | null
}

export interface UserProfile {
  display_name: string
  username: string
  /** What the service offers beyond the records, e.g. "diary"; absent on a service without any. */
  features?: string[]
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

/** Fields accepted when creating a night by hand; the diary's only when the service keeps it. */
export interface NewSleepRecord extends SleepDiaryFields {
  medication_at: string
  sleep_at?: string
  notes?: string
}

/**
 * Fields of a change; a time and its clear flag are never sent together. A diary member sent as
 * null clears it (only when the service keeps the diary).
 */
export interface SleepRecordChanges extends SleepDiaryFields {
  medication_at?: string
  sleep_at?: string
  wake_at?: string
  notes?: string
  clear_sleep_at?: true
  clear_wake_at?: true
}

/** The JSON export, the lossless backup, which the import takes back. Times in the file's zone. */
export interface SleepExport {
  format: 'lunaro-sleep-export'
  version: 1
  time_zone: string
  /** Newest first. */
  nights: ExportNight[]
  /** Every uploaded session as it was received. */
  device_sessions: SleepSession[]
}

/** A night of the export: its own times and wake-ups, and for reading its figures. */
export interface ExportNight {
  date: string
  medication_at: string
  sleep_at: string | null
  wake_at: string | null
  notes: string | null
  wake_events: ExportWakeEvent[]
  wake_ups: number | null
  sleep_duration_minutes: number | null
  effective_sleep_at: string | null
  effective_latency_minutes: number | null
  effective_duration_minutes: number | null
  effective_source: string
  watch: ExportWatch | null
}

export interface ExportWakeEvent {
  woke_at: string
  notes: string | null
}

/** The linked watch summary of an exported night. */
export interface ExportWatch {
  start_at: string
  end_at: string
  in_bed_minutes: number
  asleep_minutes: number
  efficiency_percent: number | null
  waso_minutes: number | null
  stage_minutes: Record<string, number>
  device_model: string
  origin_package: string
}
