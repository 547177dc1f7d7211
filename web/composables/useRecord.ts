// One night by its id, with the changes a screen can make to it, and the changes the service
// does not have yet laid over it. Each change goes through the records' mutations; the screen
// decides when to load again.
import { computed } from 'vue'
import { deleteRecord, markAsleep, markAwake, outbox, recordWakeEvent, standInId, updateNotes, updateRecord } from '../api/mutations'
import { getSleepRecord } from '../api/sleep'
import type { SleepRecord, SleepRecordChanges } from '../api/types'
import { currentUser } from '../api/user'
import { overlay } from './overlay'
import { LOAD_FAILED, useResource } from './useResource'

export function useRecord(id: number, failure = LOAD_FAILED) {
  const { data, loading, error, load } = useResource<SleepRecord | null>(
    async () => (await getSleepRecord(id)).data,
    null,
    failure,
  )
  const shown = computed(() => {
    const stored = data.value
    if (!stored) return null
    const user = currentUser()
    const mine = outbox.entries.value.filter((e) => e.user === user && !outbox.onFirstTry(e.id))
    const { records, pending } = overlay([stored], mine, standInId)
    // A delete not yet sent leaves the night as the service has it.
    const r = records[0] ?? stored
    return { record: r, pending: pending.has(r) }
  })
  return {
    record: computed(() => shown.value?.record ?? null),
    /** The night carries a change the service does not have yet. */
    pending: computed(() => shown.value?.pending ?? false),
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
