import './styles/global.css'
import { createApp } from 'vue'
import App from './App.vue'
import { createAppRouter } from './router'
import { registerOfflineApp } from './offlineApp'

createApp(App).use(createAppRouter()).mount('#app')
// After the first paint's own requests: the worker's install fetches the whole build again.
addEventListener('load', () => void registerOfflineApp(), { once: true })
