import { describe, expect, it } from 'vitest'
import type { Entry } from '../api/outbox'
import type { Write } from '../api/writes'
import { record } from '../test/screens'
import { overlay } from './overlay'

const TAP = Date.parse('2025-03-08T16:00:00.000Z')
let n = 0
const entry = (write: Write, over: Partial<Entry> = {}): Entry => ({
  id: `e${++n}`,
  key: `k${n}`,
  user: 'u',
  write,
  tappedAt: TAP,
  offset: 0,
  ...over,
})
const standIn = (id: string) => -Number(id.slice(1))

const stored = [
  record({ id: 2, medication_at: '2025-03-07T14:00:00.000Z', sleep_at: '2025-03-07T15:00:00.000Z', wake_at: '2025-03-07T23:00:00.000Z' }),
  record({ id: 1, medication_at: '2025-03-06T14:00:00.000Z', notes: '旧' }),
]

describe('overlay', () => {
  it('answers the stored list itself when nothing waits', () => {
    expect(overlay(stored, [], standIn).records).toBe(stored)
  })

  it('lays a night made offline on top and runs it through its taps, marked', () => {
    const med = entry({ kind: 'medication', at: '2025-03-08T14:20:00.000Z' })
    const night = { entry: med.id }
    const { records, pending } = overlay(
      stored,
      [
        med,
        entry({ kind: 'sleep', id: night }, { tappedAt: TAP, offset: 60_000 }),
        entry({ kind: 'wake-event', id: night, woke_at: '2025-03-08T18:00:00.000Z' }),
        entry({ kind: 'finish', id: night }),
      ],
      standIn,
    )
    expect(records.map((r) => r.id)).toEqual([standIn(med.id), 2, 1])
    expect(records[0]).toMatchObject({
      medication_at: '2025-03-08T14:20:00.000Z',
      // The tap's time on the service's clock.
      sleep_at: '2025-03-08T16:01:00.000Z',
      wake_at: '2025-03-08T16:00:00.000Z',
      wake_events: [{ woke_at: '2025-03-08T18:00:00.000Z', notes: null }],
    })
    expect(records.filter((r) => pending.has(r)).map((r) => r.id)).toEqual([standIn(med.id)])
  })

  it.each<[string, Write, (list: readonly ReturnType<typeof record>[]) => unknown, unknown]>([
    ['changes a stored night', { kind: 'update', id: 2, fields: { clear_wake_at: true, notes: '改' } }, (l) => [l[0].wake_at, l[0].notes], [null, '改']],
    ['keeps a stamp already there', { kind: 'sleep', id: 2 }, (l) => l[0].sleep_at, '2025-03-07T15:00:00.000Z'],
    ['rewrites notes', { kind: 'notes', id: 1, notes: '新' }, (l) => l[1].notes, '新'],
    ['takes a deleted night away', { kind: 'delete', id: 2 }, (l) => l.map((r) => r.id), [1]],
    [
      'puts a manual entry in its place by medication time',
      { kind: 'create', fields: { medication_at: '2025-03-06T20:00:00.000Z', sleep_at: '2025-03-06T21:00:00.000Z', notes: '' } },
      (l) => l.map((r) => r.id),
      [2, -999, 1],
    ],
    ['passes over a night it does not hold', { kind: 'finish', id: 77 }, (l) => l, stored],
  ])('%s', (_name, write, pick, expected) => {
    const e = entry(write)
    const { records } = overlay(stored, [e], (id) => (id === e.id ? -999 : standIn(id)))
    expect(pick(records)).toEqual(expected)
  })

  // The rows show a kept night's figures (时长, 延迟, its time) as they will read once stored.
  it.each<[string, Partial<ReturnType<typeof record>>, Write, Partial<ReturnType<typeof record>>]>([
    [
      'a stored night finished offline',
      { medication_at: '2025-03-08T14:00:00.000Z', sleep_at: '2025-03-08T14:40:30.000Z' },
      { kind: 'finish', id: 7 },
      { sleep_duration_minutes: 79, effective_duration_minutes: 79, effective_latency_minutes: 40, effective_sleep_at: '2025-03-08T14:40:30.000Z' },
    ],
    [
      'a wake time cleared',
      { sleep_at: '2025-03-08T14:40:00.000Z', wake_at: '2025-03-08T22:00:00.000Z', sleep_duration_minutes: 440, effective_duration_minutes: 440 },
      { kind: 'update', id: 7, fields: { clear_wake_at: true } },
      { sleep_duration_minutes: null, effective_duration_minutes: null, effective_latency_minutes: 20 },
    ],
    [
      'a sleep time before the medication',
      { medication_at: '2025-03-08T15:00:00.000Z' },
      { kind: 'update', id: 7, fields: { sleep_at: '2025-03-08T14:50:00.000Z' } },
      { effective_latency_minutes: 0, effective_sleep_at: '2025-03-08T14:50:00.000Z' },
    ],
    [
      'a night the watch saw keeps the watch\'s figures',
      { sleep_at: '2025-03-08T14:40:00.000Z', effective_source: 'device', effective_sleep_at: '2025-03-08T14:55:00.000Z', effective_duration_minutes: 300 },
      { kind: 'finish', id: 7 },
      { effective_sleep_at: '2025-03-08T14:55:00.000Z', effective_duration_minutes: 300, sleep_duration_minutes: 80 },
    ],
  ])('figures of %s', (_name, night, write, figures) => {
    const { records } = overlay([record(night)], [entry(write)], standIn)
    expect(records[0]).toMatchObject(figures)
  })

  it('leaves out refused entries, and lays answered ones over without a mark', () => {
    const refused = entry({ kind: 'delete', id: 2 }, { failed: 409 })
    const answered = entry({ kind: 'notes', id: 1, notes: '已送达' })
    const { records, pending } = overlay(stored, [refused, answered], standIn, new Set([answered]))
    expect(records.map((r) => [r.id, r.notes])).toEqual([
      [2, ''],
      [1, '已送达'],
    ])
    expect(pending.size).toBe(0)
  })
})
