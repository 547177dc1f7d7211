// A long list in the page without a long wait: the first items at once, the rest appended a
// slice at a time after each painted frame, always in order.
import { computed, onUnmounted, ref, watch, type ComputedRef, type Ref } from 'vue'

export function useProgressiveList<T>(items: Ref<readonly T[]>, first: number, slice: number): ComputedRef<readonly T[]> {
  const count = ref(first)
  let frame: number | undefined
  let timer: ReturnType<typeof setTimeout> | undefined

  function grow() {
    if (frame !== undefined || timer !== undefined || count.value >= items.value.length) return
    frame = requestAnimationFrame(() => {
      frame = undefined
      // A timer set while a frame is prepared runs once that frame is painted.
      timer = setTimeout(() => {
        timer = undefined
        count.value += slice
        grow()
      })
    })
  }

  watch(() => items.value.length, grow, { immediate: true })
  onUnmounted(() => {
    if (frame !== undefined) cancelAnimationFrame(frame)
    clearTimeout(timer)
  })
  return computed(() => (items.value.length <= count.value ? items.value : items.value.slice(0, count.value)))
}
