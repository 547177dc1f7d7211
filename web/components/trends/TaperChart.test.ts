import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import type { StatsNight } from '../../api/trends'
import TaperChart from './TaperChart.vue'

// 30 days over 300 px of plot (64 px of labels on the left, 10 on the right): 10 px a day.
const WIDTH = 64 + 300 + 10
const plan = (steps: [number, string, string | null][]) => ({
  medication_id: 1,
  start_date: steps[0][1],
  steps: steps.map(([dose, from, to]) => ({ dose, days: null, from, to })),
})

function draw(p: ReturnType<typeof plan> | null, nights: Partial<StatsNight>[] = []) {
  return mount(TaperChart, {
    props: {
      weeks: [],
      nights: nights as StatsNight[],
      plan: p,
      from: '2026-03-01',
      to: '2026-03-30',
      medication: { name: '唑吡坦', strength: 10, unit: 'mg' },
      initialWidth: WIDTH,
    },
  })
}

/** The plan line's horizontal runs as [x from, x to, dose height], in px. */
function runs(wrapper: ReturnType<typeof draw>) {
  const path = wrapper.find('path.plan')
  if (!path.exists()) return []
  const d = path.attributes('d') ?? ''
  const points = [...d.matchAll(/[ML](-?[\d.]+),(-?[\d.]+)/g)].map((m) => [+m[1], +m[2]])
  const out = []
  for (let i = 0; i < points.length; i += 2) out.push([points[i][0], points[i + 1][0], points[i][1]])
  return out
}

describe('TaperChart', () => {
  it.each([
    ['steps inside the period start and end on their days', plan([[10, '2026-03-01', '2026-03-07'], [5, '2026-03-08', null]]), [[64, 134], [134, 364]]],
    ['a step begun before the period starts with it', plan([[10, '2026-02-01', '2026-03-10'], [5, '2026-03-11', '2026-03-20'], [0, '2026-03-21', null]]), [[64, 164], [164, 264], [264, 364]]],
    ['a step over before the period is left out', plan([[10, '2026-01-01', '2026-02-20'], [5, '2026-02-21', null]]), [[64, 364]]],
    ['a plan that starts after the period draws nothing', plan([[10, '2026-04-01', null]]), []],
  ])('%s', (_, p, expected) => {
    expect(runs(draw(p)).map(([a, b]) => [a, b])).toEqual(expected)
  })

  it('puts a lower dose lower, none on the floor, and a dose unlike the plan\'s in ember', () => {
    const wrapper = draw(plan([[10, '2026-03-01', '2026-03-15'], [0, '2026-03-16', null]]), [
      { id: 1, date: '2026-03-02', dose: 10, dose_differs: false },
      { id: 2, date: '2026-03-17', dose: 2.5, dose_differs: true },
    ])
    const [high, none] = runs(wrapper).map((r) => r[2])
    expect(high).toBeLessThan(none)
    const dots = wrapper.findAll('.doses circle')
    expect(dots.map((c) => c.classes('off'))).toEqual([false, true])
    expect(Number(dots[0].attributes('cy'))).toBeCloseTo(high, 0)
    expect(Number(dots[1].attributes('cx'))).toBe(64 + 16 * 10 + 5)
  })
})
