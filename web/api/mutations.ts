// Every change the interface makes to the records passes through here, described as a `Write`
// (plain data that could be kept and sent again) and performed by one function, so that how a
// write reaches the service is decided in one place for every screen.
import type { ApiResult } from './client'
import {
  addWakeEvent,
  createSleepRecord,
  deleteSleepRecord,
  finishSleep,
  startSleep,
  takeMedicationNow,
  updateSleepNotes,
  updateSleepRecord,
  uploadDeviceSessions,
} from './sleep'
import { commitSessionImport, type ImportCounts } from './sessionImport'
import { importSleep, type ImportResult } from './trends'
import type { NewSleepRecord, SleepRecordChanges, SleepSession, SyncResult } from './types'

export type Write =
  | { kind: 'medication' }
  | { kind: 'sleep'; id: number }
  | { kind: 'finish'; id: number }
  | { kind: 'wake-event'; id: number; woke_at: string; notes?: string }
  | { kind: 'create'; fields: NewSleepRecord }
  | { kind: 'update'; id: number; fields: SleepRecordChanges }
  | { kind: 'notes'; id: number; notes: string }
  | { kind: 'delete'; id: number }
  | { kind: 'upload'; sessions: SleepSession[] }
  | { kind: 'import'; file: string }
  | { kind: 'session-import'; sessions: SleepSession[] }

/** Sends one write by its specified records call; failures pass through unchanged. */
export async function perform(w: Write): Promise<ApiResult> {
  switch (w.kind) {
    case 'medication':
      return takeMedicationNow()
    case 'sleep':
      return startSleep(w.id)
    case 'finish':
      return finishSleep(w.id)
    case 'wake-event':
      return addWakeEvent(w.id, w.woke_at, w.notes)
    case 'create':
      return createSleepRecord(w.fields)
    case 'update':
      return updateSleepRecord(w.id, w.fields)
    case 'notes':
      return updateSleepNotes(w.id, w.notes)
    case 'delete':
      return deleteSleepRecord(w.id)
    case 'upload':
      return uploadDeviceSessions(w.sessions)
    case 'import':
      return importSleep(w.file)
    case 'session-import':
      return commitSessionImport(w.sessions)
  }
}

export const takeMedication = () => perform({ kind: 'medication' })
export const markAsleep = (id: number) => perform({ kind: 'sleep', id })
export const markAwake = (id: number) => perform({ kind: 'finish', id })
export const recordWakeEvent = (id: number, wokeAt: string, notes?: string) =>
  perform({ kind: 'wake-event', id, woke_at: wokeAt, notes })
export const createRecord = (fields: NewSleepRecord) => perform({ kind: 'create', fields })
export const updateRecord = (id: number, fields: SleepRecordChanges) => perform({ kind: 'update', id, fields })
export const updateNotes = (id: number, notes: string) => perform({ kind: 'notes', id, notes })
export const deleteRecord = (id: number) => perform({ kind: 'delete', id })
export const uploadSessions = (sessions: SleepSession[]) =>
  perform({ kind: 'upload', sessions }) as Promise<ApiResult<SyncResult>>
export const importRecords = (file: string) => perform({ kind: 'import', file }) as Promise<ApiResult<ImportResult>>
export const importSessions = (sessions: SleepSession[]) =>
  perform({ kind: 'session-import', sessions }) as Promise<ApiResult<ImportCounts>>
