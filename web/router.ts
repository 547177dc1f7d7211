import { createRouter, createWebHistory, type RouteRecordRaw, type RouterHistory } from 'vue-router'
import HomeView from './views/HomeView.vue'

// The /sleep screens are lazy chunks; Vite loads each one's stylesheet before its script.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: HomeView },
  { path: '/sleep', name: 'sleep-list', component: () => import('./views/SleepListView.vue') },
  { path: '/sleep/new', name: 'sleep-new', component: () => import('./views/SleepNewView.vue') },
  { path: '/sleep/trends', name: 'sleep-trends', component: () => import('./views/SleepTrendsView.vue') },
  { path: '/sleep/plan', name: 'sleep-plan', component: () => import('./views/SleepPlanView.vue') },
  { path: '/sleep/:id', name: 'sleep-detail', component: () => import('./views/SleepDetailView.vue') },
  { path: '/sleep/:id/edit', name: 'sleep-edit', component: () => import('./views/SleepEditView.vue') },
]

export function createAppRouter(history: RouterHistory = createWebHistory('/')) {
  return createRouter({ history, routes })
}
