// The nights as the person sees them: the service's list with the writes it does not have yet
// laid over it, each changed or new night remembered as pending for its mark.
import type { Entry } from '../api/outbox'
import type { NightRef } from '../api/writes'
import type { SleepRecord } from '../api/types'
import { DIARY_FIELDS, type SleepDiaryFields } from '../api/diary'

export interface Overlaid {
  records: readonly SleepRecord[]
  /** The nights a write not yet answered made or changed. */
  pending: ReadonlySet<SleepRecord>
}

const NOTHING: ReadonlySet<SleepRecord> = new Set()

function blank(id: number, medicationAt: string): SleepRecord {
  return {
    id,
    medication_at: medicationAt,
    sleep_at: null,
    wake_at: null,
    notes: null,
    wake_events: [],
    device_session: null,
    sleep_duration_minutes: null,
    effective_sleep_at: null,
    effective_duration_minutes: null,
    effective_latency_minutes: null,
    effective_source: 'manual',
    sleep_efficiency: null,
  }
}

const MINUTE_MS = 60_000

/** The diary members a write gives (null included: it clears), laid over the night's. */
function diaryOf(fields: SleepDiaryFields): SleepDiaryFields {
  const given: Record<string, unknown> = {}
  for (const k of DIARY_FIELDS) if (fields[k] !== undefined) given[k] = fields[k]
  return given
}

/** Whole minutes from one time to another, floored and never below 0; null without both. */
function minutesBetween(from: string | null, to: string | null): number | null {
  if (!from || !to) return null
  return Math.max(0, Math.floor((Date.parse(to) - Date.parse(from)) / MINUTE_MS))
}

/**
 * A changed night's figures from its recorded times, as the service reckons them, so a night kept
 * here reads as it will once stored. The effective figures of a night the watch saw sleep in stay
 * as the service last gave them: only the service links sessions.
 */
function reckoned(r: SleepRecord): SleepRecord {
  const duration = minutesBetween(r.sleep_at, r.wake_at)
  if (r.effective_source !== 'manual') return { ...r, sleep_duration_minutes: duration }
  return {
    ...r,
    sleep_duration_minutes: duration,
    effective_sleep_at: r.sleep_at,
    effective_duration_minutes: duration,
    effective_latency_minutes: minutesBetween(r.medication_at, r.sleep_at),
  }
}

/**
 * Lays `entries` (in the order made) over `loaded` (newest night first). `standIn` names the
 * night an entry creates; `answered` entries are laid over too but not marked, until a load
 * that began after their answer replaces them.
 */
export function overlay(
  loaded: readonly SleepRecord[],
  entries: readonly Entry[],
  standIn: (entryKey: string) => number,
  answered: ReadonlySet<Entry> = new Set(),
): Overlaid {
  if (entries.length === 0) return { records: loaded, pending: NOTHING }
  let list = [...loaded]
  const pending = new Set<SleepRecord>()
  const idOf = (ref: NightRef) => (typeof ref === 'number' ? ref : standIn(ref.entry))
  const mark = (r: SleepRecord, e: Entry) => {
    if (!answered.has(e)) pending.add(r)
    return r
  }
  const change = (ref: NightRef, e: Entry, edit: (r: SleepRecord) => SleepRecord) => {
    const id = idOf(ref)
    const at = list.findIndex((r) => r.id === id)
    if (at >= 0) list[at] = mark(reckoned(edit(list[at])), e)
  }
  const insert = (r: SleepRecord) => {
    const at = list.findIndex((x) => x.medication_at < r.medication_at)
    list.splice(at < 0 ? list.length : at, 0, r)
  }
  for (const e of entries) {
    if (e.failed !== undefined) continue
    const w = e.write
    const tap = new Date(e.tappedAt + e.offset).toISOString()
    switch (w.kind) {
      case 'medication':
        insert(mark({ ...blank(standIn(e.id), w.at), ...w.dose }, e))
        break
      case 'create':
        insert(
          mark(
            reckoned({
              ...blank(standIn(e.id), w.fields.medication_at),
              sleep_at: w.fields.sleep_at ?? null,
              notes: w.fields.notes ?? null,
              ...diaryOf(w.fields),
            }),
            e,
          ),
        )
        break
      case 'sleep':
        change(w.id, e, (r) => ({ ...r, sleep_at: r.sleep_at ?? tap }))
        break
      case 'finish':
        change(w.id, e, (r) => ({ ...r, wake_at: r.wake_at ?? tap }))
        break
      case 'wake-event':
        change(w.id, e, (r) => ({
          ...r,
          wake_events: [...r.wake_events, { id: -r.wake_events.length - 1, woke_at: w.woke_at, notes: w.notes ?? null }],
        }))
        break
      case 'update':
        change(w.id, e, (r) => {
          const f = w.fields
          return {
            ...r,
            medication_at: f.medication_at ?? r.medication_at,
            sleep_at: f.clear_sleep_at ? null : (f.sleep_at ?? r.sleep_at),
            wake_at: f.clear_wake_at ? null : (f.wake_at ?? r.wake_at),
            notes: f.notes !== undefined ? f.notes : r.notes,
            ...diaryOf(f),
          }
        })
        break
      case 'notes':
        change(w.id, e, (r) => ({ ...r, notes: w.notes }))
        break
      case 'delete': {
        const id = idOf(w.id)
        list = list.filter((r) => r.id !== id)
        break
      }
    }
  }
  return { records: list, pending }
}
