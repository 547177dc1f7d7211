import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../api/sleep', () => ({ createSleepRecord: vi.fn() }))

import { createSleepRecord } from '../api/sleep'
import SleepNewView from './SleepNewView.vue'
import { mountAt } from '../test/screens'

const create = vi.mocked(createSleepRecord)

beforeEach(() => {
  create.mockReset()
  // 23:05:41 local time in UTC+8
  vi.useFakeTimers({ toFake: ['Date'], now: new Date('2025-03-08T15:05:41.500Z') })
})
afterEach(() => {
  vi.useRealTimers()
})

async function open() {
  const { wrapper, router } = await mountAt(SleepNewView, '/sleep/new')
  const [med, sleep] = wrapper.findAll('input[type="datetime-local"]')
  return { wrapper, router, med, sleep, notes: wrapper.find('textarea') }
}

describe('SleepNewView', () => {
  it('starts both times at the minute the screen opened', async () => {
    const { med, sleep } = await open()
    expect((med.element as HTMLInputElement).value).toBe('2025-03-08T23:05')
    expect((sleep.element as HTMLInputElement).value).toBe('2025-03-08T23:05')
  })

  it.each([
    ['the opening minute as UTC with an empty note', null, ['2025-03-08T15:05:00.000Z', '2025-03-08T15:05:00.000Z', '']],
    ['what was typed, read as local time', ['2025-03-07T22:30', '2025-03-08T00:10', '喝了咖啡'], ['2025-03-07T14:30:00.000Z', '2025-03-07T16:10:00.000Z', '喝了咖啡']],
  ])('sends %s and goes home', async (_what, typed, [medicationAt, sleepAt, note]) => {
    create.mockResolvedValue({ data: undefined })
    const { wrapper, router, med, sleep, notes } = await open()
    if (typed) {
      await med.setValue(typed[0])
      await sleep.setValue(typed[1])
      await notes.setValue(typed[2])
    }
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(create).toHaveBeenCalledWith({ medication_at: medicationAt, sleep_at: sleepAt, notes: note }, { idempotencyKey: expect.any(String) })
    expect(router.currentRoute.value.path).toBe('/')
  })

  it('refuses an empty time before any request', async () => {
    const { wrapper, router, sleep } = await open()
    await sleep.setValue('')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(wrapper.find('.error-box').text()).toBe('请填写吃药时间和入睡时间')
    expect(create).not.toHaveBeenCalled()
    expect(router.currentRoute.value.path).toBe('/sleep/new')
  })

  it('keeps the values and frees the button after a failed request', async () => {
    create.mockRejectedValue(Object.assign(new Error('HTTP 400'), { response: { status: 400 } }))
    const { wrapper, router, med, notes } = await open()
    await med.setValue('2025-03-07T22:30')
    await notes.setValue('x')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(wrapper.find('.error-box').text()).toBe('提交失败，请重试')
    expect((med.element as HTMLInputElement).value).toBe('2025-03-07T22:30')
    expect((notes.element as HTMLTextAreaElement).value).toBe('x')
    const submit = wrapper.find('button[type="submit"]')
    expect(submit.attributes('disabled')).toBeUndefined()
    expect(submit.text()).toBe('保存这一夜')
    expect(router.currentRoute.value.path).toBe('/sleep/new')
  })

  it('shows saving dots on a disabled button while the request runs', async () => {
    create.mockReturnValue(new Promise(() => {}))
    const { wrapper } = await open()
    await wrapper.find('form').trigger('submit')
    const submit = wrapper.find('button[type="submit"]')
    expect(submit.attributes('disabled')).toBeDefined()
    expect(submit.findAll('.saving i')).toHaveLength(3)
  })
})
