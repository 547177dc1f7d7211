// Every change the interface makes to the records passes through here, described as a `Write`
// (plain data, kept in the outbox until the service has it) and performed by one function.
// Writes that name a night may name one that so far is only an earlier entry's create.
import type { ApiResult, WriteOptions } from './client'
import { serviceTime } from './clock'
import { createOutbox, randomKey, type Entry } from './outbox'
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
import type { DoseChoice } from './diary'
import type { NewSleepRecord, SleepRecordChanges, SleepSession, SyncResult } from './types'
import { currentUser, sendingUser } from './user'
import type { NightRef, Write } from './writes'

export type { NightRef, Write } from './writes'

export interface PerformOptions extends WriteOptions {
  /** For a stamp (sleep, finish): the tap's time, sent as the record's time instead. */
  at?: string
}

function stored(id: NightRef): number {
  if (typeof id !== 'number') throw new Error('night not stored yet')
  return id
}

/** Sends one write by its records call of the contract; failures pass through unchanged. */
export async function perform(w: Write, options: PerformOptions = {}): Promise<ApiResult> {
  const { at, ...keyed } = options
  const key = keyed.idempotencyKey ? keyed : undefined
  switch (w.kind) {
    case 'medication':
      return takeMedicationNow(w.dose ? { ...key, at: w.at, dose: w.dose } : { ...key, at: w.at })
    case 'sleep':
      return at ? updateSleepRecord(stored(w.id), { sleep_at: at }, key) : startSleep(stored(w.id), key)
    case 'finish':
      return at ? updateSleepRecord(stored(w.id), { wake_at: at }, key) : finishSleep(stored(w.id), key)
    case 'wake-event':
      return w.notes === undefined
        ? addWakeEvent(stored(w.id), w.woke_at, undefined, key)
        : addWakeEvent(stored(w.id), w.woke_at, w.notes, key)
    case 'create':
      return createSleepRecord(w.fields, key)
    case 'update':
      return updateSleepRecord(stored(w.id), w.fields, key)
    case 'notes':
      return updateSleepNotes(stored(w.id), w.notes, key)
    case 'delete':
      return deleteSleepRecord(stored(w.id), key)
    case 'upload':
      return uploadDeviceSessions(w.sessions, key)
    case 'import':
      return importSleep(w.file, key)
    case 'session-import':
      return commitSessionImport(w.sessions, key)
  }
}

/** The tap's moment on the service's clock, as ISO text. */
export function tapTime(deviceMs = Date.now()): string {
  return new Date(serviceTime(deviceMs)).toISOString()
}

function sendEntry(e: Entry): Promise<ApiResult> {
  const at = e.timed ? new Date(e.tappedAt + e.offset).toISOString() : undefined
  return perform(e.write, { idempotencyKey: e.key, at })
}

export const outbox = createOutbox({
  storage: () => localStorage,
  send: sendEntry,
  user: currentUser,
  sender: sendingUser,
  offset: () => serviceTime(0),
})

// The night a screen holds by a stand-in id while its create waits in the outbox.
const standIns = new Map<number, string>()
const storedIds = new Map<number, number>()
let nextStandIn = -1

/** A stand-in id (negative) for the night an outbox entry creates; the same one every time. */
export function standInId(entryId: string): number {
  for (const [id, entry] of standIns) if (entry === entryId) return id
  const id = nextStandIn--
  standIns.set(id, entryId)
  return id
}

/** The stored night's id for a screen's id, once the service has the night; else the id itself. */
export function storedId(id: number): number {
  return storedIds.get(id) ?? id
}

outbox.onSent((e, data) => {
  const created = (data as { id?: unknown } | undefined)?.id
  if (typeof created !== 'number' || (e.write.kind !== 'medication' && e.write.kind !== 'create')) return
  storedIds.set(standInId(e.id), created)
})

/** What a screen's id names: a stored night, or one still waiting as an entry. */
function night(id: number): NightRef {
  if (id >= 0) return id
  return storedIds.get(id) ?? { entry: standIns.get(id) ?? '' }
}

/** Keeps and sends a write: answers whether the service has it now; rejects with a refusal. */
export const submit = (w: Write) => outbox.submit(w)

/** `dose`: tonight's dose, recorded with the tap when the diary is kept. */
export const takeMedication = (dose?: DoseChoice | null) =>
  submit(dose ? { kind: 'medication', at: tapTime(), dose } : { kind: 'medication', at: tapTime() })
export const markAsleep = (id: number) => submit({ kind: 'sleep', id: night(id) })
export const markAwake = (id: number) => submit({ kind: 'finish', id: night(id) })
export const recordWakeEvent = (id: number, wokeAt: string, notes?: string) =>
  submit(notes === undefined ? { kind: 'wake-event', id: night(id), woke_at: wokeAt } : { kind: 'wake-event', id: night(id), woke_at: wokeAt, notes })
export const createRecord = (fields: NewSleepRecord) => submit({ kind: 'create', fields })
export const updateRecord = (id: number, fields: SleepRecordChanges) => submit({ kind: 'update', id: night(id), fields })
export const updateNotes = (id: number, notes: string) => submit({ kind: 'notes', id: night(id), notes })
export const deleteRecord = (id: number) => submit({ kind: 'delete', id: night(id) })

/** The watch upload answers figures the screen shows: without an answer it is kept for later. */
export async function uploadSessions(sessions: SleepSession[]): Promise<ApiResult<SyncResult>> {
  return answered(await submit({ kind: 'upload', sessions }))
}
// A file import is made while the person waits, so it is not kept; its key still guards a resend.
export function importRecords(file: string): Promise<ApiResult<ImportResult>> {
  return perform({ kind: 'import', file }, { idempotencyKey: randomKey() }) as Promise<ApiResult<ImportResult>>
}
export function importSessions(sessions: SleepSession[]): Promise<ApiResult<ImportCounts>> {
  return perform({ kind: 'session-import', sessions }, { idempotencyKey: randomKey() }) as Promise<
    ApiResult<ImportCounts>
  >
}

/** The service's answer, or a failure when the write was kept for later. */
function answered<T>(o: Awaited<ReturnType<typeof submit>>): ApiResult<T> {
  if (!o.sent) throw new KeptForLater()
  return { data: o.data as T }
}

/** The write is kept and will be sent; the service has not answered it yet. */
export class KeptForLater extends Error {
  constructor() {
    super('kept for later')
    this.name = 'KeptForLater'
  }
}
