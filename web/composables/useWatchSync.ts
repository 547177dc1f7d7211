// The watch data section's state: whether Health Connect can be asked, and one upload of the
// recent watch sleep at a time (the upload goes through the records' mutations).
import { onMounted, ref } from 'vue'
import { checkHealthAvailability, healthStatusMessage, syncWatchSleep } from '../api/health'
import { KeptForLater } from '../api/mutations'
import type { SyncResult } from '../api/types'

export { healthStatusMessage }

export const KEPT = '已保存，联网后自动上传'

export function useWatchSync() {
  const status = ref<string | null>(null)
  const busy = ref(false)
  const error = ref('')
  const result = ref<SyncResult | null>(null)

  onMounted(async () => {
    try {
      status.value = await checkHealthAvailability()
    } catch {
      status.value = 'unsupported'
    }
  })

  /** Answers whether an upload was made (one that found nothing included). */
  async function sync(): Promise<boolean> {
    if (busy.value) return false
    busy.value = true
    error.value = ''
    result.value = null
    try {
      result.value = await syncWatchSleep()
      return true
    } catch (e) {
      if (e instanceof KeptForLater) {
        error.value = KEPT
        return false
      }
      // A rejected invoke carries the native text, not an error object: keep that out of sight.
      error.value = e instanceof Error ? e.message : '同步失败，请重试'
      return false
    } finally {
      busy.value = false
    }
  }

  return { status, busy, error, result, sync }
}
