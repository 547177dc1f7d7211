import { describe, expect, it } from 'vitest'
import { FormError, medicationBody, planBody, planFormOf, type PlanForm } from './planForm'

describe('medicationBody', () => {
  it.each<[object, object | string]>([
    [{ name: ' 唑吡坦 ', strength: '10', unit: 'mg' }, { name: '唑吡坦', strength: 10, unit: 'mg' }],
    [{ name: '褪黑素', strength: '', unit: '' }, { name: '褪黑素', strength: null, unit: '' }],
    [{ name: '  ', strength: '10', unit: 'mg' }, '请填写药名（不超过 80 个字）'],
    [{ name: 'x'.repeat(81), strength: '', unit: '' }, '请填写药名（不超过 80 个字）'],
    [{ name: 'a', strength: '0', unit: 'mg' }, '每片剂量须大于 0'],
    [{ name: 'a', strength: '', unit: 'x'.repeat(17) }, '单位不超过 16 个字'],
  ])('%j', (form, expected) => {
    const run = () => medicationBody(form as never)
    if (typeof expected === 'string') expect(run).toThrow(new FormError(expected))
    else expect(run()).toEqual(expected)
  })
})

describe('planBody', () => {
  const form = (over: Partial<PlanForm>): PlanForm => ({
    medication_id: '1',
    start_date: '2026-03-01',
    steps: [
      { dose: '10', days: '14' },
      { dose: '7.5', days: '14' },
      { dose: '0', days: '' },
    ],
    open: true,
    ...over,
  })

  it('writes an open last step as days null', () => {
    expect(planBody(form({}))).toEqual({
      medication_id: 1,
      start_date: '2026-03-01',
      steps: [
        { dose: 10, days: 14 },
        { dose: 7.5, days: 14 },
        { dose: 0, days: null },
      ],
    })
    expect(planBody(form({ open: false, steps: [{ dose: '5', days: '7' }], medication_id: '' }))).toEqual({
      medication_id: null,
      start_date: '2026-03-01',
      steps: [{ dose: 5, days: 7 }],
    })
  })

  it.each<[string, Partial<PlanForm>]>([
    ['no start date', { start_date: '' }],
    ['no steps', { steps: [] }],
    ['a closed step without days', { open: false }],
    ['days past a year', { steps: [{ dose: '1', days: '366' }, { dose: '0', days: '' }] }],
    ['an empty dose', { steps: [{ dose: '', days: '14' }, { dose: '0', days: '' }] }],
    ['a dose below zero', { steps: [{ dose: '-1', days: '14' }, { dose: '0', days: '' }] }],
  ])('refuses %s', (_name, over) => {
    expect(() => planBody(form(over))).toThrow(FormError)
  })

  it('reads a saved plan back into the form', () => {
    const plan = { medication_id: 1, start_date: '2026-03-01', steps: [{ dose: 2.5, days: 28, from: '2026-03-01', to: '2026-03-28' }] }
    expect(planFormOf(plan, 'x')).toEqual({ medication_id: '1', start_date: '2026-03-01', steps: [{ dose: '2.5', days: '28' }], open: false })
  })
})
