// A reactive media-query match per calling component: false until mounted, then live.
import { onMounted, onUnmounted, ref, type Ref } from 'vue'
import { DESKTOP_QUERY } from '../layout'

export function useMediaQuery(query: string): Ref<boolean> {
  const matches = ref(false)
  let list: MediaQueryList | undefined
  const onChange = (e: MediaQueryListEvent) => {
    matches.value = e.matches
  }
  onMounted(() => {
    list = window.matchMedia(query)
    matches.value = list.matches
    list.addEventListener('change', onChange)
  })
  onUnmounted(() => {
    list?.removeEventListener('change', onChange)
  })
  return matches
}

/** The layout switch (DESKTOP_QUERY). */
export function useIsDesktop(): Ref<boolean> {
  return useMediaQuery(DESKTOP_QUERY)
}
