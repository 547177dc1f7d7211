// Tonight's tracker: one instance per component, with its own records, flags and clock.
import { computed, onMounted, onUnmounted, ref } from 'vue'
import { markAsleep, markAwake, recordWakeEvent, storedId, takeMedication, tapTime } from '../api/mutations'
import type { Outcome } from '../api/outbox'
import type { SleepRecord } from '../api/types'
import { elapsedText, formatDate, formatMinutes, formatTime } from '../format'
import type { DoseChoice, SleepDiaryFields } from '../api/diary'
import { doseForTap } from '../diary/plan'
import { nightDay, nightPhase } from '../night'
import { useBusyAction } from './useBusyAction'
import { useDiary } from './useDiary'
import { useRecords } from './useRecords'

export type Phase = 'idle' | 'medicated' | 'sleeping'

export function useSleep() {
  const { records, count, isPending, loading, error, offline, load } = useRecords()
  const { busy, run, runAndLeave } = useBusyAction(error)
  const diary = useDiary()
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

  function tonightDoseForTap() {
    return doseForTap(diary.plan.value, nightDay(new Date()), records.value as readonly SleepDiaryFields[])
  }

  function activeId(): number {
    if (!active.value) throw new Error('no open night')
    return active.value.id
  }

  // A write the service has is followed by a reload; one kept for later already shows, laid over.
  function runAction(action: () => Promise<Outcome>): Promise<void> {
    let sent = false
    return run(
      async () => {
        sent = (await action()).sent
      },
      async () => {
        if (sent) await load()
      },
    ).then(() => {})
  }
  // With the diary, the tap records tonight's dose too, without asking: the person corrects it later.
  const onTakeMedication = () => runAction(() => takeMedicationWithDose(diary.enabled.value ? tonightDoseForTap() : null))

  // The dose comes from copies that may be stale (a medication deleted elsewhere): a refused dose
  // must not cost the tap, which is sent again without it.
  async function takeMedicationWithDose(dose: DoseChoice | null): Promise<Outcome> {
    try {
      return await takeMedication(dose)
    } catch (e) {
      const status = (e as { response?: { status?: number } } | null)?.response?.status
      if (dose && (status === 400 || status === 422)) return takeMedication(null)
      throw e
    }
  }
  const onStartSleep = () => runAction(() => markAsleep(activeId()))
  const onMidWake = () => runAction(() => recordWakeEvent(activeId(), tapTime()))

  /** Answers the finished night's id; `busy` stays set because the caller leaves the screen. */
  async function onFinishSleep(): Promise<number | null> {
    if (busy.value || !active.value) return null
    const id = active.value.id
    let sent = false
    const ran = await runAndLeave(async () => {
      sent = (await markAwake(id)).sent
    })
    if (!ran) return null
    // Kept for later: the night shows finished here, and there is no stored record to open yet.
    if (!sent) {
      busy.value = false
      return null
    }
    return storedId(id)
  }

  function elapsed(since: string): string {
    return elapsedText(since, tick.value)
  }

  onMounted(() => {
    // Painted from kept nights, the first frame shows them before the list is asked for, so that
    // reading its answer (ten years of nights) does not hold that frame back.
    if (loading.value) void load()
    else requestAnimationFrame(() => setTimeout(() => void load()))
    clock = setInterval(() => {
      tick.value = Date.now()
    }, 1000)
  })
  onUnmounted(() => clearInterval(clock))

  return {
    records,
    count,
    isPending,
    loading,
    error,
    offline,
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
