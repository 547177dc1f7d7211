// Every night, newest first, as the list endpoint answers them, with the writes the service does
// not have yet laid over them: one instance per component. Loads that overlap between screens
// share one request (listSleepRecords); a kept write the service takes later brings every mounted
// instance in line with it. Until its own answer an instance shows the last list of this page's
// life, or at start the copy kept on this device, so nothing waits for the network to paint.
import { computed, getCurrentScope, onScopeDispose, shallowRef } from 'vue'
import { cookie, inShell } from '../api/client'
import { readHead, writeHead, type Head } from '../api/keptHead'
import { readKept, readingOwner, writeKept, writingOwner } from '../api/keptList'
import { createRecord, outbox, standInId, storedId } from '../api/mutations'
import type { Entry } from '../api/outbox'
import { listSleepRecords } from '../api/sleep'
import { getToken } from '../api/tokens'
import type { NewSleepRecord, SleepRecord } from '../api/types'
import { currentUser, tokenSubject } from '../api/user'
import { overlay } from './overlay'
import { useMe } from './useMe'
import { useResource } from './useResource'

// Off the path of the answer's own paint: the copy is written a moment later.
const KEEP_DELAY_MS = 500
// While a screen stands on the copy, the service is asked again this often.
const OFFLINE_RETRY_MS = 15 * 1000

let sentCount = 0

/** Whose nights the page shows now, in a form that changes with the user or the cookie session. */
function ownerKey(): string {
  if (inShell) return tokenSubject(getToken())
  const user = currentUser()
  const xsrf = cookie('XSRF-TOKEN')
  return user && xsrf ? `${user}\n${xsrf}` : ''
}

let latest: { key: string; list: Promise<readonly SleepRecord[] | null> } | null = null
let head: { key: string; head: Head | null } | null = null
let toKeep: { key: string; list: readonly SleepRecord[] } | null = null
let keepTimer: ReturnType<typeof setTimeout> | undefined

/** The list an instance starts from: the last answer of this page's life, else the kept copy. */
function startingList(): Promise<readonly SleepRecord[] | null> {
  const key = ownerKey()
  if (!key) return Promise.resolve(null)
  if (latest?.key !== key) latest = { key, list: readingOwner().then((o) => (o ? readKept(o) : null)) }
  return latest.list
}

/** The head of the kept copy, at start only: once this page has an answer, the answer serves. */
function startingHead(): Head | null {
  const key = ownerKey()
  if (!key) return null
  if (head?.key !== key) head = { key, head: latest?.key === key ? null : readHead(key) }
  return head.head
}

async function keep(): Promise<void> {
  keepTimer = undefined
  const kept = toKeep
  toKeep = null
  if (!kept) return
  try {
    // In a browser the cookie's user is known for sure only from the profile.
    if (!inShell) await useMe().load()
    const owner = await writingOwner()
    if (!owner || ownerKey() !== kept.key) return
    writeHead(kept.key, kept.list)
    for (const listener of headListeners) listener()
    await writeKept(owner, kept.list)
  } catch {
    // kept at the next answer
  }
}

const headListeners = new Set<() => void>()

/** Calls `listener` each time the home's part of an answer has been kept; answers the way to stop. */
export function onHeadKept(listener: () => void): () => void {
  headListeners.add(listener)
  return () => headListeners.delete(listener)
}

/** An answer asked for as `key`: the start of later instances, and the next kept copy. */
function noteAnswer(key: string, list: readonly SleepRecord[]): void {
  if (!key || key !== ownerKey()) return
  latest = { key, list: Promise.resolve(list) }
  head = { key, head: null }
  toKeep = { key, list }
  keepTimer ??= setTimeout(() => void keep(), KEEP_DELAY_MS)
}

export function useRecords() {
  // Writes answered since this instance's last load began: laid over, unmarked, until a load
  // that began after them.
  const answered = shallowRef<{ entry: Entry; seq: number }[]>([])
  // The head the instance started from, while that is what it shows.
  let headOf: Head | null = null
  const { data, loading, error, offline, load } = useResource<readonly SleepRecord[]>(
    async () => {
      const seq = sentCount
      const key = ownerKey()
      const list = (await listSleepRecords()).data
      answered.value = answered.value.filter((a) => a.seq > seq)
      noteAnswer(key, list)
      return list
    },
    [],
    {
      kept: () => {
        const h = startingHead()
        if (h) headOf = h
        return { now: h?.nights ?? null, later: startingList() }
      },
    },
  )

  const shown = computed(() => {
    const user = currentUser()
    // A tap shows at once, unmarked while its first try runs (most are answered within a moment);
    // a night being finished stays open on its screen, which leaves for the night's detail.
    const trying = (e: Entry) => outbox.onFirstTry(e.id)
    const mine = outbox.entries.value.filter((e) => e.user === user && !(trying(e) && e.write.kind === 'finish'))
    const done = answered.value.map((a) => a.entry)
    // A night the service has answered for is shown by its own id, so later taps name it.
    return overlay(data.value, [...done, ...mine], (key) => storedId(standInId(key)), new Set([...done, ...mine.filter(trying)]))
  })
  const records = computed(() => shown.value.records)
  /** How many nights there are: `records`' length, or while only the head is shown, the whole copy's. */
  const count = computed(() => {
    const n = records.value.length
    return headOf && data.value === headOf.nights ? n + headOf.count - headOf.nights.length : n
  })
  const isPending = (r: SleepRecord) => shown.value.pending.has(r)

  let retryTimer: ReturnType<typeof setTimeout> | undefined
  let disposed = false
  async function fetchList(): Promise<void> {
    clearTimeout(retryTimer)
    await load()
    if (offline.value && !disposed) retryTimer = setTimeout(() => void fetchList(), OFFLINE_RETRY_MS)
  }

  let reloading = false
  const off = outbox.onSent((entry, _data, first) => {
    // Shown from its answer, not from the list reloaded after it (ten years of nights take longer);
    // a night finished at once stays open on its screen, which leaves for the night's detail.
    if (first && entry.write.kind === 'finish') return
    answered.value = [...answered.value, { entry, seq: ++sentCount }]
    // A tap answered at once is followed by its screen's own reload (or its leaving).
    if (first || reloading) return
    reloading = true
    queueMicrotask(() => {
      reloading = false
      void fetchList()
    })
  })
  if (getCurrentScope())
    onScopeDispose(() => {
      disposed = true
      clearTimeout(retryTimer)
      off()
    })

  return {
    records,
    count,
    isPending,
    loading,
    error,
    offline,
    load: fetchList,
    create: (fields: NewSleepRecord) => createRecord(fields),
  }
}
