// The diary's shapes and calls: the person's medications, the taper plan, and the optional diary
// members of a night. A service announces them in its profile (`features` holding "diary"); one
// that does not is never asked for them and never sent them.
import { apiClient, type ApiResult, type WriteOptions } from './client'

export const DIARY_FEATURE = 'diary'

/** A medication by what it is: how it is written, and where an id would mean nothing (stats). */
export interface MedicationFields {
  name: string
  strength: number | null
  unit: string
}

/** A sleep medication in the person's own words; `strength` is one tablet's amount in `unit`. */
export interface Medication extends MedicationFields {
  id: number
}

/** What 吃药 records beside its time when the diary is kept: the dose, and of which medication. */
export interface DoseChoice {
  dose: number
  medication_id?: number
}

/** One step of a plan as written: a dose for a number of days, or from then on (the last only). */
export interface TaperStepInput {
  dose: number
  days: number | null
}

/** A step as the service answers it, with its inclusive dates (YYYY-MM-DD); `to` null: open. */
export interface TaperStep extends TaperStepInput {
  from: string
  to: string | null
}

export interface TaperPlanInput {
  medication_id: number | null
  start_date: string
  steps: TaperStepInput[]
}

export interface TaperPlan {
  medication_id: number | null
  start_date: string
  steps: TaperStep[]
}

/** A night's diary members: all optional, null when not recorded. Clock times are ISO texts. */
export interface SleepDiaryFields {
  medication_id?: number | null
  /** Amount in the medication's unit; 0 means no medication that night. */
  dose?: number | null
  in_bed_at?: string | null
  out_of_bed_at?: string | null
  /** 1 很差 … 5 很好 */
  quality?: number | null
  /** 1 一点也不 … 5 非常 */
  rested?: number | null
  nap_count?: number | null
  nap_minutes?: number | null
  caffeine_count?: number | null
  caffeine_last_at?: string | null
  alcohol_count?: number | null
  alcohol_last_at?: string | null
  early_wake_minutes?: number | null
  wake_up_minutes?: number | null
}

export type DiaryField = keyof SleepDiaryFields

/** The writable diary members in the order the forms and the printout list them. */
export const DIARY_FIELDS: readonly DiaryField[] = [
  'medication_id',
  'dose',
  'in_bed_at',
  'out_of_bed_at',
  'quality',
  'rested',
  'nap_count',
  'nap_minutes',
  'caffeine_count',
  'caffeine_last_at',
  'alcohol_count',
  'alcohol_last_at',
  'early_wake_minutes',
  'wake_up_minutes',
]

/** The profile's announcement of optional parts (absent on a service without any). */
export interface ProfileFeatures {
  features?: string[]
}

export function hasDiary(profile: ProfileFeatures | null | undefined): boolean {
  return Array.isArray(profile?.features) && profile.features.includes(DIARY_FEATURE)
}

export function listMedications(): Promise<ApiResult<Medication[]>> {
  return apiClient.get('/medications')
}

export function createMedication(fields: MedicationFields, options?: WriteOptions): Promise<ApiResult<Medication>> {
  return apiClient.post('/medications', fields, options)
}

export function updateMedication(id: number, fields: Partial<MedicationFields>, options?: WriteOptions): Promise<ApiResult<Medication>> {
  return apiClient.patch(`/medications/${id}`, fields, options)
}

/** 409 while a night or the plan names it. */
export function deleteMedication(id: number, options?: WriteOptions): Promise<ApiResult> {
  return apiClient.delete(`/medications/${id}`, options)
}

/** The plan, or null when there is none. */
export function getTaperPlan(): Promise<ApiResult<TaperPlan | null>> {
  return apiClient.get('/taper-plan')
}

export function putTaperPlan(plan: TaperPlanInput, options?: WriteOptions): Promise<ApiResult<TaperPlan>> {
  return apiClient.put('/taper-plan', plan, options)
}

export function deleteTaperPlan(options?: WriteOptions): Promise<ApiResult> {
  return apiClient.delete('/taper-plan', options)
}
