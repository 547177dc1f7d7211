import './styles/global.css'
import { createApp } from 'vue'
import App from './App.vue'
import { startOutbox } from './composables/useOutbox'
import { createAppRouter } from './router'
import { registerOfflineApp } from './offlineApp'

createApp(App).use(createAppRouter()).mount('#app')
startOutbox()
// After the first paint's own requests: the worker's install fetches the whole build again.
addEventListener('load', () => void registerOfflineApp(), { once: true })
