// Tonight's tracker: one instance per component, with its own records, flags and clock.
import { computed, onMounted, onUnmounted, ref, shallowRef } from 'vue'
import { ApiError, inShell } from '../api/client'
import { addWakeEvent, finishSleep, listSleepRecords, startSleep, takeMedicationNow } from '../api/sleep'
import type { SleepRecord } from '../api/types'
import { logout } from '../auth/useAuth'
import { formatDate, formatMinutes, formatTime } from '../format'
import { nightPhase } from '../night'
import { useBusyAction } from './useBusyAction'

export type Phase = 'idle' | 'medicated' | 'sleeping'

const LOAD_FAILED = '加载失败'

export function useSleep() {
  // Replaced whole on every load, never changed in place: no proxy over thousands of nights.
  const records = shallowRef<readonly SleepRecord[]>([])
  const loading = ref(true)
  const error = ref('')
  const { busy, run, runAndLeave } = useBusyAction(error)
  const tick = ref(Date.now())
  let clock: ReturnType<typeof setInterval> | undefined

  const active = computed<SleepRecord | null>(() => {
    const first = records.value[0]
    return first && nightPhase(first) !== 'done' ? first : null
  })
  const history = computed(() => {
    const open = active.value
    return open ? records.value.filter((r) => r.id !== open.id) : records.value
  })
  const phase = computed<Phase>(() => (active.value ? (nightPhase(active.value) as Phase) : 'idle'))

  /** Never rejects: a 401 signs out (host) or leaves for the login page (browser). */
  async function load(): Promise<void> {
    try {
      const res = await listSleepRecords()
      records.value = res.data
    } catch (e) {
      if (e instanceof ApiError && e.response.status === 401) {
        if (inShell) logout()
        else window.location.assign('/auth/login')
      } else {
        error.value = LOAD_FAILED
      }
    } finally {
      loading.value = false
    }
  }

  function activeId(): number {
    if (!active.value) throw new Error('no open night')
    return active.value.id
  }

  const runAction = (action: () => Promise<unknown>) => run(action, load).then(() => {})
  const onTakeMedication = () => runAction(() => takeMedicationNow())
  const onStartSleep = () => runAction(() => startSleep(activeId()))
  const onMidWake = () => runAction(() => addWakeEvent(activeId(), new Date().toISOString()))

  /** Answers the finished night's id; `busy` stays set because the caller leaves the screen. */
  async function onFinishSleep(): Promise<number | null> {
    if (busy.value || !active.value) return null
    const id = active.value.id
    return (await runAndLeave(() => finishSleep(id))) ? id : null
  }

  function elapsed(since: string): string {
    return formatMinutes(Math.floor(Math.max(0, tick.value - new Date(since).getTime()) / 60000))
  }

  onMounted(() => {
    void load()
    clock = setInterval(() => {
      tick.value = Date.now()
    }, 1000)
  })
  onUnmounted(() => clearInterval(clock))

  return {
    records,
    loading,
    error,
    busy,
    tick,
    active,
    history,
    phase,
    load,
    onTakeMedication,
    onStartSleep,
    onMidWake,
    onFinishSleep,
    elapsed,
    formatMinutes,
    formatDate,
    formatTime,
  }
}
