import { describe, expect, it } from 'vitest'
import type { SleepDiaryFields, TaperPlan } from '../api/diary'
import { doseForTap, plannedDose, quarterEveryTwoWeeks, resolveSteps } from './plan'

const plan: TaperPlan = {
  medication_id: 3,
  start_date: '2026-03-01',
  steps: resolveSteps('2026-03-01', [
    { dose: 10, days: 14 },
    { dose: 7.5, days: 14 },
    { dose: 0, days: null },
  ]),
}

describe('plannedDose', () => {
  it.each<[TaperPlan | null, string, number | null]>([
    [plan, '2026-02-28', null],
    [plan, '2026-03-01', 10],
    [plan, '2026-03-14', 10],
    [plan, '2026-03-15', 7.5],
    [plan, '2026-03-28', 7.5],
    [plan, '2026-03-29', 0],
    [plan, '2027-01-01', 0],
    [{ ...plan, steps: plan.steps.slice(0, 2) }, '2026-03-29', null],
    [null, '2026-03-01', null],
  ])('%#: on %s', (p, date, dose) => {
    expect(plannedDose(p, date)).toBe(dose)
  })

  it('resolves steps as the service does: inclusive dates, across a month end', () => {
    expect(plan.steps.map((s) => [s.from, s.to])).toEqual([
      ['2026-03-01', '2026-03-14'],
      ['2026-03-15', '2026-03-28'],
      ['2026-03-29', null],
    ])
  })
})

describe('doseForTap', () => {
  const nights: SleepDiaryFields[] = [{ dose: 0, medication_id: null }, { dose: null }, { dose: 5, medication_id: 4 }, { dose: 10, medication_id: 4 }]
  it.each<[string, TaperPlan | null, string, typeof nights, ReturnType<typeof doseForTap>]>([
    ['the plan’s step', plan, '2026-03-16', nights, { dose: 7.5, medication_id: 3 }],
    ['the newest night taken, before the plan starts', plan, '2026-02-20', nights, { dose: 5, medication_id: 4 }],
    ['the newest night taken, on a step of none', plan, '2026-04-01', nights, { dose: 5, medication_id: 4 }],
    ['the plan’s dose without a medication', { ...plan, medication_id: null }, '2026-03-02', [], { dose: 10 }],
    ['nothing when neither says', null, '2026-03-02', [{ dose: 0 }, {}], null],
  ])('takes %s', (_, p, date, list, choice) => {
    expect(doseForTap(p, date, list)).toEqual(choice)
  })
})

describe('quarterEveryTwoWeeks', () => {
  it('takes a quarter off every two weeks, slows down at the end and stops', () => {
    expect(quarterEveryTwoWeeks(10, 10)).toEqual([
      { dose: 10, days: 14 },
      { dose: 7.5, days: 14 },
      { dose: 5, days: 14 },
      { dose: 2.5, days: 28 },
      { dose: 0, days: null },
    ])
    expect(quarterEveryTwoWeeks(10, null).map((s) => s.dose)).toEqual([10, 7.5, 5, 2.5, 1.25, 0])
  })

  it('cuts doses to quarter tablets, never up', () => {
    const doses = quarterEveryTwoWeeks(15, 10).map((s) => s.dose)
    expect(doses).toEqual([15, 10, 7.5, 2.5, 0])
    expect(quarterEveryTwoWeeks(0, 10)).toEqual([{ dose: 0, days: null }])
  })
})
