import { describe, expect, it } from 'vitest'
import { differsText, doseText, medicationDoseText, ratingText, QUALITY_WORDS, tabletText, tonightPlanText } from './format'

const zolpidem = { name: '唑吡坦', strength: 10, unit: 'mg' }

describe('tabletText', () => {
  it.each<[number, number | null, string | null]>([
    [5, 10, '½ 片'],
    [2.5, 10, '¼ 片'],
    [7.5, 10, '¾ 片'],
    [10, 10, '1 片'],
    [15, 10, '1½ 片'],
    [20, 10, '2 片'],
    [3.333, 10, '⅓ 片'],
    [1.25, 10, '0.13 片'],
    [3, 10, '0.3 片'],
    [0.5, 0.25, '2 片'],
    [5, null, null],
    [0, 10, null],
  ])('%s of a tablet of %s is %s', (dose, strength, text) => {
    expect(tabletText(dose, strength)).toBe(text)
  })
})

describe('doseText', () => {
  it.each<[number | null | undefined, typeof zolpidem | { strength: null; unit: string } | null, string]>([
    [5, zolpidem, '5 mg（½ 片）'],
    [1.25, { strength: null, unit: 'mg' }, '1.25 mg'],
    [2, { strength: null, unit: '' }, '2'],
    [0, zolpidem, '未服药'],
    [null, zolpidem, '—'],
    [undefined, null, '—'],
    [7.5, null, '7.5'],
  ])('%s with %j reads %s', (dose, med, text) => {
    expect(doseText(dose, med)).toBe(text)
  })

  it('names the medication before a dose taken, never before none', () => {
    expect(medicationDoseText(5, zolpidem)).toBe('唑吡坦 5 mg（½ 片）')
    expect(medicationDoseText(0, zolpidem)).toBe('未服药')
  })
})

describe('the plan on the home and the detail screen', () => {
  it.each<[number | null, number | null, string | null]>([
    [5, 5, null],
    [5.0004, 5, null],
    [7.5, 5, '与计划不同（计划 5 mg）'],
    [0, 2.5, '与计划不同（计划 2.5 mg）'],
    [2.5, 0, '与计划不同（计划不服药）'],
    [null, 5, null],
    [5, null, null],
  ])('recorded %s, planned %s: %s', (recorded, planned, text) => {
    expect(differsText(recorded, planned, zolpidem)).toBe(text)
  })

  it('says tonight’s planned dose with its share of a tablet', () => {
    expect(tonightPlanText(5, zolpidem)).toBe('今晚计划：5 mg（½ 片）')
    expect(tonightPlanText(0, zolpidem)).toBe('今晚计划：不服药')
  })

  it('words the ratings and leaves out what is not one', () => {
    expect([1, 5, null, 6].map((v) => ratingText(v, QUALITY_WORDS))).toEqual(['1 · 很差', '5 · 很好', '—', '—'])
  })
})
