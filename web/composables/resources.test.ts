// The rules every resource composable shares: loading until the first answer, a failure text
// that stays, none for a 401 (the transport ends the session), the data kept on failure.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../api/client'

const api = vi.hoisted(() => ({ listSleepRecords: vi.fn(), getSleepRecord: vi.fn() }))
const stats = vi.hoisted(() => ({ getSleepStats: vi.fn() }))
vi.mock('../api/sleep', () => api)
vi.mock('../api/trends', async (actual) => ({ ...(await actual<typeof import('../api/trends')>()), ...stats }))

import { record } from '../test/screens'
import { useRecord } from './useRecord'
import { useRecords } from './useRecords'
import { useTrends } from './useTrends'

interface Case {
  name: string
  make: () => { data: () => unknown; loading: { value: boolean }; error: { value: string }; load: () => Promise<void> }
  answer: (value: unknown) => void
  fail: (e: unknown) => void
  value: unknown
  failure: string
}

const answerWith = (fn: ReturnType<typeof vi.fn>) => (value: unknown) => fn.mockResolvedValue({ data: value })
const failWith = (fn: ReturnType<typeof vi.fn>) => (e: unknown) => fn.mockRejectedValue(e)

const CASES: Case[] = [
  {
    name: 'useRecords',
    make: () => {
      const r = useRecords()
      return { ...r, data: () => r.records.value }
    },
    answer: answerWith(api.listSleepRecords),
    fail: failWith(api.listSleepRecords),
    value: [record({ id: 1 })],
    failure: '加载失败',
  },
  {
    name: 'useRecord',
    make: () => {
      const r = useRecord(7)
      return { ...r, data: () => r.record.value }
    },
    answer: answerWith(api.getSleepRecord),
    fail: failWith(api.getSleepRecord),
    value: record({ id: 7 }),
    failure: '加载失败',
  },
  {
    name: 'useRecord with its own text',
    make: () => {
      const r = useRecord(7, '加载失败，请返回重试')
      return { ...r, data: () => r.record.value }
    },
    answer: answerWith(api.getSleepRecord),
    fail: failWith(api.getSleepRecord),
    value: record({ id: 7 }),
    failure: '加载失败，请返回重试',
  },
  {
    name: 'useTrends',
    make: () => {
      const r = useTrends()
      return { ...r, data: () => r.stats.value }
    },
    answer: answerWith(stats.getSleepStats),
    fail: failWith(stats.getSleepStats),
    value: { nights: [] },
    failure: '加载失败',
  },
]

beforeEach(() => {
  vi.resetAllMocks()
})

describe.each(CASES)('$name', ({ make, answer, fail, value, failure }) => {
  it('is loading until the first answer, then holds it', async () => {
    answer(value)
    const r = make()
    expect(r.loading.value).toBe(true)
    await r.load()
    expect(r.loading.value).toBe(false)
    expect(r.data()).toEqual(value)
    expect(r.error.value).toBe('')
  })

  it.each([
    ['a 500', new ApiError(500)],
    ['a request that never left', 'error sending request'],
  ])('shows its failure text on %s and keeps the data', async (_name, e) => {
    answer(value)
    const r = make()
    await r.load()
    fail(e)
    await expect(r.load()).resolves.toBeUndefined()
    expect(r.error.value).toBe(failure)
    expect(r.data()).toEqual(value)
    expect(r.loading.value).toBe(false)
  })

  it('shows nothing of its own for a 401', async () => {
    fail(new ApiError(401))
    const r = make()
    await r.load()
    expect(r.error.value).toBe('')
    expect(r.loading.value).toBe(false)
  })
})

describe('useRecords', () => {
  it('keeps its failure text after a later success', async () => {
    api.listSleepRecords.mockRejectedValueOnce(new ApiError(503))
    const r = useRecords()
    await r.load()
    api.listSleepRecords.mockResolvedValue({ data: [record()] })
    await r.load()
    expect(r.error.value).toBe('加载失败')
    expect(r.records.value).toHaveLength(1)
  })
})
