import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The deployment settings arrive as VITE_* values from the CMake build (see README).
export default defineConfig({
  root: 'web',
  publicDir: 'public',
  plugins: [vue()],
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsDir: 'assets',
  },
  server: { port: 1420, strictPort: true },
  test: {
    root: '.',
    include: ['web/**/*.test.ts'],
    environment: 'happy-dom',
  },
})
