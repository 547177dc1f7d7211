// The plan screen's forms as plain data: a medication and a taper plan as typed, checked and
// turned into the bodies the service takes, with the texts of what is refused.
import type { Medication, MedicationFields, TaperPlan, TaperPlanInput } from '../api/diary'
import { amountText } from './format'

export interface MedicationForm {
  name: string
  strength: string
  unit: string
}

export interface StepForm {
  dose: string
  days: string
}

export interface PlanForm {
  medication_id: string
  start_date: string
  steps: StepForm[]
  /** The last step holds from then on (its days are not used). */
  open: boolean
}

export const MAX_STEPS = 52

export class FormError extends Error {
  constructor(readonly text: string) {
    super(text)
    this.name = 'FormError'
  }
}

export function medicationFormOf(m?: Medication): MedicationForm {
  return { name: m?.name ?? '', strength: m?.strength == null ? '' : amountText(m.strength), unit: m?.unit ?? 'mg' }
}

export function medicationBody(f: MedicationForm): MedicationFields {
  const name = f.name.trim()
  if (name.length < 1 || name.length > 80) throw new FormError('请填写药名（不超过 80 个字）')
  const unit = f.unit.trim()
  if (unit.length > 16) throw new FormError('单位不超过 16 个字')
  const s = f.strength.trim()
  const strength = s === '' ? null : Number(s)
  if (strength !== null && !(Number.isFinite(strength) && strength > 0)) throw new FormError('每片剂量须大于 0')
  return { name, strength, unit }
}

export function planFormOf(p: TaperPlan | null, fallbackStart: string): PlanForm {
  if (!p) return { medication_id: '', start_date: fallbackStart, steps: [{ dose: '', days: '14' }], open: true }
  const last = p.steps.at(-1)
  return {
    medication_id: p.medication_id == null ? '' : String(p.medication_id),
    start_date: p.start_date,
    steps: p.steps.map((s) => ({ dose: amountText(s.dose), days: s.days == null ? '' : String(s.days) })),
    open: last?.days == null,
  }
}

const STEP_ERROR = '请检查每一步的剂量（≥ 0，最多 3 位小数）和天数（1–365）'

export function planBody(f: PlanForm): TaperPlanInput {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(f.start_date)) throw new FormError('请填写开始日期')
  if (f.steps.length < 1 || f.steps.length > MAX_STEPS) throw new FormError(`计划需要 1–${MAX_STEPS} 步`)
  const steps = f.steps.map((s, i) => {
    const dose = Number(s.dose.trim())
    if (s.dose.trim() === '' || !Number.isFinite(dose) || dose < 0 || Math.abs(dose * 1000 - Math.round(dose * 1000)) > 1e-6)
      throw new FormError(STEP_ERROR)
    if (f.open && i === f.steps.length - 1) return { dose, days: null }
    const days = Number(s.days.trim())
    if (!Number.isInteger(days) || days < 1 || days > 365) throw new FormError(STEP_ERROR)
    return { dose, days }
  })
  return { medication_id: f.medication_id === '' ? null : Number(f.medication_id), start_date: f.start_date, steps }
}
