// One night by its id, with the changes a screen can make to it. Each change goes through the
// records' mutations; the screen decides when to load again.
import { getSleepRecord } from '../api/sleep'
import type { SleepRecord, SleepRecordChanges } from '../api/types'
import { deleteRecord, markAsleep, markAwake, recordWakeEvent, updateNotes, updateRecord } from '../api/mutations'
import { LOAD_FAILED, useResource } from './useResource'

export function useRecord(id: number, failure = LOAD_FAILED) {
  const { data: record, loading, error, load } = useResource<SleepRecord | null>(
    async () => (await getSleepRecord(id)).data,
    null,
    failure,
  )
  return {
    record,
    loading,
    error,
    load,
    startSleep: () => markAsleep(id),
    finishSleep: () => markAwake(id),
    addWakeEvent: (wokeAt: string, notes?: string) => recordWakeEvent(id, wokeAt, notes),
    updateNotes: (notes: string) => updateNotes(id, notes),
    update: (fields: SleepRecordChanges) => updateRecord(id, fields),
    remove: () => deleteRecord(id),
  }
}
