// Whether the service keeps the diary, and the person's medications and taper plan, shared by
// every screen for the page's life. Kept on this device per user, so that 吃药 records tonight's
// dose and the home shows the plan also when the page starts without the network.
import { computed, shallowRef } from 'vue'
import { getTaperPlan, hasDiary, listMedications, type Medication, type ProfileFeatures, type TaperPlan } from '../api/diary'
import { currentUser } from '../api/user'
import { nightDay } from '../night'
import { plannedDose } from '../diary/plan'
import { useMe } from './useMe'

export const KEPT_DIARY = 'lunaro-diary'

interface KeptDiary {
  user: string
  medications: Medication[]
  plan: TaperPlan | null
}

const medications = shallowRef<readonly Medication[]>([])
const plan = shallowRef<TaperPlan | null>(null)
// The kept copy's user: its diary shows until the profile answers for this page.
const keptFor = shallowRef('')
let keptRead = false
let loading: Promise<void> | null = null

function readKept(): void {
  if (keptRead) return
  keptRead = true
  try {
    const kept = JSON.parse(localStorage.getItem(KEPT_DIARY) ?? 'null') as KeptDiary | null
    if (!kept || typeof kept.user !== 'string' || !Array.isArray(kept.medications)) return
    keptFor.value = kept.user
    medications.value = kept.medications
    plan.value = kept.plan ?? null
  } catch {
    // none kept
  }
}

function keep(): void {
  const user = currentUser()
  if (!user) return
  keptFor.value = user
  try {
    const kept: KeptDiary = { user, medications: [...medications.value], plan: plan.value }
    localStorage.setItem(KEPT_DIARY, JSON.stringify(kept))
  } catch {
    // this page's life only
  }
}

function forget(): void {
  keptFor.value = ''
  medications.value = []
  plan.value = null
  try {
    localStorage.removeItem(KEPT_DIARY)
  } catch {
    // nothing kept
  }
}

const { me, hasDiary: announced } = useMe()

/** The profile's word when it has answered; before that, a copy kept for this same user. */
const enabled = computed(() => {
  if (me.value) return announced.value
  readKept()
  return !!keptFor.value && keptFor.value === currentUser()
})

async function fetchAll(): Promise<void> {
  await useMe().load()
  if (!me.value) return
  if (!hasDiary(me.value as ProfileFeatures)) {
    if (keptFor.value) forget()
    return
  }
  const [meds, taper] = await Promise.all([listMedications(), getTaperPlan()])
  medications.value = meds.data
  plan.value = taper.data ?? null
  keep()
}

/** Asks the service once per page life (again after `refresh`); failures keep what is shown. */
function load(): Promise<void> {
  loading ??= fetchAll().catch(() => {
    loading = null
  })
  return loading
}

function refresh(): Promise<void> {
  loading = null
  return load()
}

/** Sets what a screen just saved, so every screen shows it before the next load. */
function setMedications(list: readonly Medication[]): void {
  medications.value = list
  keep()
}
function setPlan(p: TaperPlan | null): void {
  plan.value = p
  keep()
}

function medicationById(id: number | null | undefined): Medication | null {
  return typeof id === 'number' ? (medications.value.find((m) => m.id === id) ?? null) : null
}

export function useDiary() {
  return {
    enabled,
    medications,
    plan,
    load,
    refresh,
    setMedications,
    setPlan,
    medicationById,
    /** The planned dose of the night under way at `now`, or null. */
    tonightDose: (now = new Date()) => (enabled.value ? plannedDose(plan.value, nightDay(now)) : null),
  }
}
