// The diary's texts: a dose as amount and unit with the share of a tablet, the ratings' words, and
// what the home and the detail screen say about the plan. The trends screen and the printout use
// the same rules.
import type { Medication } from '../api/diary'

/** What a dose text needs of a medication (a night's stats carry it without an id). */
export type DoseMedication = Pick<Medication, 'strength' | 'unit'> & Partial<Pick<Medication, 'name'>>

export const NO_MEDICATION = '未服药'
/** A plan's step of 0: none that night. */
export const PLAN_NONE = '不服药'

export const QUALITY_WORDS = ['很差', '较差', '一般', '较好', '很好'] as const
export const RESTED_WORDS = ['一点也不', '稍有', '一般', '比较', '非常'] as const

/** An amount with at most three decimals and no trailing zeros, e.g. 5, 2.5, 1.25. */
export function amountText(n: number): string {
  return String(Math.round(n * 1000) / 1000)
}

const SHARES: [number, string][] = [
  [1 / 4, '¼'],
  [1 / 3, '⅓'],
  [1 / 2, '½'],
  [2 / 3, '⅔'],
  [3 / 4, '¾'],
]
// A dose written to three decimals still names a third of a tablet.
const TOLERANCE = 0.001

/**
 * The dose as tablets of `strength`, e.g. "½ 片", "1 片", "1½ 片"; a share that is no quarter or
 * third as a decimal ("0.15 片"). Null without a strength or for a dose of 0 or less.
 */
export function tabletText(dose: number, strength: number | null | undefined): string | null {
  if (!strength || strength <= 0 || !(dose > 0)) return null
  const tablets = dose / strength
  const whole = Math.floor(tablets + TOLERANCE)
  const rest = tablets - whole
  if (rest < TOLERANCE) return `${whole} 片`
  const share = SHARES.find(([v]) => Math.abs(rest - v) < TOLERANCE)
  if (share) return `${whole > 0 ? whole : ''}${share[1]} 片`
  return `${Math.round(tablets * 100) / 100} 片`
}

/** Amount and unit, e.g. "5 mg"; a unit-less medication gives the amount alone. */
export function amountWithUnit(dose: number, medication?: DoseMedication | null): string {
  const unit = medication?.unit ?? ''
  return unit ? `${amountText(dose)} ${unit}` : amountText(dose)
}

/**
 * A recorded dose: "5 mg（½ 片）", "5 mg", "未服药" for 0, "—" when not recorded.
 */
export function doseText(dose: number | null | undefined, medication?: DoseMedication | null): string {
  if (dose === null || dose === undefined) return '—'
  if (dose === 0) return NO_MEDICATION
  const tablets = tabletText(dose, medication?.strength)
  return tablets ? `${amountWithUnit(dose, medication)}（${tablets}）` : amountWithUnit(dose, medication)
}

/** A dose with the medication's name before it, e.g. "唑吡坦 5 mg（½ 片）"; "未服药" stays alone. */
export function medicationDoseText(dose: number | null | undefined, medication?: DoseMedication | null): string {
  const text = doseText(dose, medication)
  return medication?.name && dose ? `${medication.name} ${text}` : text
}

/** A planned dose: as a recorded one, "不服药" for a step of 0. */
export function planDoseText(dose: number, medication?: DoseMedication | null): string {
  return dose === 0 ? PLAN_NONE : doseText(dose, medication)
}

/** The home's line, e.g. "今晚计划：5 mg（½ 片）". */
export function tonightPlanText(dose: number, medication?: DoseMedication | null): string {
  return `今晚计划：${planDoseText(dose, medication)}`
}

/** Doses are compared as the service keeps them, to three decimals. */
export function dosesDiffer(recorded: number, planned: number): boolean {
  return Math.round(recorded * 1000) !== Math.round(planned * 1000)
}

/** The detail screen's mark, e.g. "与计划不同（计划 5 mg）"; null when it matches or either is missing. */
export function differsText(
  recorded: number | null | undefined,
  planned: number | null | undefined,
  medication?: DoseMedication | null,
): string | null {
  if (recorded === null || recorded === undefined || planned === null || planned === undefined) return null
  if (!dosesDiffer(recorded, planned)) return null
  return `与计划不同（计划${planned === 0 ? PLAN_NONE : ` ${amountWithUnit(planned, medication)}`}）`
}

/** A rating 1–5 with its word, e.g. "4 · 较好"; "—" when not given. */
export function ratingText(value: number | null | undefined, words: readonly string[]): string {
  if (value === null || value === undefined || value < 1 || value > words.length) return '—'
  return `${value} · ${words[value - 1]}`
}
