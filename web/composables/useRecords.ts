// Every night, newest first, as the list endpoint answers them, with the writes the service does
// not have yet laid over them: one instance per component. Loads that overlap between screens
// share one request (listSleepRecords); a kept write the service takes later brings every mounted
// instance in line with it.
import { computed, getCurrentScope, onScopeDispose, shallowRef } from 'vue'
import { createRecord, outbox, standInId } from '../api/mutations'
import type { Entry } from '../api/outbox'
import { listSleepRecords } from '../api/sleep'
import type { NewSleepRecord, SleepRecord } from '../api/types'
import { currentUser } from '../api/user'
import { overlay } from './overlay'
import { useResource } from './useResource'

let sentCount = 0

export function useRecords() {
  // Writes answered since this instance's last load began: laid over, unmarked, until a load
  // that began after them.
  const answered = shallowRef<{ entry: Entry; seq: number }[]>([])
  const { data, loading, error, load: fetchList } = useResource<readonly SleepRecord[]>(async () => {
    const seq = sentCount
    const list = (await listSleepRecords()).data
    answered.value = answered.value.filter((a) => a.seq > seq)
    return list
  }, [])

  const shown = computed(() => {
    const user = currentUser()
    // A tap on its first try shows as today, from the reload after its answer; one kept shows at once.
    const mine = outbox.entries.value.filter((e) => e.user === user && !outbox.onFirstTry(e.id))
    const done = answered.value.map((a) => a.entry)
    return overlay(data.value, [...done, ...mine], standInId, new Set(done))
  })
  const records = computed(() => shown.value.records)
  const isPending = (r: SleepRecord) => shown.value.pending.has(r)

  let reloading = false
  const off = outbox.onSent((entry, _data, first) => {
    // A tap answered at once is followed by its screen's own reload (or its leaving).
    if (first) return
    answered.value = [...answered.value, { entry, seq: ++sentCount }]
    if (reloading) return
    reloading = true
    queueMicrotask(() => {
      reloading = false
      void fetchList()
    })
  })
  if (getCurrentScope()) onScopeDispose(off)

  return { records, isPending, loading, error, load: fetchList, create: (fields: NewSleepRecord) => createRecord(fields) }
}
