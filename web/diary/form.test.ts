import { describe, expect, it } from 'vitest'
import { DiaryInputError, diaryChanges, diaryFormOf, emptyDiaryForm, type DiaryForm } from './form'

const form = (over: Partial<DiaryForm>): DiaryForm => ({ ...emptyDiaryForm(), ...over })

describe('diaryChanges', () => {
  const before = diaryFormOf({ dose: 5, medication_id: 1, quality: 3, in_bed_at: '2025-03-08T14:00:00.000Z', nap_count: null })

  it.each<[string, DiaryForm, DiaryForm | undefined, object]>([
    ['a new night sends only what was filled', form({ dose: '2.5', quality: '4', nap_minutes: ' 20 ' }), undefined, { dose: 2.5, quality: 4, nap_minutes: 20 }],
    ['a new night without the diary filled sends nothing', emptyDiaryForm(), undefined, {}],
    ['an untouched edit sends nothing', { ...before }, before, {}],
    ['an edit sends what changed, a cleared value as null', { ...before, dose: '0', quality: '', in_bed_at: '2025-03-08T22:30' }, before, { dose: 0, quality: null, in_bed_at: '2025-03-08T14:30:00.000Z' }],
    ['a dose keeps three decimals', form({ dose: '1.125' }), undefined, { dose: 1.125 }],
  ])('%s', (_name, f, b, body) => {
    expect(diaryChanges(f, b)).toEqual(body)
  })

  it('reads a night into local input texts', () => {
    expect(before).toMatchObject({ dose: '5', medication_id: '1', quality: '3', in_bed_at: '2025-03-08T22:00', nap_count: '' })
  })

  it.each<[keyof DiaryForm, string]>([
    ['dose', '-1'],
    ['dose', '0.0005'],
    ['dose', 'abc'],
    ['quality', '6'],
    ['rested', '0'],
    ['nap_count', '1.5'],
    ['caffeine_last_at', 'not a time'],
  ])('refuses %s = %s before anything is sent', (field, text) => {
    expect(() => diaryChanges(form({ [field]: text }))).toThrow(DiaryInputError)
  })
})
