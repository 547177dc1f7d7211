// The signed-in user's profile, fetched at most once per page life, shared by every caller.
import { computed, ref } from 'vue'
import { outbox } from '../api/mutations'
import { fetchMe } from '../api/sleep'
import type { UserProfile } from '../api/types'
import { currentUser, noteUser } from '../api/user'

const me = ref<UserProfile | null>(null)
const displayName = computed(() => me.value?.display_name || me.value?.username || '')
let fetched = false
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
        // No name is shown; nothing else depends on the profile.
      },
    )
    .finally(() => {
      fetched = true
      inFlight = null
    })
  return inFlight
}

export function useMe() {
  return { me, displayName, load }
}
