import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import * as sleep from './sleep'

let calls: { method: string; url: string; body: unknown }[]

beforeEach(() => {
  calls = []
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(new Date('2025-03-08T15:05:00.000Z'))
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ method: init.method!, url, body: init.body === undefined ? undefined : JSON.parse(String(init.body)) })
      return new Response(JSON.stringify({ display_name: 'd', username: 'u' }), { status: 200 })
    }),
  )
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('records API', () => {
  const session = { external_id: 'e', origin_package: 'p', device_model: 'm', start_at: 'a', end_at: 'b', stages: [] }
  it.each<[string, () => Promise<unknown>, string, string, unknown]>([
    ['listSleepRecords', () => sleep.listSleepRecords(), 'GET', '/api/sleep', undefined],
    ['getSleepRecord', () => sleep.getSleepRecord(12), 'GET', '/api/sleep/12', undefined],
    [
      'createSleepRecord',
      () => sleep.createSleepRecord({ medication_at: 'm', sleep_at: 's', notes: '' }),
      'POST',
      '/api/sleep',
      { medication_at: 'm', sleep_at: 's', notes: '' },
    ],
    ['takeMedicationNow', () => sleep.takeMedicationNow(), 'POST', '/api/sleep', { medication_at: '2025-03-08T15:05:00.000Z' }],
    [
      'takeMedicationNow with tonight\'s dose',
      () => sleep.takeMedicationNow({ dose: { dose: 2.5, medication_id: 4 } }),
      'POST',
      '/api/sleep',
      { medication_at: '2025-03-08T15:05:00.000Z', dose: 2.5, medication_id: 4 },
    ],
    ['startSleep', () => sleep.startSleep(12), 'PATCH', '/api/sleep/12/sleep', undefined],
    ['finishSleep', () => sleep.finishSleep(12), 'PATCH', '/api/sleep/12/wake', undefined],
    ['addWakeEvent without notes', () => sleep.addWakeEvent(12, 'w'), 'POST', '/api/sleep/12/wakes', { woke_at: 'w' }],
    ['addWakeEvent with notes', () => sleep.addWakeEvent(12, 'w', ''), 'POST', '/api/sleep/12/wakes', { woke_at: 'w', notes: '' }],
    [
      'updateSleepRecord',
      () => sleep.updateSleepRecord(12, { medication_at: 'm', clear_sleep_at: true, notes: 'n' }),
      'PATCH',
      '/api/sleep/12',
      { medication_at: 'm', clear_sleep_at: true, notes: 'n' },
    ],
    ['updateSleepNotes', () => sleep.updateSleepNotes(12, 'n'), 'PATCH', '/api/sleep/12', { notes: 'n' }],
    ['deleteSleepRecord', () => sleep.deleteSleepRecord(12), 'DELETE', '/api/sleep/12', undefined],
    ['uploadDeviceSessions', () => sleep.uploadDeviceSessions([session]), 'POST', '/api/sleep/device-sessions', { sessions: [session] }],
    ['fetchMe', () => sleep.fetchMe(), 'GET', '/api/me', undefined],
  ])('%s', async (_name, call, method, url, body) => {
    await call()
    expect(calls).toEqual([{ method, url, body }])
  })

  it('fetchMe answers the profile itself', async () => {
    await expect(sleep.fetchMe()).resolves.toEqual({ display_name: 'd', username: 'u' })
  })
})

describe('listSleepRecords', () => {
  const NIGHTS = [
    { id: 2, notes: '' },
    { id: 1, notes: '' },
  ]
  // Every request waits until the test answers it.
  let pending: (() => void)[]
  beforeEach(() => {
    pending = []
    vi.mocked(fetch).mockImplementation(async (url, init) => {
      calls.push({ method: init!.method!, url: String(url), body: undefined })
      await new Promise<void>((resolve) => pending.push(resolve))
      return new Response(JSON.stringify(NIGHTS), { status: 200 })
    })
  })
  const sent = () => calls.map((c) => `${c.method} ${c.url}`)

  it('shares one request between overlapping loads, each with its own copy', async () => {
    const loads = [sleep.listSleepRecords(), sleep.listSleepRecords(), sleep.listSleepRecords()]
    await vi.waitFor(() => expect(pending).toHaveLength(1))
    pending[0]()
    const lists = (await Promise.all(loads)).map((r) => r.data)
    for (const list of lists) expect(list).toEqual(NIGHTS)
    expect(new Set(lists.flat()).size).toBe(6)
    lists[0][0].notes = 'changed'
    expect(lists[1][0].notes).toBe('')
    expect(sent()).toEqual(['GET /api/sleep'])
  })

  it('asks afresh once the answer has come, and after a change is sent', async () => {
    const first = sleep.listSleepRecords()
    await vi.waitFor(() => expect(pending).toHaveLength(1))
    pending[0]()
    await first
    const second = sleep.listSleepRecords()
    const change = sleep.startSleep(2)
    const third = sleep.listSleepRecords()
    await vi.waitFor(() => expect(pending).toHaveLength(4))
    expect(sent()).toEqual(['GET /api/sleep', 'GET /api/sleep', 'PATCH /api/sleep/2/sleep', 'GET /api/sleep'])
    for (const resolve of pending) resolve()
    await Promise.all([second, change, third])
  })

  it('hands every waiting caller the failure', async () => {
    vi.mocked(fetch).mockResolvedValueOnce(new Response('', { status: 500 }))
    const loads = [sleep.listSleepRecords(), sleep.listSleepRecords()]
    for (const load of loads) await expect(load).rejects.toMatchObject({ response: { status: 500 } })
  })
})
