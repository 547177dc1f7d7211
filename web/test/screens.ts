// Shared by the interface's tests: a screen mounted at a path with every route in memory, and a
// record factory.
import { mount } from '@vue/test-utils'
import type { Component } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { SleepRecord } from '../api/types'

const Blank = { render: () => null }

export async function mountAt(view: Component, path: string) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: Blank },
      { path: '/sleep', component: Blank },
      { path: '/sleep/new', component: Blank },
      { path: '/sleep/plan', component: Blank },
      { path: '/sleep/trends', component: Blank },
      { path: '/sleep/:id', component: Blank },
      { path: '/sleep/:id/edit', component: Blank },
    ],
  })
  await router.push(path)
  await router.isReady()
  const wrapper = mount(view, { global: { plugins: [router] } })
  return { wrapper, router }
}

export function record(over: Partial<SleepRecord> = {}): SleepRecord {
  return {
    id: 7,
    medication_at: '2025-03-08T14:20:00.000Z',
    sleep_at: null,
    wake_at: null,
    notes: '',
    wake_events: [],
    device_session: null,
    sleep_duration_minutes: null,
    effective_sleep_at: null,
    effective_duration_minutes: null,
    effective_latency_minutes: null,
    effective_source: 'manual',
    sleep_efficiency: null,
    ...over,
  }
}
