// Tonight's tracker: one instance per component, with its own records, flags and clock.
import { computed, onMounted, onUnmounted, ref } from 'vue'
import { inShell } from '../api/client'
import { addWakeEvent, finishSleep, listSleepRecords, startSleep, takeMedicationNow } from '../api/sleep'
import type { SleepRecord } from '../api/types'
import { logout } from '../auth/useAuth'

export type Phase = 'idle' | 'medicated' | 'sleeping'

const LOAD_FAILED = '加载失败'
const ACTION_FAILED = '操作失败，请重试'

function statusOf(e: unknown): number | undefined {
  return (e as { response?: { status?: number } } | null)?.response?.status
}

/** Whole minutes as "2h 5m" or "59m"; "—" for a missing value. */
export function formatMinutes(minutes: number | null | undefined): string {
  if (minutes === null || minutes === undefined) return '—'
  const hours = Math.floor(minutes / 60)
  const rest = minutes % 60
  return hours > 0 ? `${hours}h ${rest}m` : `${rest}m`
}

// Building a formatter is far dearer than using one, and a long list formats thousands of
// dates: make each once, on first use, so the time zone in force then applies.
function cachedFormat(options: Intl.DateTimeFormatOptions): (iso: string) => string {
  let format: Intl.DateTimeFormat | undefined
  return (iso) => {
    const date = new Date(iso)
    // Intl throws on an invalid date where toLocaleString answered a text; keep the text.
    if (Number.isNaN(date.getTime())) return date.toString()
    return (format ??= new Intl.DateTimeFormat('zh-CN', options)).format(date)
  }
}

/** Local date in zh-CN, e.g. 3月8日周六. */
export const formatDate = cachedFormat({ month: 'short', day: 'numeric', weekday: 'short' })

/** Local 24-hour time in zh-CN, e.g. 01:07. */
export const formatTime = cachedFormat({ hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })

export function useSleep() {
  const records = ref<SleepRecord[]>([])
  const loading = ref(true)
  const error = ref('')
  const busy = ref(false)
  const tick = ref(Date.now())
  let clock: ReturnType<typeof setInterval> | undefined

  const active = computed<SleepRecord | null>(() => {
    const first = records.value[0]
    return first && !first.wake_at && !first.device_session ? first : null
  })
  const history = computed(() => {
    const open = active.value
    return open ? records.value.filter((r) => r.id !== open.id) : records.value
  })
  const phase = computed<Phase>(() => (!active.value ? 'idle' : active.value.sleep_at ? 'sleeping' : 'medicated'))

  /** Never rejects: a 401 signs out (host) or leaves for the login page (browser). */
  async function load(): Promise<void> {
    try {
      const res = await listSleepRecords()
      records.value = res.data
    } catch (e) {
      if (statusOf(e) === 401) {
        if (inShell) logout()
        else window.location.assign('/auth/login')
      } else {
        error.value = LOAD_FAILED
      }
    } finally {
      loading.value = false
    }
  }

  async function runAction(action: () => Promise<unknown>): Promise<void> {
    if (busy.value) return
    busy.value = true
    try {
      try {
        await action()
      } catch {
        error.value = ACTION_FAILED
        return
      }
      await load()
    } finally {
      busy.value = false
    }
  }

  function activeId(): number {
    if (!active.value) throw new Error('no open night')
    return active.value.id
  }

  const onTakeMedication = () => runAction(() => takeMedicationNow())
  const onStartSleep = () => runAction(() => startSleep(activeId()))
  const onMidWake = () => runAction(() => addWakeEvent(activeId(), new Date().toISOString()))

  /** Answers the finished night's id; `busy` stays set because the caller leaves the screen. */
  async function onFinishSleep(): Promise<number | null> {
    if (busy.value || !active.value) return null
    busy.value = true
    const id = active.value.id
    try {
      await finishSleep(id)
      return id
    } catch {
      error.value = ACTION_FAILED
      busy.value = false
      return null
    }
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
