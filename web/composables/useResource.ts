// What every screen's data has in common: loading until the first answer (whatever it was), a
// short failure text that stays, and nothing shown for a 401, which the transport has already
// turned into a sign-out (host) or the login page (browser).
import { ref, shallowRef, type Ref, type ShallowRef } from 'vue'
import { isUnauthorized } from '../api/client'

export const LOAD_FAILED = '加载失败'

/** The text a failed load leaves on the screen: none for an ended session, else `failure`. */
export function loadFailureText(e: unknown, failure = LOAD_FAILED): string {
  return isUnauthorized(e) ? '' : failure
}

export interface Resource<T> {
  /** The last answer, replaced whole on each load, never changed in place. */
  data: ShallowRef<T>
  /** True until the first load has ended; never set back. */
  loading: Ref<boolean>
  /** The failure text; never cleared during the instance's life. */
  error: Ref<string>
  /** Never rejects; a failure keeps the data as it was. */
  load: () => Promise<void>
}

export function useResource<T>(fetch: () => Promise<T>, initial: T, failure = LOAD_FAILED): Resource<T> {
  const data = shallowRef(initial) as ShallowRef<T>
  const loading = ref(true)
  const error = ref('')

  async function load(): Promise<void> {
    try {
      data.value = await fetch()
    } catch (e) {
      const text = loadFailureText(e, failure)
      if (text) error.value = text
    } finally {
      loading.value = false
    }
  }

  return { data, loading, error, load }
}
