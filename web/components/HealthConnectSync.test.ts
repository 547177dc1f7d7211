import { flushPromises, mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../api/client', async () => (await import('../test/health-host')).clientModule())
vi.mock('../api/bridge', async () => (await import('../test/health-host')).bridgeModule())
vi.mock('../api/sleep', async () => (await import('../test/health-host')).sleepModule())

import { shell } from '../test/health-host'
import { invoke } from '../api/bridge'
import { uploadDeviceSessions } from '../api/sleep'
import HealthConnectSync from './HealthConnectSync.vue'

const invokeMock = vi.mocked(invoke)
const uploadMock = vi.mocked(uploadDeviceSessions)
const SESSION = { external_id: 'hc-1', origin_package: '', device_model: '', start_at: '', end_at: '', stages: [] }

interface Answers {
  status?: string | (() => Promise<never>)
  granted?: boolean
  sessions?: unknown[]
  read?: () => Promise<never>
}

/** The health plugin as an Android client would answer. */
function plugin(a: Answers) {
  invokeMock.mockImplementation(async (cmd: string) => {
    if (cmd.endsWith('|availability')) {
      return typeof a.status === 'function' ? a.status() : { status: a.status ?? 'available' }
    }
    if (cmd.endsWith('|request_health_permissions')) return { granted: a.granted ?? true }
    if (a.read) return a.read()
    return { sessions: a.sessions ?? [] }
  })
}

async function mounted(a: Answers = {}) {
  plugin(a)
  const w = mount(HealthConnectSync)
  await flushPromises()
  return w
}

async function press(w: Awaited<ReturnType<typeof mounted>>) {
  await w.find('button.btn').trigger('click')
  await flushPromises()
}

beforeEach(() => {
  shell.inShell = true
  invokeMock.mockReset()
  uploadMock.mockReset()
})

describe('HealthConnectSync rendering by availability', () => {
  it.each([
    ['update_required', 'Health Connect 版本过低，请先在应用商店更新'],
    ['unsupported', '本机没有 Health Connect（需 Android 9 及以上并安装该应用）'],
    ['something_new', ''],
  ])('%s: the section with only a hint line', async (status, hint) => {
    const w = await mounted({ status })
    expect(w.find('section.sync .label').text()).toBe('手表数据')
    expect(w.find('.src').text()).toBe('Health Connect')
    expect(w.find('button').exists()).toBe(false)
    expect(w.find('.msg.hint').text()).toBe(hint)
  })

  it('available: the button and the 30-day hint', async () => {
    const w = await mounted()
    expect(w.find('button.btn').text()).toBe('同步手表睡眠数据')
    expect(w.find('.msg.hint').text()).toBe('从 Zepp 写入 Health Connect 的最近 30 天睡眠记录')
  })

  it('not_android: nothing at all', async () => {
    const w = await mounted({ status: 'not_android' })
    expect(w.find('section').exists()).toBe(false)
    expect(w.text()).toBe('')
  })

  it('a rejected availability question reads as unsupported', async () => {
    const w = await mounted({ status: () => Promise.reject('boom') })
    expect(w.find('.msg.hint').text()).toBe('本机没有 Health Connect（需 Android 9 及以上并安装该应用）')
  })

  it('in a browser: nothing rendered and nothing invoked', async () => {
    shell.inShell = false
    const w = await mounted()
    expect(w.find('section').exists()).toBe(false)
    expect(invokeMock).not.toHaveBeenCalled()
  })
})

describe('HealthConnectSync syncing', () => {
  it.each([
    [0, '读到 3 段睡眠，写入 2 段'],
    [2, '读到 3 段睡眠，写入 2 段，其中 2 段已匹配到手动记录'],
  ])('shows the success line with linked %i and emits synced', async (linked, line) => {
    uploadMock.mockResolvedValue({ data: { received: 3, upserted: 2, skipped: 1, linked } })
    const w = await mounted({ sessions: [SESSION, SESSION, SESSION] })
    await press(w)
    expect(w.find('.msg.ok').text()).toBe(line)
    expect(w.emitted('synced')).toHaveLength(1)
    expect(w.text()).not.toContain('跳过')
  })

  it('emits synced even with nothing to upload, without calling the service', async () => {
    const w = await mounted({ sessions: [] })
    await press(w)
    expect(w.find('.msg.ok').text()).toBe('读到 0 段睡眠，写入 0 段')
    expect(uploadMock).not.toHaveBeenCalled()
    expect(w.emitted('synced')).toHaveLength(1)
  })

  it.each([
    ['permission refused', { granted: false }, '未获得读取睡眠数据的授权'],
    ['a non-error rejection', { read: () => Promise.reject('SecurityException: denied') }, '同步失败，请重试'],
    ['an error object', { read: () => Promise.reject(new Error('HTTP 500')) }, 'HTTP 500'],
  ])('%s: the error line, button usable, no synced', async (_, answers, text) => {
    const w = await mounted(answers as Answers)
    await press(w)
    expect(w.find('.msg.err').text()).toBe(text)
    expect(w.find('.msg.hint').exists()).toBe(false)
    expect(w.find('button.btn').attributes('disabled')).toBeUndefined()
    expect(w.emitted('synced')).toBeUndefined()
  })

  it('clears the previous result when the next sync fails', async () => {
    uploadMock.mockResolvedValueOnce({ data: { received: 1, upserted: 1, skipped: 0, linked: 0 } })
    uploadMock.mockRejectedValueOnce(Object.assign(new Error('HTTP 413'), { response: { status: 413 } }))
    const w = await mounted({ sessions: [SESSION] })
    await press(w)
    await press(w)
    expect(w.find('.msg.ok').exists()).toBe(false)
    expect(w.find('.msg.err').text()).toBe('HTTP 413')
  })

  it('says an upload without an answer is kept and goes later', async () => {
    uploadMock.mockRejectedValueOnce('error sending request')
    const w = await mounted({ sessions: [SESSION] })
    await press(w)
    expect(w.find('.msg.hint').text()).toBe('已保存，联网后自动上传')
    expect(w.emitted('synced')).toBeUndefined()
  })

  it('runs one sync for two quick presses and shows the busy label meanwhile', async () => {
    let release!: (v: unknown) => void
    uploadMock.mockReturnValue(new Promise((r) => (release = r)) as never)
    const w = await mounted({ sessions: [SESSION] })
    const btn = w.find('button.btn')
    // Same tick: the button is not yet re-rendered as disabled, so only the busy flag can stop it.
    void btn.trigger('click')
    void btn.trigger('click')
    await flushPromises()
    expect(btn.text()).toBe('同步中…')
    expect(btn.attributes('disabled')).toBeDefined()
    expect(w.find('.msg.hint').exists()).toBe(true)
    release({ data: { received: 1, upserted: 1, skipped: 0, linked: 0 } })
    await flushPromises()
    expect(uploadMock).toHaveBeenCalledTimes(1)
    expect(invokeMock.mock.calls.filter(([cmd]) => cmd.endsWith('|read_sleep_sessions'))).toHaveLength(1)
    expect(btn.text()).toBe('同步手表睡眠数据')
  })
})
