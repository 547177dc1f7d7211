// Every write is kept in storage before it is sent, with its own idempotency key, the moment of
// the tap and the user it belongs to, and leaves storage only when the service has it or the
// person discards it. Entries go in the order they were made; one the service cannot take now
// (no network, 5xx, 408, 429, an ended session) stops the queue until the next try, one it
// refuses (another 4xx) is marked failed and waits for the person.
import { shallowRef, triggerRef, type ShallowRef } from 'vue'
import type { ApiResult } from './client'
import type { NightRef, PendingNight, Write } from './writes'

export const OUTBOX_STORE = 'lunaro-outbox'
const FIRST_RETRY_MS = 2000
const LAST_RETRY_MS = 5 * 60 * 1000
// A request that has not answered by then counts as unanswered, so one stalled connection does
// not hold the queue; sent again under its key, it gets the service's answer or "in progress".
const ANSWER_WAIT_MS = 60 * 1000

export interface Entry {
  /** The entry's own name, for as long as it is kept. */
  id: string
  /** The Idempotency-Key: a new one whenever the request itself changes. */
  key: string
  user: string
  write: Write
  /** The tap on this device's clock (ms). */
  tappedAt: number
  /** The service's clock minus this device's at the tap (ms). */
  offset: number
  /** Set when a stamp did not go at once: from then on it carries the tap's time. */
  timed?: boolean
  /** A try under this key got no answer: the service may be running it still. */
  unanswered?: boolean
  /** A refusal: the HTTP status; the entry is not sent again until changed. */
  failed?: number
}

/** What a submitted write came to on its first try. */
export type Outcome = { sent: true; data: unknown } | { sent: false }

export interface OutboxDeps {
  storage: () => Storage
  /** Sends one entry's write with its key; answers the service's result or rejects. */
  send: (entry: Entry) => Promise<ApiResult>
  /** The user new entries belong to; empty while unknown. */
  user: () => string
  /**
   * The user whose entries may be sent now, once known for sure (`user` by default); while it is
   * empty only the entries made in this page's life go, with the session they were made in.
   */
  sender?: () => string
  /** The service's clock minus this device's (ms). */
  offset?: () => number
  now?: () => number
  newKey?: () => string
  /** How long a request may go unanswered (ms). */
  answerWait?: number
}

/** A random UUID (version 4), also where the page's crypto lacks randomUUID. */
export function randomKey(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID()
  const b = crypto.getRandomValues(new Uint8Array(16))
  b[6] = (b[6] & 0x0f) | 0x40
  b[8] = (b[8] & 0x3f) | 0x80
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}

/** True for a failure that a later try may cure: no answer, 5xx, 408, 429, or an ended session. */
export function worthRetrying(e: unknown): boolean {
  const status = (e as { response?: { status?: unknown } } | null)?.response?.status
  return typeof status !== 'number' || status >= 500 || status === 408 || status === 429 || status === 401
}

const statusOf = (e: unknown) => (e as { response?: { status?: number } } | null)?.response?.status

