import { beforeEach, describe, expect, it, vi } from 'vitest'

const sleep = vi.hoisted(() => ({
  takeMedicationNow: vi.fn(),
  startSleep: vi.fn(),
  finishSleep: vi.fn(),
  addWakeEvent: vi.fn(),
  createSleepRecord: vi.fn(),
  updateSleepRecord: vi.fn(),
  updateSleepNotes: vi.fn(),
  deleteSleepRecord: vi.fn(),
  uploadDeviceSessions: vi.fn(),
}))
const trends = vi.hoisted(() => ({ importSleep: vi.fn(), commitSessionImport: vi.fn() }))
vi.mock('./sleep', () => sleep)
vi.mock('./trends', () => ({ importSleep: trends.importSleep }))
vi.mock('./sessionImport', () => ({ commitSessionImport: trends.commitSessionImport }))

import { perform, type Write } from './mutations'

beforeEach(() => {
  for (const fn of [...Object.values(sleep), ...Object.values(trends)]) fn.mockReset().mockResolvedValue({ data: 'answer' })
})

describe('perform', () => {
  // Each write is its specified records call, with the arguments as given.
  it.each<[Write, ReturnType<typeof vi.fn>, unknown[]]>([
    [{ kind: 'medication' }, sleep.takeMedicationNow, []],
    [{ kind: 'sleep', id: 3 }, sleep.startSleep, [3]],
    [{ kind: 'finish', id: 3 }, sleep.finishSleep, [3]],
    [{ kind: 'wake-event', id: 3, woke_at: 'w' }, sleep.addWakeEvent, [3, 'w', undefined]],
    [{ kind: 'wake-event', id: 3, woke_at: 'w', notes: '' }, sleep.addWakeEvent, [3, 'w', '']],
    [{ kind: 'create', fields: { medication_at: 'm' } }, sleep.createSleepRecord, [{ medication_at: 'm' }]],
    [{ kind: 'update', id: 3, fields: { clear_wake_at: true } }, sleep.updateSleepRecord, [3, { clear_wake_at: true }]],
    [{ kind: 'notes', id: 3, notes: 'n' }, sleep.updateSleepNotes, [3, 'n']],
    [{ kind: 'delete', id: 3 }, sleep.deleteSleepRecord, [3]],
    [{ kind: 'upload', sessions: [] }, sleep.uploadDeviceSessions, [[]]],
    [{ kind: 'import', file: '{}' }, trends.importSleep, ['{}']],
    [{ kind: 'session-import', sessions: [] }, trends.commitSessionImport, [[]]],
  ])('%o', async (write, fn, args) => {
    await expect(perform(write)).resolves.toEqual({ data: 'answer' })
    expect(fn.mock.calls).toEqual([args])
    const others = [...Object.values(sleep), ...Object.values(trends)].filter((f) => f !== fn)
    for (const other of others) expect(other).not.toHaveBeenCalled()
  })

  it('passes a failure on unchanged, a synchronous one included', async () => {
    const refused = new Error('HTTP 400')
    sleep.deleteSleepRecord.mockRejectedValue(refused)
    await expect(perform({ kind: 'delete', id: 1 })).rejects.toBe(refused)
    trends.importSleep.mockImplementation(() => {
      throw new SyntaxError('not JSON')
    })
    await expect(perform({ kind: 'import', file: '{' })).rejects.toBeInstanceOf(SyntaxError)
  })
})
