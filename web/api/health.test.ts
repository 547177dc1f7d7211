import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('./client', async () => (await import('../test/health-host')).clientModule())
vi.mock('./bridge', async () => (await import('../test/health-host')).bridgeModule())
vi.mock('./sleep', async () => (await import('../test/health-host')).sleepModule())

import { shell } from '../test/health-host'
import { invoke } from './bridge'
import { KeptForLater } from './mutations'
import {
  HealthConnectError,
  checkHealthAvailability,
  healthStatusMessage,
  readRecentSleepSessions,
  requestHealthPermissions,
  syncWatchSleep,
} from './health'
import { uploadDeviceSessions } from './sleep'

const invokeMock = vi.mocked(invoke)
const uploadMock = vi.mocked(uploadDeviceSessions)

const SESSION = {
  external_id: 'hc-1',
  origin_package: 'com.huami.watch.hmwatchmanager',
  device_model: 'GTR 4',
  start_at: '2025-03-08T15:00:00Z',
  end_at: '2025-03-08T23:00:00Z',
  stages: [{ stage: 'deep', start_at: '2025-03-08T16:00:00Z', end_at: '2025-03-08T17:00:00Z' }],
}

/** A plugin that answers like an Android client with the given values. */
function plugin(answers: { status?: string; granted?: boolean; sessions?: unknown[] }) {
  invokeMock.mockImplementation(async (cmd: string) => {
    if (cmd === 'plugin:health-connect|availability') return { status: answers.status ?? 'available' }
    if (cmd === 'plugin:health-connect|request_health_permissions') return { granted: answers.granted ?? true }
    if (cmd === 'plugin:health-connect|read_sleep_sessions') return { sessions: answers.sessions ?? [] }
    throw `unknown command ${cmd}`
  })
}

beforeEach(() => {
  shell.inShell = true
  invokeMock.mockReset()
  uploadMock.mockReset()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('outside the shell', () => {
  it('answers without invoking anything, and the sync stops at its first step', async () => {
    shell.inShell = false
    expect(await checkHealthAvailability()).toBe('not_android')
    expect(await requestHealthPermissions()).toBe(false)
    expect(await readRecentSleepSessions()).toEqual([])
    const err = await syncWatchSleep().catch((e) => e)
    expect(err).toBeInstanceOf(HealthConnectError)
    expect(err).toMatchObject({ name: 'HealthConnectError', status: 'not_android', message: '手表数据同步只能在 Android 客户端进行' })
    expect(invokeMock).not.toHaveBeenCalled()
  })
})

describe('readRecentSleepSessions', () => {
  it('asks for the window ending now, in UTC ISO text with milliseconds', async () => {
    vi.useFakeTimers({ now: new Date('2025-03-31T12:00:00.000Z') })
    plugin({ sessions: [SESSION] })
    expect(await readRecentSleepSessions()).toEqual([SESSION])
    expect(invokeMock).toHaveBeenCalledWith('plugin:health-connect|read_sleep_sessions', {
      start: '2025-03-01T12:00:00.000Z',
      end: '2025-03-31T12:00:00.000Z',
    })
    await readRecentSleepSessions(1)
    expect(invokeMock.mock.lastCall![1]).toMatchObject({ start: '2025-03-30T12:00:00.000Z' })
  })
})

describe('syncWatchSleep', () => {
  it('uploads every session in one request and answers the service body', async () => {
    plugin({ sessions: [SESSION, { ...SESSION, external_id: 'hc-2' }] })
    const result = { received: 2, upserted: 2, skipped: 0, linked: 1 }
    uploadMock.mockResolvedValue({ data: result })
    expect(await syncWatchSleep()).toEqual(result)
    expect(uploadMock).toHaveBeenCalledTimes(1)
    expect(uploadMock.mock.calls[0][0]).toHaveLength(2)
  })

  it('makes up an empty result without calling the service when nothing was read', async () => {
    plugin({ sessions: [] })
    expect(await syncWatchSleep()).toEqual({ received: 0, upserted: 0, skipped: 0, linked: 0 })
    expect(uploadMock).not.toHaveBeenCalled()
  })

  it.each([
    [{ status: 'update_required' }, 'update_required', 'Health Connect 版本过低，请先在应用商店更新'],
    [{ status: 'unsupported' }, 'unsupported', '本机没有 Health Connect（需 Android 9 及以上并安装该应用）'],
    [{ granted: false }, 'denied', '未获得读取睡眠数据的授权'],
  ])('stops with a HealthConnectError for %o', async (answers, status, message) => {
    plugin(answers)
    const err = await syncWatchSleep().catch((e) => e)
    expect(err).toBeInstanceOf(HealthConnectError)
    expect(err).toMatchObject({ status, message })
    expect(invokeMock).not.toHaveBeenCalledWith('plugin:health-connect|read_sleep_sessions', expect.anything())
  })

  it('passes plugin rejections and upload errors through unchanged', async () => {
    invokeMock.mockRejectedValue('health store unavailable')
    await expect(syncWatchSleep()).rejects.toBe('health store unavailable')

    plugin({ sessions: [SESSION] })
    const httpError = Object.assign(new Error('HTTP 413'), { response: { status: 413 } })
    uploadMock.mockRejectedValue(httpError)
    await expect(syncWatchSleep()).rejects.toBe(httpError)

    // Without an answer the upload is kept for later.
    uploadMock.mockRejectedValue(Object.assign(new Error('HTTP 503'), { response: { status: 503 } }))
    await expect(syncWatchSleep()).rejects.toBeInstanceOf(KeptForLater)
  })
})

describe('healthStatusMessage', () => {
  it.each([
    ['available', 'Health Connect 可用'],
    ['not_android', '手表数据同步只能在 Android 客户端进行'],
    ['denied', undefined],
    ['toString', undefined],
  ])('%s', (status, text) => {
    expect(healthStatusMessage(status)).toBe(text)
  })
})
