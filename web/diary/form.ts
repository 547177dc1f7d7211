// The diary part of the entry and edit forms as plain data: input texts from a night, and the
// body members back from them. Numbers are typed as text; a time is a local date-time input value.
import { DIARY_FIELDS, type DiaryField, type SleepDiaryFields } from '../api/diary'
import { localInputToIso, toLocalInput } from '../format'

export type DiaryForm = Record<DiaryField, string>

const TIMES: ReadonlySet<DiaryField> = new Set(['in_bed_at', 'out_of_bed_at', 'caffeine_last_at', 'alcohol_last_at'])
const DOSE: DiaryField = 'dose'

export function emptyDiaryForm(): DiaryForm {
  return Object.fromEntries(DIARY_FIELDS.map((k) => [k, ''])) as DiaryForm
}

/** The form as a night has it; a member not recorded is an empty text. */
export function diaryFormOf(r: SleepDiaryFields): DiaryForm {
  const form = emptyDiaryForm()
  for (const k of DIARY_FIELDS) {
    const v = r[k]
    if (v === null || v === undefined) continue
    form[k] = TIMES.has(k) ? toLocalInput(String(v)) : String(v)
  }
  return form
}

/** Shown when a diary item typed is no valid value; nothing is sent. */
export const DIARY_INPUT_ERROR = '睡眠日记里有无效的数值'

/** A refusal of what was typed, before anything is sent. */
export class DiaryInputError extends Error {
  constructor(readonly field: DiaryField) {
    super(`bad ${field}`)
    this.name = 'DiaryInputError'
  }
}

function value(k: DiaryField, text: string): string | number | null {
  const t = text.trim()
  if (t === '') return null
  if (TIMES.has(k)) {
    try {
      return localInputToIso(t)
    } catch {
      throw new DiaryInputError(k)
    }
  }
  const n = Number(t)
  if (!Number.isFinite(n) || n < 0) throw new DiaryInputError(k)
  if (k === DOSE) {
    // At most three decimals, as the service keeps doses.
    if (Math.abs(n * 1000 - Math.round(n * 1000)) > 1e-6) throw new DiaryInputError(k)
    return Math.round(n * 1000) / 1000
  }
  if (!Number.isInteger(n)) throw new DiaryInputError(k)
  if ((k === 'quality' || k === 'rested') && (n < 1 || n > 5)) throw new DiaryInputError(k)
  return n
}

/**
 * The body members of the form. Without `before` (a new night) only what was filled in; with it
 * (an edit) what changed, an emptied member as null, which clears it. Throws DiaryInputError.
 */
export function diaryChanges(form: DiaryForm, before?: DiaryForm): SleepDiaryFields {
  const out: Record<string, unknown> = {}
  for (const k of DIARY_FIELDS) {
    if (before ? form[k].trim() === before[k].trim() : form[k].trim() === '') continue
    out[k] = value(k, form[k])
  }
  return out as SleepDiaryFields
}
