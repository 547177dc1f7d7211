import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../../api/sessionImport', async (actual) => ({
  ...(await actual<typeof import('../../api/sessionImport')>()),
  previewSessionImport: vi.fn(),
  commitSessionImport: vi.fn(),
}))

import { ApiError } from '../../api/client'
import { commitSessionImport, previewSessionImport, type ImportCounts } from '../../api/sessionImport'
import SleepFileImport from './SleepFileImport.vue'

enableAutoUnmount(afterEach)
const preview = vi.mocked(previewSessionImport)
const commit = vi.mocked(commitSessionImport)

const counts = (linked: number, already: number, outside: number, dry_run = true): ImportCounts => ({
  received: linked + already + outside,
  linked,
  already,
  outside,
  dry_run,
})

const fitbit = JSON.stringify([
  { logId: 11, startTime: '2025-05-06T00:30:00.000', endTime: '2025-05-06T07:00:00.000', levels: { data: [] } },
  { logId: 12, startTime: '2025-05-09T23:00:00.000', endTime: '2025-05-10T06:00:00.000', levels: { data: [] } },
])

async function choose(text: string, name = 'upload.dat') {
  const wrapper = mount(SleepFileImport)
  const input = wrapper.find('input[type=file]')
  Object.defineProperty(input.element, 'files', { value: [new File([text], name)], configurable: true })
  await input.trigger('change')
  await flushPromises()
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  preview.mockReset()
  commit.mockReset()
})

describe('SleepFileImport', () => {
  it('previews a Fitbit file in the chosen zone, then commits the same sessions once', async () => {
    preview.mockResolvedValue({ data: counts(1, 0, 1) })
    const wrapper = await choose(fitbit)
    expect(wrapper.find('.label').text()).toBe('导入睡眠数据 · Fitbit')
    expect(wrapper.find('.found').text()).toBe('找到 2 段睡眠')
    expect(wrapper.find('.span').text()).toBe('2025年5月6日 至 2025年5月10日')
    expect(wrapper.find('[data-count=linked]').text()).toContain('1')
    expect(wrapper.find('[data-count=outside]').text()).toContain('1')
    // The browser's zone by default (the tests run at UTC+8).
    const select = wrapper.find<HTMLSelectElement>('select')
    expect(select.element.value).toBe('Asia/Shanghai')
    expect(preview.mock.calls[0][0][0].start_at).toBe('2025-05-05T16:30:00.000Z')

    preview.mockResolvedValue({ data: counts(2, 0, 0) })
    select.element.value = 'Europe/London'
    await select.trigger('change')
    await flushPromises()
    const sessions = preview.mock.calls[1][0]
    expect(sessions[0].start_at).toBe('2025-05-05T23:30:00.000Z')
    expect(wrapper.find('[data-count=linked]').text()).toContain('2')

    let done!: (v: { data: ImportCounts }) => void
    commit.mockReturnValue(new Promise((r) => (done = r)))
    const go = wrapper.find('.act.primary')
    await go.trigger('click')
    await go.trigger('click')
    expect(go.text()).toBe('导入中…')
    done({ data: counts(2, 0, 0, false) })
    await flushPromises()
    expect(commit).toHaveBeenCalledTimes(1)
    expect(commit.mock.calls[0][0]).toBe(sessions)
    expect(wrapper.find('.msg.ok').text()).toBe('已导入 2 段睡眠，其中 2 段匹配到记录')
    expect(wrapper.emitted('imported')).toHaveLength(1)
  }, 30_000) // happy-dom lays out the select's four hundred zones slowly

  const refusals: [string, string, string, RegExp][] = [
    ['a file of no known format', 'a,b\n1,2\n', 'sleep.json', /^无法识别这个文件。请选择 Apple 健康的 export\.xml/],
    ['an empty file', '', 'export.xml', /^文件是空的/],
    ['a broken Fitbit log', '[{"logId": 1, "startTime": "x", "endTime": "y"}]', 'sleep-2025-05-01.json', /第 1 条 Fitbit 睡眠记录/],
  ]
  it.each(refusals)('names what was expected for %s and asks the service nothing', async (_n, text, name, message) => {
    const wrapper = await choose(text, name)
    expect(wrapper.find('.msg.err').text()).toMatch(message)
    expect(wrapper.find('.act.primary').exists()).toBe(false)
    expect(preview).not.toHaveBeenCalled()
  })

  it('says so when the file has no sleep, and offers nothing to commit', async () => {
    const wrapper = await choose('sid,start,stop,rating,comment\n')
    expect(wrapper.find('.msg').text()).toBe('文件里没有找到睡眠记录')
    expect(wrapper.find('.act.primary').exists()).toBe(false)
    expect(preview).not.toHaveBeenCalled()
  })

  it('keeps everything unchanged when the service refuses the file or the commit', async () => {
    preview.mockRejectedValueOnce(new ApiError(400))
    let wrapper = await choose(fitbit)
    expect(wrapper.find('.msg.err').text()).toBe('文件里有无法导入的睡眠记录，未做任何改动')

    preview.mockResolvedValue({ data: counts(0, 2, 0) })
    commit.mockRejectedValue(new ApiError(500))
    wrapper = await choose(fitbit)
    expect(wrapper.find('[data-count=already]').text()).toContain('2')
    await wrapper.find('.act.primary').trigger('click')
    await flushPromises()
    expect(wrapper.find('.msg.err').text()).toBe('导入失败，未做任何改动')
    expect(wrapper.find('.act.primary').attributes('disabled')).toBeUndefined()
    expect(wrapper.emitted('imported')).toBeUndefined()
  })
})
