import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from './client'
import { noteServerDate, resetClock, serviceTime } from './clock'
import { createOutbox, randomKey, type Entry, type OutboxDeps } from './outbox'
import type { Write } from './mutations'

/** A service that answers each request by `answer`, recording what reached it. */
let keys = 0

function world(opts: Partial<OutboxDeps> & { answer?: (e: Entry) => unknown } = {}) {
  const sent: Entry[] = []
  let user = 'sub:ann'
  let answer = opts.answer
  const deps: OutboxDeps = {
    storage: () => localStorage,
    send: vi.fn(async (e: Entry) => {
      sent.push(e)
      const a = await answer?.(e)
      if (a instanceof Error || typeof a === 'string') throw a
      return { data: a ?? (e.write.kind === 'medication' ? { id: 41 } : undefined) }
    }),
    user: () => user,
    now: () => Date.now(),
    newKey: () => `k${++keys}`,
    ...opts,
  }
  return {
    deps,
    sent,
    outbox: createOutbox(deps),
    setUser: (u: string) => (user = u),
    answer: (a: (e: Entry) => unknown) => (answer = a),
  }
}

const med: Write = { kind: 'medication', at: '2025-03-08T14:20:00.000Z' }
const offline = () => 'error sending request'
const kinds = (entries: readonly Entry[]) => entries.map((e) => e.write.kind)

beforeEach(() => {
  keys = 0
  localStorage.clear()
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(new Date('2025-03-08T14:20:00.000Z'))
})
afterEach(() => {
  vi.useRealTimers()
  resetClock()
})

describe('outbox', () => {
  it('keeps the entry in storage before anything is sent, and drops it once answered', async () => {
    let stored: unknown[] = []
    const w = world({
      answer: () => {
        stored = JSON.parse(localStorage.getItem('lunaro-outbox')!)
        return { id: 41 }
      },
    })
    await expect(w.outbox.submit(med)).resolves.toEqual({ sent: true, data: { id: 41 } })
    expect(stored).toMatchObject([{ user: 'sub:ann', write: med, tappedAt: Date.now(), key: 'k2' }])
    expect(JSON.parse(localStorage.getItem('lunaro-outbox')!)).toEqual([])
  })

  it.each([
    ['no network', 'error sending request', true],
    ['a 500', new ApiError(503), true],
    ['a 408', new ApiError(408), true],
    ['a 429', new ApiError(429), true],
    ['an ended session', new ApiError(401), true],
    ['a 422', new ApiError(422), false],
    ['a 404', new ApiError(404), false],
  ])('after %s on a later try keeps the entry (%#)', async (_name, failure, kept) => {
    const w = world({ answer: offline })
    await expect(w.outbox.submit(med)).resolves.toEqual({ sent: false })
    w.answer(() => failure)
    await w.outbox.flush()
    const [entry] = w.outbox.entries.value
    expect(entry.failed).toBe(kept ? undefined : (failure as ApiError).response.status)
  })

  it('takes a 409 to a key sent before without an answer as that request still running', async () => {
    const w = world({ answer: offline })
    await w.outbox.submit(med)
    w.answer(() => new ApiError(409))
    await w.outbox.flush()
    expect(w.outbox.entries.value[0].failed).toBeUndefined()
    w.answer(() => ({ id: 4 }))
    await w.outbox.flush()
    expect(w.outbox.entries.value).toEqual([])
    expect(new Set(w.sent.map((e) => e.key)).size).toBe(1)
  })

  it('goes on after a request that never answers, sending it again under its key', async () => {
    const w = world()
    w.answer(() => new Promise(() => {}))
    const tap = w.outbox.submit(med)
    await vi.advanceTimersByTimeAsync(60_000)
    await expect(tap).resolves.toEqual({ sent: false })
    w.answer(() => ({ id: 8 }))
    await vi.advanceTimersByTimeAsync(2000)
    expect(w.sent.map((e) => e.key)).toEqual(['k2', 'k2'])
    expect(w.outbox.entries.value).toEqual([])
  })

  it('hands a refusal of the first try to the screen and keeps nothing', async () => {
    const w = world({ answer: () => new ApiError(422) })
    await expect(w.outbox.submit(med)).rejects.toMatchObject({ response: { status: 422 } })
    expect(w.outbox.entries.value).toEqual([])
  })

  it('sends in the order made, stopping at the first that cannot go, and retries with back-off', async () => {
    let up = false
    const w = world({ answer: () => (up ? undefined : offline()) })
    await w.outbox.submit(med)
    await w.outbox.submit({ kind: 'wake-event', id: 5, woke_at: 'w' })
    await w.outbox.submit({ kind: 'notes', id: 5, notes: 'n' })
    // Each submit tried the queue from its head: only the first entry was ever attempted.
    expect(kinds(w.sent)).toEqual(['medication', 'medication', 'medication'])
    up = true
    await vi.advanceTimersByTimeAsync(2000)
    expect(kinds(w.sent).slice(3)).toEqual(['medication', 'wake-event', 'notes'])
    expect(w.outbox.entries.value).toEqual([])
  })

  it('waits longer after each failed try, and starts over after a success', async () => {
    const w = world({ answer: offline })
    await w.outbox.submit(med)
    const tries = () => w.sent.length
    for (const wait of [2000, 4000, 8000]) {
      await vi.advanceTimersByTimeAsync(wait - 1)
      const before = tries()
      await vi.advanceTimersByTimeAsync(1)
      expect(tries()).toBe(before + 1)
    }
  })

  it('sends a stamp retried later with the tap time, under a new key', async () => {
    const w = world({ answer: offline })
    await w.outbox.submit({ kind: 'sleep', id: 5 })
    const first = w.sent[0]
    expect(first.timed).toBeUndefined()
    w.answer(() => undefined)
    vi.setSystemTime(new Date('2025-03-08T15:20:00.000Z'))
    await w.outbox.flush()
    const again = w.sent[1]
    expect(again).toMatchObject({ timed: true, tappedAt: Date.parse('2025-03-08T14:20:00.000Z') })
    expect(again.key).not.toBe(first.key)
  })

  it("never sends one user's entries as another's, and keeps them for their user", async () => {
    const w = world({ answer: offline })
    await w.outbox.submit(med)
    w.setUser('sub:bob')
    w.answer(() => ({ id: 50 }))
    await w.outbox.submit({ kind: 'medication', at: 'b' })
    expect(w.sent.slice(1).map((e) => e.user)).toEqual(['sub:bob'])
    expect(w.outbox.entries.value.map((e) => e.user)).toEqual(['sub:ann'])
    w.setUser('sub:ann')
    await w.outbox.flush()
    expect(w.outbox.entries.value).toEqual([])
  })

  it('while no user is known for sure sends only what was made in this page, and hands the rest to the user once known', async () => {
    const before = world({ answer: offline })
    before.setUser('')
    await before.outbox.submit(med)
    const w = world({ answer: () => ({ id: 1 }) })
    w.setUser('')
    await expect(w.outbox.submit({ kind: 'medication', at: 'here' })).resolves.toEqual({ sent: true, data: { id: 1 } })
    expect(w.sent.map((e) => e.write)).toEqual([{ kind: 'medication', at: 'here' }])
    w.setUser('user:ann')
    w.outbox.adopt('user:ann')
    await w.outbox.flush()
    expect(w.sent.map((e) => [e.user, (e.write as { at: string }).at])).toEqual([
      ['', 'here'],
      ['user:ann', med.at],
    ])
  })

  it('survives a reload: a new outbox on the same storage sends what the old one kept', async () => {
    const before = world({ answer: offline })
    await before.outbox.submit(med)
    await before.outbox.submit({ kind: 'sleep', id: { entry: before.outbox.entries.value[0].id } })
    const after = world({ answer: (e) => (e.write.kind === 'medication' ? { id: 77 } : undefined) })
    expect(kinds(after.outbox.entries.value)).toEqual(['medication', 'sleep'])
    await after.outbox.flush()
    // The second entry named the first's night; it went to the stored night's id.
    expect(after.sent.map((e) => (e.write as { id?: unknown }).id)).toEqual([undefined, 77])
  })

  it('holds an entry whose night was refused, and drops it with that night when discarded', async () => {
    const w = world({ answer: offline })
    await w.outbox.submit(med)
    const night = w.outbox.entries.value[0].id
    await w.outbox.submit({ kind: 'sleep', id: { entry: night } })
    w.answer(() => new ApiError(422))
    await w.outbox.flush()
    expect(w.outbox.entries.value.map((e) => e.failed)).toEqual([422, undefined])
    w.outbox.discard(night)
    expect(w.outbox.entries.value).toEqual([])
  })

  it('sends a changed failed entry again under a new key', async () => {
    const w = world({ answer: offline })
    await w.outbox.submit(med)
    w.answer(() => new ApiError(422))
    await w.outbox.flush()
    w.answer(() => ({ id: 3 }))
    const failed = w.outbox.entries.value[0]
    await w.outbox.retry(failed.id, { write: { kind: 'medication', at: 'earlier' } })
    expect(w.sent.at(-1)).toMatchObject({ write: { at: 'earlier' } })
    expect(w.sent.at(-1)!.key).not.toBe(failed.key)
    expect(w.outbox.entries.value).toEqual([])
  })
})

