import { flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../api/sleep', () => ({ getSleepRecord: vi.fn(), updateSleepRecord: vi.fn() }))

import { getSleepRecord, updateSleepRecord } from '../api/sleep'
import { ApiError } from '../api/client'
import type { SleepRecord } from '../api/types'
import SleepEditView from './SleepEditView.vue'
import { mountAt, record } from '../test/screens'

const get = vi.mocked(getSleepRecord)
const update = vi.mocked(updateSleepRecord)

// Seconds and milliseconds on purpose: the form works to the minute.
const COMPLETE = record({
  medication_at: '2025-03-08T14:20:31.250Z', // 22:20 local
  sleep_at: '2025-03-08T15:05:12.000Z', // 23:05
  wake_at: '2025-03-08T23:12:59.999Z', // 07:12
  notes: '睡前看书',
})

beforeEach(() => {
  get.mockReset()
  update.mockReset()
  update.mockResolvedValue({ data: undefined })
})

async function open(r: SleepRecord) {
  get.mockResolvedValue({ data: r })
  const { wrapper, router } = await mountAt(SleepEditView, `/sleep/${r.id}/edit`)
  await flushPromises()
  const field = (n: number) => wrapper.findAll('.field')[n]
  const toggle = (n: number) => field(n).find('.toggle')
  const input = (n: number) => field(n).find('input')
  const value = (n: number) => (input(n).element as HTMLInputElement).value
  const save = async () => {
    await wrapper.find('form').trigger('submit')
    await flushPromises()
  }
  return { wrapper, router, field, toggle, input, value, save }
}

describe('SleepEditView', () => {
  it('loads the record by its numeric id as local minutes', async () => {
    const s = await open(COMPLETE)
    expect(get).toHaveBeenCalledWith(7)
    expect([s.value(0), s.value(1), s.value(2)]).toEqual(['2025-03-08T22:20', '2025-03-08T23:05', '2025-03-09T07:12'])
    expect((s.wrapper.find('textarea').element as HTMLTextAreaElement).value).toBe('睡前看书')
  })

  it('saves untouched values at minute precision, fields in order, then opens the record', async () => {
    const s = await open(COMPLETE)
    await s.save()
    const [id, body] = update.mock.calls[0]
    expect(id).toBe(7)
    expect(Object.keys(body)).toEqual(['medication_at', 'notes', 'sleep_at', 'wake_at'])
    expect(body).toEqual({
      medication_at: '2025-03-08T14:20:00.000Z',
      notes: '睡前看书',
      sleep_at: '2025-03-08T15:05:00.000Z',
      wake_at: '2025-03-08T23:12:00.000Z',
    })
    expect(s.router.currentRoute.value.path).toBe('/sleep/7')
  })

  it('sends both clear flags and neither time when both are cleared', async () => {
    const s = await open(COMPLETE)
    await s.toggle(1).trigger('click')
    await s.toggle(2).trigger('click')
    expect(s.field(1).find('.none').text()).toBe('未记录')
    expect(update).not.toHaveBeenCalled() // toggles never submit
    await s.save()
    const body = update.mock.calls[0][1]
    expect(Object.keys(body)).toEqual(['medication_at', 'notes', 'clear_sleep_at', 'clear_wake_at'])
    expect(body).toMatchObject({ clear_sleep_at: true, clear_wake_at: true })
  })

  it('brings back the earlier value when a cleared field is added again', async () => {
    const s = await open(COMPLETE)
    await s.input(1).setValue('2025-03-08T23:40')
    await s.toggle(1).trigger('click')
    expect(s.toggle(1).text()).toBe('+ 添加')
    await s.toggle(1).trigger('click')
    expect(s.value(1)).toBe('2025-03-08T23:40')
    await s.save()
    expect(update.mock.calls[0][1]).toMatchObject({ sleep_at: '2025-03-08T15:40:00.000Z' })
    expect(update.mock.calls[0][1]).not.toHaveProperty('clear_sleep_at')
  })

  it.each([
    // [record, field to add, expected start value]
    ['medication only, sleep', record({ notes: null }), 1, '2025-03-08T22:20'],
    ['medication only, wake', record({ notes: null }), 2, '2025-03-08T22:20'],
    ['sleep but no wake, wake', record({ sleep_at: '2025-03-08T15:05:00.000Z' }), 2, '2025-03-08T22:20'],
  ])('%s: "+ 添加" starts from the loaded fallback', async (_, r, n, expected) => {
    const s = await open(r)
    expect(s.field(n).find('.none').text()).toBe('未记录')
    await s.toggle(n).trigger('click')
    expect(s.value(n)).toBe(expected)
  })

  it.each([
    // a field emptied by hand, cleared and added again takes the toggle's fallback
    ['sleep falls back to the medication time', 1, {}, '2025-03-08T22:20'],
    ['wake falls back to the sleep time', 2, {}, '2025-03-08T23:05'],
    ['wake falls back to the medication time', 2, { emptySleep: true }, '2025-03-08T22:20'],
  ])('emptied by hand: %s', async (_, n, opts: { emptySleep?: boolean }, expected) => {
    const s = await open(COMPLETE)
    if (opts.emptySleep) await s.input(1).setValue('')
    await s.input(n).setValue('')
    await s.toggle(n).trigger('click')
    await s.toggle(n).trigger('click')
    expect(s.value(n)).toBe(expected)
  })

  it.each([
    ['a switched-on time', 2, '保存失败，请重试'],
    ['the medication time', 0, '吃药时间不能为空'],
  ])('refuses %s left empty before any request', async (_what, n, text) => {
    const s = await open(COMPLETE)
    await s.input(n).setValue('')
    await s.save()
    expect(update).not.toHaveBeenCalled()
    expect(s.wrapper.find('.error-box').text()).toBe(text)
    expect(s.wrapper.find('button[type="submit"]').attributes('disabled')).toBeUndefined()
  })

  it('keeps null notes null when the box is untouched, and sends what is typed otherwise', async () => {
    const s = await open(record({ notes: null }))
    await s.save()
    expect(update.mock.calls[0][1]).toMatchObject({ notes: null, clear_sleep_at: true, clear_wake_at: true })

    await s.wrapper.find('textarea').setValue('')
    await s.save()
    expect(update.mock.calls[1][1].notes).toBe('')
  })

  it('keeps the form after a failed update', async () => {
    update.mockRejectedValue(new ApiError(422))
    const s = await open(COMPLETE)
    await s.input(0).setValue('2025-03-08T21:00')
    await s.save()
    expect(s.wrapper.find('.error-box').text()).toBe('保存失败，请重试')
    expect(s.value(0)).toBe('2025-03-08T21:00')
    expect(s.router.currentRoute.value.path).toBe('/sleep/7/edit')
  })

  it('shows only the load failure and the back button when the record cannot be loaded', async () => {
    get.mockRejectedValue(new Error('HTTP 404'))
    const { wrapper } = await mountAt(SleepEditView, '/sleep/99/edit')
    await flushPromises()
    expect(wrapper.find('.err').text()).toBe('加载失败，请返回重试')
    expect(wrapper.find('form').exists()).toBe(false)
    expect(wrapper.find('button.back').exists()).toBe(true)
  })
})
