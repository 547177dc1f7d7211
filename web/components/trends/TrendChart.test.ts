import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { StatsNight } from '../../api/trends'
import { FIGURES } from '../../composables/useTrends'
import TrendChart from './TrendChart.vue'

const nights = [1, 2, 3].map(
  (day) => ({ id: day, date: `2026-03-0${day}`, medication_clock: 1350, latency_minutes: 20 + day }) as StatsNight,
)

// The chart's box as the engine would lay it out, and the observer's reports on it.
let laidOut = 0
let report: (() => void) | undefined
vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(() => laidOut)
class FakeObserver {
  constructor(callback: () => void) {
    report = callback
  }
  observe() {}
  disconnect() {}
}

afterEach(() => {
  vi.unstubAllGlobals()
})

function draw(initialWidth?: number) {
  vi.stubGlobal('ResizeObserver', FakeObserver)
  return mount(TrendChart, {
    props: { def: FIGURES[1], nights, from: '2026-03-01', to: '2026-03-03', median: 22, initialWidth },
  })
}

describe('TrendChart', () => {
  it.each([
    ['at the width the screen expects, then at its own when that was wrong', 500, 480, ['500', '480']],
    ['at its measured width without an expected one', undefined, 480, ['480', '480']],
  ])('is drawn %s', async (_, initialWidth, measured, widths) => {
    laidOut = measured
    const wrapper = draw(initialWidth)
    await wrapper.vm.$nextTick()
    const seen = [wrapper.find('svg').attributes('width')]
    report?.()
    await wrapper.vm.$nextTick()
    seen.push(wrapper.find('svg').attributes('width'))
    expect(seen).toEqual(widths)
  })
})
