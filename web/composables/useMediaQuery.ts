// A reactive media-query match per calling component: false until mounted, then live.
import { onMounted, onUnmounted, ref, type Ref } from 'vue'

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

/** The layout switch: sidebar from 900 CSS pixels up, tab bar below. */
export function useIsDesktop(): Ref<boolean> {
  return useMediaQuery('(min-width: 900px)')
}
