// The taper plan's arithmetic on the interface's side: the dose a date is planned for, the dose
// 吃药 records, and the plan the helper fills in for the person to edit.
import type { DoseChoice, SleepDiaryFields, TaperPlan, TaperStepInput } from '../api/diary'
import { localDay } from '../format'

/** The planned dose of a night's date (YYYY-MM-DD): the step whose dates hold it, else null. */
export function plannedDose(plan: TaperPlan | null | undefined, date: string): number | null {
  if (!plan) return null
  for (const step of plan.steps) if (step.from <= date && (step.to === null || date <= step.to)) return step.dose
  return null
}

/**
 * Tonight's dose for 吃药: the plan's step for `date` when it plans a dose, else the newest night
 * (of `nights`, newest first) that recorded one taken. A tap of 吃药 means a pill was taken, so a
 * step of 0 or a night without medication is not copied.
 */
export function doseForTap(
  plan: TaperPlan | null | undefined,
  date: string,
  nights: readonly SleepDiaryFields[],
): DoseChoice | null {
  const planned = plannedDose(plan, date)
  if (planned !== null && planned > 0) return withMedication(planned, plan?.medication_id)
  const last = nights.find((n) => typeof n.dose === 'number' && n.dose > 0)
  return last ? withMedication(last.dose!, last.medication_id) : null
}

function withMedication(dose: number, id: number | null | undefined): DoseChoice {
  return typeof id === 'number' ? { dose, medication_id: id } : { dose }
}

/** Days from a date (YYYY-MM-DD) later, on the calendar. */
export function addDays(date: string, days: number): string {
  return localDay(new Date(+date.slice(0, 4), +date.slice(5, 7) - 1, +date.slice(8, 10) + days))
}

/** A plan's steps with their dates, as the service resolves them (for showing a plan not yet saved). */
export function resolveSteps(start: string, steps: readonly TaperStepInput[]): TaperPlan['steps'] {
  let from = start
  return steps.map((s) => {
    const to = s.days === null ? null : addDays(from, s.days - 1)
    const step = { dose: s.dose, days: s.days, from, to }
    if (to) from = addDays(to, 1)
    return step
  })
}

/** Rounds a dose to what a tablet of `strength` can be cut to (quarters), else to 0.001. */
function cut(dose: number, strength: number | null): number {
  // Halfway between two quarters goes down: a taper never rounds up.
  if (strength && strength > 0) return (Math.round((dose / strength) * 4 - 1e-9) / 4) * strength
  return Math.round(dose * 1000) / 1000
}

/**
 * "每两周减 25%": from `start` dose, 25 % of it less every 14 days while the steps are large; the
 * last quarter goes down more slowly (steps of 28 days), then a step of 0 from then on. Doses
 * are cut to quarter tablets when the strength is known. The person edits the result.
 */
export function quarterEveryTwoWeeks(start: number, strength: number | null): TaperStepInput[] {
  if (!(start > 0)) return [{ dose: 0, days: null }]
  const steps: TaperStepInput[] = []
  const fall = start * 0.25
  let dose = start
  // Down to a quarter of the start in steps of a quarter, two weeks each.
  while (dose > fall + 1e-9) {
    steps.push({ dose: cut(dose, strength), days: 14 })
    dose -= fall
  }
  // The last quarter: halved, four weeks each, before stopping.
  const slow = [fall, fall / 2]
  for (const d of slow) {
    const c = cut(d, strength)
    if (c > 0 && steps.at(-1)?.dose !== c) steps.push({ dose: c, days: 28 })
  }
  steps.push({ dose: 0, days: null })
  return steps
}
