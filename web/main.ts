import './styles/global.css'
import { createApp, nextTick } from 'vue'
import App from './App.vue'
import { startOutbox } from './composables/useOutbox'
import { keptFramePainted, takeOver } from './keptFrame'
import { createAppRouter } from './router'
import { registerOfflineApp } from './offlineApp'

const router = createAppRouter()
const app = createApp(App).use(router)

function start(): void {
  app.mount('#app')
  startOutbox()
}

if (keptFramePainted()) {
  // The kept frame goes on screen first; then the home is drawn in its place in one task, its
  // route already resolved, so that no frame in between shows anything else.
  requestAnimationFrame(() =>
    setTimeout(() => {
      void router
        .isReady()
        .catch(() => undefined)
        .then(() =>
          takeOver(() => {
            start()
            return nextTick()
          }),
        )
    }),
  )
} else start()
// After the first paint's own requests: the worker's install fetches the whole build again.
addEventListener('load', () => void registerOfflineApp(), { once: true })
