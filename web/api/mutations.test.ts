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
  const KEY = { idempotencyKey: 'k1' }
  // Each write is its records call of the contract, with the arguments as given and the key beside them.
  it.each<[string, Write, object, ReturnType<typeof vi.fn>, unknown[]]>([
    ['medication', { kind: 'medication', at: 'm' }, KEY, sleep.takeMedicationNow, [{ ...KEY, at: 'm' }]],
    ['medication with a dose', { kind: 'medication', at: 'm', dose: { dose: 5 } }, KEY, sleep.takeMedicationNow, [{ ...KEY, at: 'm', dose: { dose: 5 } }]],
    ['sleep, stamped by the service', { kind: 'sleep', id: 3 }, KEY, sleep.startSleep, [3, KEY]],
    ['sleep at the tap', { kind: 'sleep', id: 3 }, { ...KEY, at: 't' }, sleep.updateSleepRecord, [3, { sleep_at: 't' }, KEY]],
    ['finish, stamped by the service', { kind: 'finish', id: 3 }, KEY, sleep.finishSleep, [3, KEY]],
    ['finish at the tap', { kind: 'finish', id: 3 }, { ...KEY, at: 't' }, sleep.updateSleepRecord, [3, { wake_at: 't' }, KEY]],
    ['wake event without notes', { kind: 'wake-event', id: 3, woke_at: 'w' }, KEY, sleep.addWakeEvent, [3, 'w', undefined, KEY]],
    ['wake event with notes', { kind: 'wake-event', id: 3, woke_at: 'w', notes: '' }, KEY, sleep.addWakeEvent, [3, 'w', '', KEY]],
    ['create', { kind: 'create', fields: { medication_at: 'm' } }, KEY, sleep.createSleepRecord, [{ medication_at: 'm' }, KEY]],
    ['update', { kind: 'update', id: 3, fields: { clear_wake_at: true } }, KEY, sleep.updateSleepRecord, [3, { clear_wake_at: true }, KEY]],
    ['notes', { kind: 'notes', id: 3, notes: 'n' }, KEY, sleep.updateSleepNotes, [3, 'n', KEY]],
    ['delete', { kind: 'delete', id: 3 }, KEY, sleep.deleteSleepRecord, [3, KEY]],
    ['upload', { kind: 'upload', sessions: [] }, KEY, sleep.uploadDeviceSessions, [[], KEY]],
    ['import', { kind: 'import', file: '{}' }, KEY, trends.importSleep, ['{}', KEY]],
    ['session import', { kind: 'session-import', sessions: [] }, KEY, trends.commitSessionImport, [[], KEY]],
    ['a write without a key', { kind: 'delete', id: 3 }, {}, sleep.deleteSleepRecord, [3, undefined]],
  ])('%s', async (_name, write, options, fn, args) => {
    await expect(perform(write, options)).resolves.toEqual({ data: 'answer' })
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
