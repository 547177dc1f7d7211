// One screen's busy flag and the runner that honours it: a press while busy does nothing, the
// flag is set before the first wait, and a failure leaves one short text in `error` (`failure`,
// unless a call names its own).
import { ref, type Ref } from 'vue'

export const ACTION_FAILED = '操作失败，请重试'

export function useBusyAction(error: Ref<string>, failure = ACTION_FAILED) {
  const busy = ref(false)

  /** Runs `action`, then `after` (which must not reject) while still busy; answers whether it ran. */
  async function run(action: () => Promise<unknown>, after?: () => Promise<void>): Promise<boolean> {
    if (busy.value) return false
    busy.value = true
    try {
      try {
        await action()
      } catch {
        error.value = failure
        return false
      }
      await after?.()
      return true
    } finally {
      busy.value = false
    }
  }

  /** For an action after which the screen is left: on success the flag stays set. */
  async function runAndLeave(action: () => Promise<unknown>, leaveFailure = failure): Promise<boolean> {
    if (busy.value) return false
    busy.value = true
    try {
      await action()
      return true
    } catch {
      error.value = leaveFailure
      busy.value = false
      return false
    }
  }

  return { busy, run, runAndLeave }
}
