import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref, type ComputedRef, type Ref } from 'vue'
import { useProgressiveList, type Run } from './useProgressiveList'

// Timers pending at mount, before the list asks for any (the framework keeps one in development).
let others = 0

/**
 * A screen showing the list, whose every render costs `cost` ms of the fake clock per new item,
 * with a budget of 16 ms per slice.
 */
function track(items: Ref<readonly number[]>, cost = 0, paused = ref(false)) {
  const clock = { now: 0 }
  let shown!: ComputedRef<readonly Run<number>[]>
  const wrapper = mount(
    defineComponent({
      setup() {
        shown = useProgressiveList(items, 3, { budgetMs: 16, now: () => clock.now, paused })
        return () => {
          clock.now += cost * (shown.value.at(-1)?.items.length ?? 0)
          return h('div')
        }
      },
    }),
  )
  others = vi.getTimerCount()
  const flat = () => shown.value.flatMap((run) => run.items)
  const sizes = () => shown.value.map((run) => run.items.length)
  return { shown, flat, sizes, clock, wrapper }
}

/** One frame painted, then the slice after it. */
async function paintFrame() {
  vi.advanceTimersToNextFrame()
  vi.advanceTimersToNextTimer()
  await flushPromises()
}

const upTo = (n: number) => Array.from({ length: n }, (_, k) => k + 1)

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('useProgressiveList', () => {
  it('shows the first items at once and one more run after each painted frame, in order', async () => {
    const items = ref<readonly number[]>([])
    const { shown, flat } = track(items)
    items.value = upTo(8)
    await nextTick()
    expect(flat()).toEqual([1, 2, 3])
    const firstRun = shown.value[0]

    vi.advanceTimersToNextFrame()
    expect(flat()).toEqual([1, 2, 3])
    vi.advanceTimersToNextTimer()
    await flushPromises()
    expect(flat()).toEqual([1, 2, 3, 4, 5, 6])
    await paintFrame()
    expect(flat()).toEqual(upTo(8))
    // Runs already shown stay the same objects, so nothing redraws them.
    expect(shown.value[0]).toBe(firstRun)
    expect(shown.value.map((run) => run.start)).toEqual([0, 3, 6])
    expect(vi.getTimerCount()).toBe(others)
  })

  it('sizes each slice by the pace of the last, to the budget or the last frame when slower', async () => {
    const items = ref<readonly number[]>(upTo(200))
    // 1 ms per item: the first slice (3) gets 4 times larger at most, then holds 16 ms of work.
    const { flat, sizes, clock } = track(items, 1)
    await paintFrame()
    await paintFrame()
    await paintFrame()
    expect(sizes()).toEqual([3, 3, 12, 16])
    // A frame that took 40 ms earns a slice of about as long.
    vi.advanceTimersToNextFrame()
    clock.now += 40
    vi.advanceTimersToNextTimer()
    await flushPromises()
    await paintFrame()
    expect(sizes().slice(4)).toEqual([16, 40])
    while (flat().length < 200) await paintFrame()
    expect(flat()).toEqual(upTo(200))
  })

  it('asks for no frame while everything is shown, and stops when unmounted', async () => {
    const items = ref<readonly number[]>([1, 2])
    const { flat, wrapper } = track(items)
    expect(flat()).toEqual([1, 2])
    expect(vi.getTimerCount()).toBe(others)
    items.value = [1, 2, 3, 4, 5]
    await nextTick()
    expect(flat()).toEqual([1, 2, 3])
    expect(vi.getTimerCount()).toBe(others + 1)
    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(others)
  })

  it('holds still while paused, a slice already asked for included, and goes on after', async () => {
    const items = ref<readonly number[]>([])
    const paused = ref(false)
    const { flat, sizes } = track(items, 0, paused)
    items.value = upTo(20)
    await nextTick()
    // Paused between the frame and its slice, then for a frame with nothing asked.
    vi.advanceTimersToNextFrame()
    paused.value = true
    vi.advanceTimersToNextTimer()
    await flushPromises()
    expect(flat()).toEqual(upTo(3))
    expect(vi.getTimerCount()).toBe(others)
    paused.value = false
    await nextTick()
    await paintFrame()
    expect(sizes()).toEqual([3, 3])
    while (flat().length < 20) await paintFrame()
    expect(flat()).toEqual(upTo(20))
  })
})