export function createOutbox(deps: OutboxDeps) {
  const now = deps.now ?? (() => Date.now())
  const sender = deps.sender ?? deps.user
  const offset = deps.offset ?? (() => 0)
  const answerWait = deps.answerWait ?? ANSWER_WAIT_MS
  const newKey = deps.newKey ?? randomKey
  const entries: ShallowRef<readonly Entry[]> = shallowRef(read())
  // First tries still running, by key: their submitter waits for the answer.
  const firstTries = new Map<string, (o: Outcome | { error: unknown }) => void>()
  const sentListeners = new Set<(entry: Entry, data: unknown, first: boolean) => void>()
  const madeHere = new Set<string>()
  let flushing: Promise<void> | null = null
  let again = false
  let retryTimer: ReturnType<typeof setTimeout> | undefined
  let retryDelay = FIRST_RETRY_MS

  function read(): Entry[] {
    try {
      const list = JSON.parse(deps.storage().getItem(OUTBOX_STORE) ?? '[]')
      return Array.isArray(list) ? list : []
    } catch {
      return []
    }
  }

  // Storage that cannot be written still holds the entry in memory for this page's life.
  function save(list: Entry[]): void {
    entries.value = list
    try {
      deps.storage().setItem(OUTBOX_STORE, JSON.stringify(list))
    } catch {
      // see above
    }
  }

  function replace(id: string, change: (e: Entry) => Entry | null): void {
    const list: Entry[] = []
    for (const e of entries.value) {
      if (e.id !== id) list.push(e)
      else {
        const next = change(e)
        if (next) list.push(next)
      }
    }
    save(list)
  }

  /** After a create is answered, the entries that named its night name the stored night. */
  function settleNight(entryId: string, id: number): void {
    const fix = (ref: unknown) => (typeof ref === 'object' && ref !== null && (ref as PendingNight).entry === entryId ? id : ref)
    save(
      entries.value.map((e) => {
        const w = e.write as { id?: unknown }
        return 'id' in w && fix(w.id) !== w.id ? { ...e, write: { ...e.write, id: fix(w.id) } as Write } : e
      }),
    )
  }

  /** An entry waits while the night it names is still only another entry, or that entry failed. */
  function waiting(e: Entry): boolean {
    const id = (e.write as { id?: NightRef }).id
    return typeof id === 'object' && id !== null
  }

  function next(user: string): Entry | undefined {
    const mine = (e: Entry) => (user ? e.user === user : madeHere.has(e.id))
    return entries.value.find((e) => mine(e) && e.failed === undefined && !waiting(e))
  }

  async function attempt(e: Entry): Promise<boolean> {
    try {
      let timer: ReturnType<typeof setTimeout> | undefined
      const stalled = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error('no answer')), answerWait)
      })
      const res = await Promise.race([deps.send(e), stalled]).finally(() => clearTimeout(timer))
      replace(e.id, () => null)
      const created = (res?.data as { id?: unknown } | undefined)?.id
      if ((e.write.kind === 'medication' || e.write.kind === 'create') && typeof created === 'number') settleNight(e.id, created)
      const first = firstTries.get(e.id)
      first?.({ sent: true, data: res?.data })
      for (const listener of sentListeners) listener(e, res?.data, !!first)
      return true
    } catch (err) {
      const first = firstTries.get(e.id)
      // A 409 to a key sent before without an answer says that first request is still running.
      const running = e.unanswered && statusOf(err) === 409
      if (worthRetrying(err) || running) {
        if (!e.unanswered) replace(e.id, (x) => ({ ...x, unanswered: true }))
        first?.({ sent: false })
        return false
      }
      // A refusal on the first try belongs to the screen that made it, which says so at once;
      // a later one waits, marked, for the person to change or discard it.
      if (first) {
        replace(e.id, () => null)
        first({ error: err })
      } else {
        replace(e.id, (x) => ({ ...x, failed: statusOf(err)! }))
      }
      return true
    }
  }

  async function sendAll(): Promise<void> {
    const user = sender()
    for (;;) {
      const e = next(user)
      if (!e) {
        retryDelay = FIRST_RETRY_MS
        return
      }
      if (!(await attempt(e))) {
        scheduleRetry()
        return
      }
    }
  }

  // Only tries made by the timer wait longer each time; a tap or a sign of the network tries at
  // once and leaves the wait as it was.
  function scheduleRetry(): void {
    if (retryTimer !== undefined) return
    retryTimer = setTimeout(() => {
      retryTimer = undefined
      retryDelay = Math.min(retryDelay * 2, LAST_RETRY_MS)
      void flush()
    }, retryDelay)
  }

  /** Sends what can be sent now, in order; one run at a time, run again if asked meanwhile. */
  function flush(): Promise<void> {
    // Storage is the record: another window of the page may have changed it.
    if (!flushing) reload()
    if (flushing) {
      again = true
      return flushing
    }
    clearTimeout(retryTimer)
    retryTimer = undefined
    flushing = (async () => {
      do {
        again = false
        await sendAll()
      } while (again)
    })().finally(() => {
      flushing = null
    })
    return flushing
  }

  /**
   * Keeps the write, then tries to send it (after any earlier entries). Answers whether it was
   * sent; rejects with the service's refusal of a first try, which then is not kept.
   */
  async function submit(write: Write): Promise<Outcome> {
    const entry: Entry = { id: newKey(), key: newKey(), user: deps.user(), write, tappedAt: now(), offset: offset() }
    madeHere.add(entry.id)
    save([...read(), entry])
    const outcome = new Promise<Outcome | { error: unknown }>((resolve) => firstTries.set(entry.id, resolve))
    await flush()
    // Not reached by this run (an earlier entry is stuck, or no user yet): kept for later.
    const settled = await Promise.race([outcome, Promise.resolve({ sent: false } as Outcome)])
    firstTries.delete(entry.id)
    if ('error' in settled) throw settled.error
    if (!settled.sent) {
      // A stamp that did not go at once carries the tap's own time when it goes, as a request of
      // its own (the first may have reached the service; setting the same time again is harmless).
      const stamp = write.kind === 'sleep' || write.kind === 'finish'
      if (stamp) replace(entry.id, (x) => ({ ...x, timed: true, key: newKey(), unanswered: undefined }))
      // Off its first try, the kept tap shows on the screens.
      else triggerRef(entries)
    }
    return settled
  }

  /** Sends a failed entry again as it is, or changed (another request, another moment). */
  function retry(id: string, change: { write?: Write; tappedAt?: number } = {}): Promise<void> {
    replace(id, (e) => {
      const { failed: _, unanswered: __, ...rest } = e
      return { ...rest, ...change, key: newKey() }
    })
    return flush()
  }

  /** Drops an entry, and every entry that names the night it would have made. */
  function discard(id: string): void {
    save(
      entries.value.filter((e) => {
        if (e.id === id) return false
        const night = (e.write as { id?: NightRef }).id
        return !(typeof night === 'object' && night !== null && night.entry === id)
      }),
    )
  }

  /** Reads storage again (another tab or window of the same page wrote it). */
  function reload(): void {
    entries.value = read()
  }

  /** Entries made before the user was known for sure, or in this page's session, belong to `user`. */
  function adopt(user: string): void {
    const theirs = (e: Entry) => e.user !== user && (!e.user || madeHere.has(e.id))
    if (user && entries.value.some(theirs)) save(entries.value.map((e) => (theirs(e) ? { ...e, user } : e)))
  }

  /** `first`: answered on the try its tap made at once, whose screen goes on from the answer itself. */
  /** True while the entry's tap is on its first try: its screen waits for that answer. */
  function onFirstTry(id: string): boolean {
    return firstTries.has(id)
  }

  function onSent(listener: (entry: Entry, data: unknown, first: boolean) => void): () => void {
    sentListeners.add(listener)
    return () => sentListeners.delete(listener)
  }

  return { entries, submit, flush, retry, discard, reload, adopt, onSent, onFirstTry }
}

export type Outbox = ReturnType<typeof createOutbox>
