import {
  createRouter,
  createWebHistory,
  type RouteComponent,
  type RouteRecordRaw,
  type Router,
  type RouterHistory,
} from 'vue-router'
import HomeView from './views/HomeView.vue'

// The /sleep screens are lazy chunks; Vite loads each one's stylesheet before its script.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: HomeView },
  { path: '/sleep', name: 'sleep-list', component: () => import('./views/SleepListView.vue') },
  { path: '/sleep/new', name: 'sleep-new', component: () => import('./views/SleepNewView.vue') },
  { path: '/sleep/trends', name: 'sleep-trends', component: () => import('./views/SleepTrendsView.vue') },
  { path: '/sleep/:id', name: 'sleep-detail', component: () => import('./views/SleepDetailView.vue') },
  { path: '/sleep/:id/edit', name: 'sleep-edit', component: () => import('./views/SleepEditView.vue') },
]

/**
 * Loads every lazy screen ahead of its link and hands the router the loaded screen, as it
 * would itself after a first visit: a click then changes the screen in the same task, never
 * waiting for a chunk behind the work of the screen it leaves.
 */
export function warmScreens(router: Router) {
  for (const record of router.getRoutes()) {
    const load = record.components?.default
    if (typeof load !== 'function') continue
    ;(load as () => Promise<{ default: RouteComponent }>)().then(
      (m) => (record.components!.default = m.default),
      () => {},
    )
  }
}

export function createAppRouter(history: RouterHistory = createWebHistory('/')) {
  return createRouter({ history, routes })
}
