import { flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../api/sleep', () => ({
  getSleepRecord: vi.fn(),
  startSleep: vi.fn(),
  finishSleep: vi.fn(),
  addWakeEvent: vi.fn(),
  updateSleepNotes: vi.fn(),
  deleteSleepRecord: vi.fn(),
}))

import * as api from '../api/sleep'
import { ApiError } from '../api/client'
import type { SleepRecord } from '../api/types'
import SleepDetailView from './SleepDetailView.vue'
import { mountAt, record } from '../test/screens'

const m = vi.mocked(api)
const ok = { data: undefined }

const SESSION = {
  start_at: '2025-03-08T15:00:00.000Z',
  end_at: '2025-03-08T23:00:00.000Z',
  duration_minutes: 480,
  asleep_minutes: 440,
  stage_minutes: { deep: 100 },
  awakenings: 0,
  wake_after_sleep_onset_minutes: 0,
  device_model: 'GTR 4',
  origin_package: '',
  source: '',
}

beforeEach(() => {
  vi.resetAllMocks()
  for (const f of [m.startSleep, m.finishSleep, m.addWakeEvent, m.updateSleepNotes, m.deleteSleepRecord]) {
    f.mockResolvedValue(ok)
  }
})

async function open(r: SleepRecord) {
  m.getSleepRecord.mockResolvedValue({ data: r })
  const { wrapper, router } = await mountAt(SleepDetailView, `/sleep/${r.id}`)
  await flushPromises()
  const button = (text: string) => wrapper.findAll('button').find((b) => b.text() === text)
  return { wrapper, router, button }
}

describe('SleepDetailView by phase', () => {
  it.each([
    {
      name: 'medicated',
      r: record(),
      hero: ['等待入睡', '—', '尚未入睡'],
      running: true,
      last: { node: 'now', text: '待入睡' },
      actions: ['入睡'],
    },
    {
      name: 'sleeping, duration unknown',
      r: record({ sleep_at: '2025-03-08T15:05:00.000Z', effective_latency_minutes: 45 }),
      hero: ['正在睡眠', '—', '睡眠时长'],
      running: true,
      last: { node: 'now', text: '睡眠中' },
      actions: ['中途醒来', '结束睡眠'],
    },
    {
      name: 'done by hand',
      r: record({
        sleep_at: '2025-03-08T15:05:00.000Z',
        wake_at: '2025-03-08T23:12:00.000Z',
        effective_sleep_at: '2025-03-08T15:05:00.000Z',
        effective_duration_minutes: 487,
      }),
      hero: ['3月8日周六', '8h 7m', '睡眠时长'],
      running: false,
      last: { node: 'up', text: '醒来3月9日 07:12' },
      actions: [],
    },
    {
      name: 'closed by the watch, no wake time',
      r: record({
        medication_at: '2025-03-09T14:00:00.000Z',
        effective_sleep_at: '2025-03-09T16:30:00.000Z', // 00:30 on the 10th, local
        effective_duration_minutes: 440,
        effective_source: 'device',
        device_session: SESSION,
      }),
      hero: ['3月10日周一', '7h 20m', '睡眠时长 · 手表实测'],
      running: false,
      last: null,
      actions: [],
    },
  ])('$name', async ({ r, hero, running, last, actions }) => {
    const { wrapper } = await open(r)
    expect([wrapper.find('.eyebrow').text(), wrapper.find('.figure').text(), wrapper.find('.hero-label').text()]).toEqual(hero)
    expect(wrapper.find('.hero').classes('done')).toBe(!running)
    const lastRow = wrapper.find('.row.last')
    if (last) {
      expect(lastRow.find('.node').classes()).toContain(last.node)
      expect(lastRow.text()).toBe(last.text)
    } else {
      expect(lastRow.exists()).toBe(false)
    }
    expect(wrapper.findAll('.actions button').map((b) => b.text())).toEqual(actions)
    expect(wrapper.findComponent({ name: 'DeviceSleepCard' }).exists()).toBe(!!r.device_session)
  })

  it('lists wake events in order, with a sub-line only for notes', async () => {
    const { wrapper } = await open(
      record({
        sleep_at: '2025-03-08T15:05:00.000Z',
        effective_latency_minutes: 45,
        wake_events: [
          { id: 1, woke_at: '2025-03-08T18:40:00.000Z', notes: '口渴' },
          { id: 2, woke_at: '2025-03-08T20:10:00.000Z', notes: '' },
        ],
      }),
    )
    const rows = wrapper.findAll('.row')
    expect(rows.map((r) => r.find('.tag').exists() ? r.find('.tag').text() : r.text())).toEqual([
      '服药',
      '入睡',
      '中途醒来',
      '中途醒来',
      '睡眠中',
    ])
    expect(rows[1].find('.sub').text()).toBe('延迟 45m')
    expect(rows[2].find('.sub').text()).toBe('口渴')
    expect(rows[3].find('.sub').exists()).toBe(false)
    expect(rows[2].find('.time').text()).toBe('3月9日 02:40')
  })
})

