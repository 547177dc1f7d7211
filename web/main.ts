import './styles/global.css'
import { createApp } from 'vue'
import App from './App.vue'
import { createAppRouter, warmScreens } from './router'

const router = createAppRouter()
createApp(App).use(router).mount('#app')
void router.isReady().then(() => warmScreens(router))
