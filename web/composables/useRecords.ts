// Every night, newest first, as the list endpoint answers them: one instance per component.
// Loads that overlap between screens share one request (listSleepRecords).
import { computed } from 'vue'
import { createRecord } from '../api/mutations'
import { listSleepRecords } from '../api/sleep'
import type { NewSleepRecord, SleepRecord } from '../api/types'
import { useResource } from './useResource'

export function useRecords() {
  const { data, loading, error, load } = useResource<readonly SleepRecord[]>(
    async () => (await listSleepRecords()).data,
    [],
  )
  // What the screens show is derived from the loaded list, the one place where writes not yet
  // answered by the service can be laid over it.
  const records = computed(() => data.value)
  return { records, loading, error, load, create: (fields: NewSleepRecord) => createRecord(fields) }
}
