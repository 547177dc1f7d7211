import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import type { SleepRecord } from '../api/types'

const api = vi.hoisted(() => ({
  updateSleepRecord: vi.fn(),
  listSleepRecords: vi.fn(),
  takeMedicationNow: vi.fn(),
  startSleep: vi.fn(),
  addWakeEvent: vi.fn(),
  finishSleep: vi.fn(),
}))
vi.mock('../api/sleep', () => api)

import { ApiError } from '../api/client'
import { outbox } from '../api/mutations'
import { record } from '../test/screens'
import { useSleep } from './useSleep'

type Tracker = ReturnType<typeof useSleep>

const finished = record({ id: 1, sleep_at: '2025-03-07T15:00:00.000Z', wake_at: '2025-03-07T23:00:00.000Z' })
const watched = record({ id: 4, device_session: { start_at: '', end_at: '', duration_minutes: 400, asleep_minutes: 380, stage_minutes: {}, awakenings: 0, wake_after_sleep_onset_minutes: 0, device_model: '', origin_package: '', source: '' } })
const medicated = record({ id: 5 })
const sleeping = record({ id: 6, sleep_at: '2025-03-08T15:00:00.000Z' })

const httpError = (status: number) => new ApiError(status)

async function mountTracker(list: SleepRecord[] = []): Promise<{ t: Tracker; unmount: () => void }> {
  api.listSleepRecords.mockResolvedValue({ data: list })
  let t!: Tracker
  const wrapper = mount(
    defineComponent({
      setup() {
        t = useSleep()
        return () => h('div')
      },
    }),
  )
  await flushPromises()
  return { t, unmount: () => wrapper.unmount() }
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(new Date('2025-03-08T16:00:00.000Z'))
  for (const fn of Object.values(api)) fn.mockReset()
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('useSleep phase', () => {
  it.each<[string, SleepRecord[], number | null, string, number[]]>([
    ['an empty list', [], null, 'idle', []],
    ['a finished newest night', [finished], null, 'idle', [1]],
    ['a watch-linked night without wake time', [watched, finished], null, 'idle', [4, 1]],
    ['a medicated night', [medicated, finished], 5, 'medicated', [1]],
    ['a sleeping night', [sleeping, finished], 6, 'sleeping', [1]],
    ['an unfinished night below a finished one', [finished, medicated], null, 'idle', [1, 5]],
  ])('with %s', async (_name, list, activeId, phase, historyIds) => {
    const { t } = await mountTracker(list)
    expect(t.loading.value).toBe(false)
    expect(t.active.value?.id ?? null).toBe(activeId)
    expect(t.phase.value).toBe(phase)
    expect(t.history.value.map((r) => r.id)).toEqual(historyIds)
  })
})

describe('useSleep load', () => {
  // The sign-out itself is the transport's (see the screens' 401 table).
  it('shows no error text on a 401', async () => {
    const { t } = await mountTracker([finished])
    api.listSleepRecords.mockRejectedValue(httpError(401))
    await t.load()
    expect(t.error.value).toBe('')
    expect(t.loading.value).toBe(false)
    expect(t.records.value).toEqual([finished])
  })

  it.each([
    ['a 500', httpError(500)],
    ['a bridge failure without status', 'error sending request'],
  ])('shows 加载失败 on %s and keeps the records', async (_name, failure) => {
    const { t } = await mountTracker([finished])
    api.listSleepRecords.mockRejectedValue(failure)
    await expect(t.load()).resolves.toBeUndefined()
    expect(t.error.value).toBe('加载失败')
    expect(t.records.value).toEqual([finished])
  })
})

describe('useSleep actions', () => {
  it('runs an action, reloads, and moves the phase', async () => {
    const { t } = await mountTracker([finished])
    api.takeMedicationNow.mockResolvedValue({ data: undefined })
    api.listSleepRecords.mockResolvedValue({ data: [medicated, finished] })
    await t.onTakeMedication()
    expect(t.phase.value).toBe('medicated')
    expect(t.busy.value).toBe(false)

    api.startSleep.mockResolvedValue({ data: undefined })
    api.listSleepRecords.mockResolvedValue({ data: [sleeping, finished] })
    await t.onStartSleep()
    expect(api.startSleep).toHaveBeenCalledWith(5, { idempotencyKey: expect.any(String) })
    expect(t.phase.value).toBe('sleeping')

    api.addWakeEvent.mockResolvedValue({ data: undefined })
    await t.onMidWake()
    // No notes: the body carries no notes field.
    expect(api.addWakeEvent.mock.calls).toEqual([[6, '2025-03-08T16:00:00.000Z', undefined, { idempotencyKey: expect.any(String) }]])
  })

  it('shows a tap at once, unmarked, while its first try runs; a refusal takes it back', async () => {
    const { t } = await mountTracker([finished])
    let refuse!: () => void
    api.takeMedicationNow.mockReturnValue(new Promise((_, reject) => (refuse = () => reject(httpError(422)))))
    const tap = t.onTakeMedication()
    await flushPromises()
    expect(t.phase.value).toBe('medicated')
    expect(t.isPending(t.active.value!)).toBe(false)
    refuse()
    await tap
    expect(t.phase.value).toBe('idle')
    expect(t.error.value).toBe('操作失败，请重试')
  })

  it('moves the phase on the answer, before the reload after it lands', async () => {
    const { t } = await mountTracker([finished])
    api.takeMedicationNow.mockResolvedValue({ data: medicated })
    let reloaded!: () => void
    api.listSleepRecords.mockReturnValue(new Promise((r) => (reloaded = () => r({ data: [medicated, finished] }))))
    void t.onTakeMedication()
    await flushPromises()
    expect(api.listSleepRecords).toHaveBeenCalledTimes(2)
    expect(t.phase.value).toBe('medicated')
    expect(t.isPending(t.active.value!)).toBe(false)
    expect(t.active.value!.id).toBe(5)
    expect(t.busy.value).toBe(true) // until the reload lands
    reloaded()
    await flushPromises()

    // The next tap shows from its answer too.
    api.listSleepRecords.mockReturnValue(new Promise(() => {}))
    api.startSleep.mockResolvedValue({ data: sleeping })
    void t.onStartSleep()
    await flushPromises()
    expect(api.startSleep).toHaveBeenCalledWith(5, { idempotencyKey: expect.any(String) })
    expect(t.phase.value).toBe('sleeping')
  })

  it('drops presses while busy, across all four actions', async () => {
    const { t } = await mountTracker([medicated])
    let release!: () => void
    api.startSleep.mockReturnValue(new Promise((r) => (release = () => r({ data: undefined }))))
    const first = t.onStartSleep()
    expect(t.busy.value).toBe(true)
    await Promise.all([t.onStartSleep(), t.onTakeMedication(), t.onMidWake()])
    await expect(t.onFinishSleep()).resolves.toBeNull()
    expect(api.startSleep).toHaveBeenCalledTimes(1)
    expect([api.takeMedicationNow, api.addWakeEvent, api.finishSleep].map((f) => f.mock.calls.length)).toEqual([0, 0, 0])
    release()
    await first
    expect(t.busy.value).toBe(false)
  })

  it('shows the action text on failure, without a reload, and keeps it after later successes', async () => {
    const { t } = await mountTracker([finished])
    api.listSleepRecords.mockClear()
    await t.onStartSleep() // no active night: fails too
    expect(api.startSleep).not.toHaveBeenCalled()
    expect(t.error.value).toBe('操作失败，请重试')
    api.takeMedicationNow.mockRejectedValue(httpError(422))
    await t.onTakeMedication()
    expect(api.listSleepRecords).not.toHaveBeenCalled()
    expect(t.busy.value).toBe(false)

    api.takeMedicationNow.mockResolvedValue({ data: undefined })
    await t.onTakeMedication()
    expect(t.error.value).toBe('操作失败，请重试')
  })

  it('shows 加载失败 when the reload after a successful action fails', async () => {
    const { t } = await mountTracker([finished])
    api.takeMedicationNow.mockResolvedValue({ data: undefined })
    api.listSleepRecords.mockRejectedValue(httpError(502))
    await t.onTakeMedication()
    expect(t.error.value).toBe('加载失败')
  })

  it('onFinishSleep answers the id and stays busy without reloading', async () => {
    const { t } = await mountTracker([sleeping, finished])
    api.listSleepRecords.mockClear()
    api.finishSleep.mockResolvedValue({ data: undefined })
    await expect(t.onFinishSleep()).resolves.toBe(6)
    expect(api.finishSleep).toHaveBeenCalledWith(6, { idempotencyKey: expect.any(String) })
    expect(t.busy.value).toBe(true)
    expect(t.active.value?.id).toBe(6)
    expect(api.listSleepRecords).not.toHaveBeenCalled()
  })

  it('onFinishSleep answers null on a refusal and clears busy', async () => {
    const { t } = await mountTracker([sleeping])
    api.finishSleep.mockRejectedValue(httpError(409))
    await expect(t.onFinishSleep()).resolves.toBeNull()
    expect([t.busy.value, t.error.value]).toEqual([false, '操作失败，请重试'])
  })

  it('onFinishSleep answers null without an open night', async () => {
    const { t } = await mountTracker([finished])
    await expect(t.onFinishSleep()).resolves.toBeNull()
    expect(api.finishSleep).not.toHaveBeenCalled()
  })
})

describe('useSleep without an answer', () => {
  it.each([
    ['no network', 'error sending request'],
    ['a 503', httpError(503)],
  ])('shows a tap kept on %s at once, marked, without a failure text or a reload', async (_name, failure) => {
    const { t } = await mountTracker([finished])
    api.listSleepRecords.mockClear()
    api.takeMedicationNow.mockRejectedValue(failure)
    await t.onTakeMedication()
    expect([t.phase.value, t.error.value, t.busy.value]).toEqual(['medicated', '', false])
    expect(t.active.value!.medication_at).toBe('2025-03-08T16:00:00.000Z')
    expect(t.isPending(t.active.value!)).toBe(true)
    expect(t.history.value).toEqual([finished])

    // The night exists only in the outbox: sleep and finish wait for it, shown at once.
    await t.onStartSleep()
    expect(t.phase.value).toBe('sleeping')
    await expect(t.onFinishSleep()).resolves.toBeNull()
    expect([t.phase.value, t.busy.value, t.error.value]).toEqual(['idle', false, ''])
    expect(api.startSleep).not.toHaveBeenCalled()
    expect(api.listSleepRecords).not.toHaveBeenCalled()

    // The service answers again: the three taps go in order, the stamps with their own times,
    // and the screen is brought in line.
    api.takeMedicationNow.mockResolvedValue({ data: { ...medicated, id: 9 } })
    api.updateSleepRecord.mockResolvedValue({ data: undefined })
    api.listSleepRecords.mockResolvedValue({ data: [finished] })
    await outbox.flush()
    await flushPromises()
    expect(api.takeMedicationNow.mock.lastCall).toEqual([{ idempotencyKey: expect.any(String), at: '2025-03-08T16:00:00.000Z' }])
    expect(api.updateSleepRecord.mock.calls.map((c) => [c[0], c[1]])).toEqual([
      [9, { sleep_at: '2025-03-08T16:00:00.000Z' }],
      [9, { wake_at: '2025-03-08T16:00:00.000Z' }],
    ])
    expect(api.listSleepRecords).toHaveBeenCalled()
    expect(outbox.entries.value).toEqual([])
  })
})

describe('useSleep clock', () => {
  it('ticks every second while mounted and never shows negative time', async () => {
    const { t, unmount } = await mountTracker()
    expect(t.elapsed('2025-03-08T14:54:30.000Z')).toBe('1h 5m')
    expect(t.elapsed('2025-03-08T16:00:05.000Z')).toBe('0m') // stamped slightly ahead of this clock
    await vi.advanceTimersByTimeAsync(29_000)
    expect(t.elapsed('2025-03-08T14:54:30.000Z')).toBe('1h 5m')
    await vi.advanceTimersByTimeAsync(1000)
    expect(t.elapsed('2025-03-08T14:54:30.000Z')).toBe('1h 6m')
    const before = t.tick.value
    unmount()
    await vi.advanceTimersByTimeAsync(5000)
    await nextTick()
    expect(t.tick.value).toBe(before)
  })
})
