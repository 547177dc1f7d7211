// One screen's busy flag and the runner that honours it: a press while busy does nothing, the
// flag is set before the first wait, and a failure leaves one short text in `error`.
import { ref, type Ref } from 'vue'

export const ACTION_FAILED = '操作失败，请重试'

export function useBusyAction(error: Ref<string>) {
  const busy = ref(false)

  /** Runs `action`, then `after` (which must not reject) while still busy; answers whether it ran. */
  async function run(action: () => Promise<unknown>, after?: () => Promise<void>): Promise<boolean> {
    if (busy.value) return false
    busy.value = true
    try {
      try {
        await action()
      } catch {
        error.value = ACTION_FAILED
        return false
      }
      await after?.()
      return true
    } finally {
      busy.value = false
    }
  }

  /** For an action after which the screen is left: on success the flag stays set. */
  async function runAndLeave(action: () => Promise<unknown>, failure = ACTION_FAILED): Promise<boolean> {
    if (busy.value) return false
    busy.value = true
    try {
      await action()
      return true
    } catch {
      error.value = failure
      busy.value = false
      return false
    }
  }

  return { busy, run, runAndLeave }
}
