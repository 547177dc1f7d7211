// What every screen's data has in common: loading until the first answer (whatever it was), a
// short failure text that stays, and nothing shown for a 401, which the transport has already
// turned into a sign-out (host) or the login page (browser). A resource with a kept copy shows it
// until the first answer, and stays on it quietly while the service cannot be reached.
import { ref, shallowRef, type Ref, type ShallowRef } from 'vue'
import { isUnauthorized } from '../api/client'
import { worthRetrying } from '../api/outbox'

export const LOAD_FAILED = '加载失败'

/** The text a failed load leaves on the screen: none for an ended session, else `failure`. */
export function loadFailureText(e: unknown, failure = LOAD_FAILED): string {
  return isUnauthorized(e) ? '' : failure
}

export interface Resource<T> {
  /** The last answer, replaced whole on each load, never changed in place. */
  data: ShallowRef<T>
  /** True until the first load has ended or a kept copy is shown; never set back. */
  loading: Ref<boolean>
  /** The failure text; never cleared during the instance's life. */
  error: Ref<string>
  /** True while the data is the kept copy and the service could not be reached for an answer. */
  offline: Ref<boolean>
  /** Never rejects; a failure keeps the data as it was. */
  load: () => Promise<void>
}

export interface Kept<T> {
  /** What can be shown at once (null for nothing). */
  now: T | null
  /** The whole copy, which replaces `now` when it comes before the answer (null for none). */
  later: Promise<T | null>
}

export interface ResourceOptions<T> {
  failure?: string
  /** A copy kept from an earlier answer, asked for once, at creation. */
  kept?: () => Kept<T>
}

export function useResource<T>(fetch: () => Promise<T>, initial: T, options: ResourceOptions<T> | string = {}): Resource<T> {
  const { failure = LOAD_FAILED, kept } = typeof options === 'string' ? { failure: options } : options
  const data = shallowRef(initial) as ShallowRef<T>
  const loading = ref(true)
  const error = ref('')
  const offline = ref(false)
  let answered = false

  const start = kept?.()
  if (start?.now) {
    data.value = start.now
    loading.value = false
  }
  const copy = start ? start.later.catch(() => null).then((c) => c ?? start.now) : null
  void copy?.then((c) => {
    if (c === null || answered) return
    data.value = c
    loading.value = false
  })

  async function load(): Promise<void> {
    try {
      const answer = await fetch()
      answered = true
      offline.value = false
      data.value = answer
    } catch (e) {
      // The copy decides what a failed first load shows, so wait for it to be read.
      const shown = !answered && copy !== null && (await copy) !== null && !answered
      const text = loadFailureText(e, failure)
      if (shown && text && worthRetrying(e)) offline.value = true
      else if (text) error.value = text
    } finally {
      loading.value = false
    }
  }

  return { data, loading, error, offline, load }
}