describe('SleepDetailView operations', () => {
  it('runs an action, then reloads quietly', async () => {
    const r = record({ sleep_at: '2025-03-08T15:05:00.000Z' })
    const { wrapper, button } = await open(r)
    m.getSleepRecord.mockResolvedValue({ data: { ...r, wake_at: '2025-03-08T23:00:00.000Z' } })
    await button('结束睡眠')!.trigger('click')
    expect(wrapper.find('.dots').exists()).toBe(false)
    await flushPromises()
    expect(m.finishSleep).toHaveBeenCalledWith(7, { idempotencyKey: expect.any(String) })
    expect(m.getSleepRecord).toHaveBeenCalledTimes(2)
    expect(wrapper.find('.actions').exists()).toBe(false)
    expect(wrapper.find('.row.last .tag').text()).toBe('醒来')
  })

  it('hides the content behind the failure text, keeping the top row', async () => {
    m.startSleep.mockRejectedValue(new ApiError(409))
    const { wrapper, button } = await open(record())
    await button('入睡')!.trigger('click')
    await flushPromises()
    expect(wrapper.find('.err').text()).toBe('操作失败，请重试')
    expect(wrapper.find('.hero').exists()).toBe(false)
    expect(wrapper.find('button.back').exists()).toBe(true)
    expect(wrapper.find('button.edit').exists()).toBe(true)
    expect(m.getSleepRecord).toHaveBeenCalledTimes(1)
  })

  it('shows the load failure', async () => {
    m.getSleepRecord.mockRejectedValue(new Error('HTTP 404'))
    const { wrapper } = await mountAt(SleepDetailView, '/sleep/5')
    await flushPromises()
    expect(wrapper.find('.err').text()).toBe('加载失败')
    expect(wrapper.find('button.edit').exists()).toBe(false)
  })

  it('saves a wake-up with its time and note, then closes and resets the form', async () => {
    const { wrapper, button } = await open(record({ sleep_at: '2025-03-08T15:05:00.000Z' }))
    await button('中途醒来')!.trigger('click')
    const form = wrapper.find('form.wake-form')
    await form.find('input[type="datetime-local"]').setValue('2025-03-09T02:40')
    await form.find('input[type="text"]').setValue('做梦')
    await form.trigger('submit')
    await flushPromises()
    expect(m.addWakeEvent).toHaveBeenCalledWith(7, '2025-03-08T18:40:00.000Z', '做梦', { idempotencyKey: expect.any(String) })
    expect(wrapper.find('form.wake-form').exists()).toBe(false)
    await button('中途醒来')!.trigger('click')
    expect((wrapper.find('form.wake-form input[type="text"]').element as HTMLInputElement).value).toBe('')
  })

  it('does nothing when the wake time is emptied', async () => {
    const { wrapper, button } = await open(record({ sleep_at: '2025-03-08T15:05:00.000Z' }))
    await button('中途醒来')!.trigger('click')
    await wrapper.find('form.wake-form input[type="datetime-local"]').setValue('')
    await wrapper.find('form.wake-form').trigger('submit')
    await flushPromises()
    expect(m.addWakeEvent).not.toHaveBeenCalled()
    expect(wrapper.find('form.wake-form').exists()).toBe(true)
  })

  it('drops edited notes on cancel and starts again from the stored text', async () => {
    const { wrapper, button } = await open(record({ notes: '睡前看书' }))
    await wrapper.find('.notes-btn').trigger('click')
    await wrapper.find('.notes textarea').setValue('改过的')
    await button('取消')!.trigger('click')
    expect(wrapper.find('.notes-text').text()).toBe('睡前看书')
    await wrapper.find('.notes-btn').trigger('click')
    expect((wrapper.find('.notes textarea').element as HTMLTextAreaElement).value).toBe('睡前看书')
    expect(m.updateSleepNotes).not.toHaveBeenCalled()
  })

  it('saves the notes and closes the editor', async () => {
    const { wrapper, button } = await open(record({ notes: null }))
    expect(wrapper.find('.notes-empty').text()).toBe('还没有备注')
    expect(wrapper.find('.notes-btn').text()).toBe('添加')
    await wrapper.find('.notes-btn').trigger('click')
    expect((wrapper.find('.notes textarea').element as HTMLTextAreaElement).value).toBe('')
    await wrapper.find('.notes textarea').setValue('第一行\n第二行')
    await button('保存')!.trigger('click')
    await flushPromises()
    expect(m.updateSleepNotes).toHaveBeenCalledWith(7, '第一行\n第二行', { idempotencyKey: expect.any(String) })
    expect(wrapper.find('.notes textarea').exists()).toBe(false)
  })

  it('shows the notes as one paragraph', async () => {
    const { wrapper } = await open(record({ notes: '第一行\n第二行' }))
    const notes = wrapper.findAll('.notes p')
    expect(notes).toHaveLength(1)
    expect(notes[0].find('br').exists()).toBe(false)
    expect(getComputedStyle(notes[0].element).whiteSpace).not.toMatch(/pre/)
  })

  it('deletes after confirmation and leaves for the list with busy still set', async () => {
    const { wrapper, router, button } = await open(record())
    await button('删除记录')!.trigger('click')
    expect(wrapper.find('.question').text()).toBe('确定要删除这条记录吗？此操作无法撤销。')
    await button('确认删除')!.trigger('click')
    await flushPromises()
    expect(m.deleteSleepRecord).toHaveBeenCalledWith(7, { idempotencyKey: expect.any(String) })
    expect(router.currentRoute.value.path).toBe('/sleep')
    expect(button('确认删除')!.attributes('disabled')).toBeDefined()
    expect(button('入睡')!.attributes('disabled')).toBeDefined()
  })

  it('shows the delete failure and frees the buttons', async () => {
    m.deleteSleepRecord.mockRejectedValue(new ApiError(404))
    const { wrapper, router, button } = await open(record())
    await button('删除记录')!.trigger('click')
    await button('确认删除')!.trigger('click')
    await flushPromises()
    expect(wrapper.find('.err').text()).toBe('删除失败，请重试')
    expect(router.currentRoute.value.path).toBe('/sleep/7')
  })

  it('ignores a second operation while one runs', async () => {
    let answer!: (v: { data: undefined }) => void
    m.startSleep.mockReturnValue(new Promise((r) => (answer = r)))
    const { button } = await open(record())
    void button('入睡')!.trigger('click')
    void button('入睡')!.trigger('click')
    await flushPromises()
    expect(m.startSleep).toHaveBeenCalledTimes(1)
    expect(button('入睡')!.attributes('disabled')).toBeDefined()
    // Writes go one at a time: the next test's must not wait behind this one.
    answer({ data: undefined })
    await flushPromises()
  })
})

describe('SleepDetailView with a change the service does not have', () => {
  it('shows a wake-up kept offline at once, marked, without reloading', async () => {
    const { wrapper, button } = await open(record({ sleep_at: '2025-03-08T15:05:00.000Z' }))
    m.getSleepRecord.mockClear()
    m.addWakeEvent.mockRejectedValue('error sending request')
    await button('中途醒来')!.trigger('click')
    await wrapper.find('form.wake-form input[type="datetime-local"]').setValue('2025-03-09T02:40')
    await wrapper.find('form.wake-form').trigger('submit')
    await flushPromises()
    await flushPromises()
    expect(wrapper.findAll('.row .tag').map((t) => t.text())).toContain('中途醒来')
    expect(wrapper.find('.hero .pending-mark').text()).toBe('待同步')
    expect(wrapper.find('.err').exists()).toBe(false)
    expect(m.getSleepRecord).not.toHaveBeenCalled()
  })
})
