// The signed-in user's profile, fetched at most once per page life, shared by every caller; only
// the outbox asks again after a failure (`confirm`).
import { computed, ref } from 'vue'
import { hasDiary } from '../api/diary'
import { outbox } from '../api/mutations'
import { fetchMe } from '../api/sleep'
import type { UserProfile } from '../api/types'
import { currentUser, noteUser } from '../api/user'

const me = ref<UserProfile | null>(null)
const displayName = computed(() => me.value?.display_name || me.value?.username || '')
/** The service keeps the doctor's diary (medications, doses, a taper plan, the diary's items). */
const diary = computed(() => hasDiary(me.value))
let fetched = false
let failed = false
let inFlight: Promise<void> | null = null

function load(): Promise<void> {
  if (fetched) return Promise.resolve()
  inFlight ??= fetchMe()
    .then(
      (profile) => {
        me.value = profile
        // The profile names the user for sure: that user's kept writes may go now.
        noteUser(profile?.username ?? '')
        outbox.adopt(currentUser())
        void outbox.flush()
      },
      () => {
        // No name is shown; only the outbox depends on the profile (see confirm).
        failed = true
      },
    )
    .finally(() => {
      fetched = true
      inFlight = null
    })
  return inFlight
}

/**
 * Asks for the profile again when the last fetch failed. In a browser kept writes go only once the
 * profile has named their user in this page's life: a page opened offline would otherwise hold
 * them until it is loaded anew.
 */
function confirm(): Promise<void> {
  if (inFlight || !failed) return inFlight ?? Promise.resolve()
  failed = false
  fetched = false
  return load()
}

export function useMe() {
  return { me, displayName, hasDiary: diary, load, confirm }
}