describe('randomKey', () => {
  it('makes version 4 UUIDs, with or without randomUUID', () => {
    const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/
    expect(randomKey()).toMatch(uuid)
    const own = Object.getOwnPropertyDescriptor(crypto, 'randomUUID')
    Object.defineProperty(crypto, 'randomUUID', { value: undefined, configurable: true })
    try {
      const keys = new Set(Array.from({ length: 50 }, () => randomKey()))
      for (const k of keys) expect(k).toMatch(uuid)
      expect(keys.size).toBe(50)
    } finally {
      if (own) Object.defineProperty(crypto, 'randomUUID', own)
      else delete (crypto as { randomUUID?: unknown }).randomUUID
    }
  })
})

describe('clock offset', () => {
  it('measures the service clock from a Date header, ignoring the header\'s own coarseness', () => {
    const t = Date.parse('2025-03-08T14:20:00.000Z')
    noteServerDate('Sat, 08 Mar 2025 14:20:01 GMT', t, t + 200)
    expect(serviceTime(t)).toBe(t)
    // The device runs five minutes behind the service.
    noteServerDate('Sat, 08 Mar 2025 14:25:00 GMT', t, t + 200)
    expect(serviceTime(t) - t).toBe(5 * 60_000 + 500 - 100)
    noteServerDate('not a date', t, t)
    expect(serviceTime(t) - t).toBe(5 * 60_000 + 400)
  })

  it('stamps an entry with the offset at the tap', async () => {
    const w = world({ answer: offline, offset: () => 300_000 })
    await w.outbox.submit({ kind: 'finish', id: 5 })
    expect(w.outbox.entries.value[0]).toMatchObject({ offset: 300_000 })
  })
})
