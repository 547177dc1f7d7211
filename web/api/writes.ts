// The changes the interface makes to the records, as plain data: what the outbox keeps and sends.
import type { DoseChoice } from './diary'
import type { NewSleepRecord, SleepRecordChanges, SleepSession } from './types'

/** A night that exists only as an earlier entry's create: named by that entry's id. */
export interface PendingNight {
  entry: string
}
export type NightRef = number | PendingNight

export type Write =
  | { kind: 'medication'; at: string; dose?: DoseChoice }
  | { kind: 'sleep'; id: NightRef }
  | { kind: 'finish'; id: NightRef }
  | { kind: 'wake-event'; id: NightRef; woke_at: string; notes?: string }
  | { kind: 'create'; fields: NewSleepRecord }
  | { kind: 'update'; id: NightRef; fields: SleepRecordChanges }
  | { kind: 'notes'; id: NightRef; notes: string }
  | { kind: 'delete'; id: NightRef }
  | { kind: 'upload'; sessions: SleepSession[] }
  | { kind: 'import'; file: string }
  | { kind: 'session-import'; sessions: SleepSession[] }
