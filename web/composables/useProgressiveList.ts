// A long list in the page without a long wait: the first items at once, the rest appended after
// each painted frame, always in order. The shown items come as runs that never change once made,
// so a screen rendering one component per run renders only the new run on each slice.
//
// Each slice is sized by the pace of the last one to take `budgetMs`, or as long as the engine's
// last frame took when that was longer. Every frame costs the engine work over the whole page, so
// slices are as large as stay short of a long task (50 ms) on a fast engine, and an engine whose
// frames are slow (painting on the CPU) gets fewer, larger slices rather than spending most of
// its time on frames. The first slice after the first screen is small, so that screen's frame
// is not held up.
import { computed, nextTick, onUnmounted, ref, watch, type ComputedRef, type Ref } from 'vue'

export interface Run<T> {
  /** The position of the run's first item in the whole list. */
  start: number
  items: readonly T[]
}

// At most this many times the last slice: one quick slice must not flood the next frame.
const GROWTH = 4

export interface ProgressiveOptions {
  /** The longest a slice should take, in ms. */
  budgetMs?: number
  now?: () => number
  /**
   * While true the list stays as it is (a screen being left builds no cards nobody will see
   * while the next screen loads); it goes on growing when this turns false.
   */
  paused?: Ref<boolean>
}

export function useProgressiveList<T>(
  items: Ref<readonly T[]>,
  first: number,
  { budgetMs = 50, now = () => performance.now(), paused = ref(false) }: ProgressiveOptions = {},
): ComputedRef<readonly Run<T>[]> {
  const count = ref(first)
  // Until a slice has been timed, the first screen's size is a safe guess.
  let slice = first
  let frame: number | undefined
  let timer: ReturnType<typeof setTimeout> | undefined
  let stopped = false
  let appended: number | undefined

  async function append() {
    if (paused.value) {
      // The pause is no frame's pace.
      timer = appended = undefined
      return
    }
    const started = now()
    const budget = Math.max(budgetMs, appended === undefined ? 0 : started - appended)
    count.value += slice
    await nextTick()
    appended = now()
    timer = undefined
    if (stopped) return
    const spent = Math.max(appended - started, 0.01)
    slice = Math.max(1, Math.min(slice * GROWTH, Math.floor((slice * budget) / spent)))
    grow()
  }

  function grow() {
    if (paused.value || frame !== undefined || timer !== undefined || count.value >= items.value.length) return
    frame = requestAnimationFrame(() => {
      frame = undefined
      // A timer set while a frame is prepared runs once that frame is painted.
      timer = setTimeout(append)
    })
  }

  watch(() => items.value.length, grow, { immediate: true })
  watch(paused, grow)
  onUnmounted(() => {
    stopped = true
    if (frame !== undefined) cancelAnimationFrame(frame)
    clearTimeout(timer)
  })

  // The runs made so far for the list they were cut from; a new list is cut afresh.
  let source: readonly T[] | undefined
  let made: Run<T>[] = []
  return computed(() => {
    const all = items.value
    const end = Math.min(count.value, all.length)
    if (all !== source) {
      source = all
      made = []
    }
    const last = made[made.length - 1]
    const shown = last ? last.start + last.items.length : 0
    if (shown >= end) return made
    made = [...made, { start: shown, items: all.slice(shown, end) }]
    return made
  })
}
