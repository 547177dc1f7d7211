import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref, type Ref } from 'vue'
import { useProgressiveList } from './useProgressiveList'

// Timers pending at mount, before the list asks for any (the framework keeps one in development).
let others = 0

function track(items: Ref<readonly number[]>) {
  let shown!: Ref<readonly number[]>
  const wrapper = mount(
    defineComponent({
      setup() {
        shown = useProgressiveList(items, 3, 2)
        return () => h('div')
      },
    }),
  )
  others = vi.getTimerCount()
  return { shown, wrapper }
}

/** One frame painted, then the timer it set. */
function paintFrame() {
  vi.advanceTimersToNextFrame()
  vi.advanceTimersToNextTimer()
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('useProgressiveList', () => {
  it('shows the first items at once and one more slice after each painted frame', async () => {
    const items = ref<readonly number[]>([])
    const { shown } = track(items)
    items.value = [1, 2, 3, 4, 5, 6, 7, 8]
    await nextTick()
    expect(shown.value).toEqual([1, 2, 3])
    vi.advanceTimersToNextFrame()
    expect(shown.value).toEqual([1, 2, 3])
    vi.advanceTimersToNextTimer()
    expect(shown.value).toEqual([1, 2, 3, 4, 5])
    paintFrame()
    paintFrame()
    expect(shown.value).toEqual([1, 2, 3, 4, 5, 6, 7, 8])
    expect(shown.value).toBe(items.value)
    expect(vi.getTimerCount()).toBe(others)
  })

  it('asks for no frame while everything is shown, and stops when unmounted', async () => {
    const items = ref<readonly number[]>([1, 2])
    const { shown, wrapper } = track(items)
    expect(shown.value).toEqual([1, 2])
    expect(vi.getTimerCount()).toBe(others)
    items.value = [1, 2, 3, 4, 5]
    await nextTick()
    expect(vi.getTimerCount()).toBe(others + 1)
    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(others)
    expect(shown.value).toEqual([1, 2, 3])
  })
})
