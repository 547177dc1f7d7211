// The home layouts' greeting: the word for the hour the layout opened at, fixed for its life,
// and the user's name once the profile has come (asked for when the layout is mounted).
import { computed, onMounted, type ComputedRef } from 'vue'
import { greetingWord } from '../format'
import { useMe } from './useMe'

export function useGreeting(openedAt: Date): ComputedRef<string> {
  const { displayName, load } = useMe()
  const word = greetingWord(openedAt.getHours())
  onMounted(() => {
    void load()
  })
  return computed(() => (displayName.value ? `${word}，${displayName.value}` : word))
}
