import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'

// An Android client: the bridge is there and Health Connect is usable.
vi.mock('../api/client', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../api/client')>()),
  inShell: true,
}))
vi.mock('../api/bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../api/bridge')>()),
  invoke: vi.fn(async (cmd: string) => {
    if (cmd.endsWith('|availability')) return { status: 'available' }
    if (cmd.endsWith('|request_health_permissions')) return { granted: true }
    return { sessions: [] }
  }),
}))
vi.mock('../api/sleep', () => ({
  listSleepRecords: vi.fn(async () => ({ data: [] })),
  fetchMe: vi.fn(async () => ({ display_name: '', username: '' })),
  uploadDeviceSessions: vi.fn(),
}))

import { listSleepRecords } from '../api/sleep'
import HomeMobile from './HomeMobile.vue'
import { mountAt } from '../test/screens'

enableAutoUnmount(afterEach)

describe('HomeMobile watch data section', () => {
  it('reloads the nights after a sync, even one that found nothing', async () => {
    const { wrapper } = await mountAt(HomeMobile, '/')
    await flushPromises()
    expect(listSleepRecords).toHaveBeenCalledTimes(1)
    await wrapper.find('.watch button.btn').trigger('click')
    await flushPromises()
    expect(wrapper.find('.watch .msg.ok').text()).toBe('读到 0 段睡眠，写入 0 段')
    expect(listSleepRecords).toHaveBeenCalledTimes(2)
  })
})
