import { defineConfig, loadEnv, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

// The deployment settings arrive as VITE_* values from the CMake build (see README).
const SETTINGS = ['VITE_API_ORIGIN', 'VITE_OIDC_ISSUER', 'VITE_OIDC_CLIENT_ID', 'VITE_FONT_ORIGIN'] as const
const LAZY_SCREEN = /\/views\/(Sleep\w+View\.vue|entry-form\.css)/
// The trends screen's own modules ride in its chunk, never in the entry script.
const TRENDS_ONLY = /\/(components\/trends\/|composables\/useTrends\.ts|api\/trends\.ts)/
const FONT_PLACEHOLDER = '__VITE_FONT_ORIGIN__'

// Writes the web-font origin into the global stylesheet's @import before Vite's CSS pipeline
// sees it (CSS has no build-time variables of its own).
function fontOrigin(origin: string): Plugin {
  return {
    name: 'lunaro-font-origin',
    enforce: 'pre',
    transform(code, id) {
      if (!id.split('?')[0].endsWith('/styles/global.css')) return null
      return { code: code.replaceAll(FONT_PLACEHOLDER, origin.replace(/\/$/, '')), map: null }
    },
  }
}

export default defineConfig(({ mode }) => {
  const vitest = !!process.env.VITEST
  const env = loadEnv(mode, process.cwd(), 'VITE_')
  const missing = SETTINGS.filter((name) => !env[name])
  if (!vitest && missing.length > 0) {
    throw new Error(
      `missing deployment settings ${missing.join(', ')}: set them in the environment ` +
        '(the CMake build passes them; e.g. VITE_API_ORIGIN=https://localhost:8443 npx vite build)',
    )
  }
  return {
    root: 'web',
    envDir: '..',
    publicDir: 'public',
    plugins: [vue(), fontOrigin(env.VITE_FONT_ORIGIN ?? '')],
    build: {
      outDir: '../dist',
      emptyOutDir: true,
      assetsDir: 'assets',
      rollupOptions: {
        output: {
          // Exactly one script and one stylesheet per lazy screen: whatever the screens share
          // stays in the entry chunk instead of becoming chunks of its own. The form screens'
          // shared stylesheet is compiled per screen (scoped), so it stays with each screen.
          codeSplitting: { groups: [{ name: 'index', test: (id: string) => !LAZY_SCREEN.test(id) && !TRENDS_ONLY.test(id) }] },
        },
      },
    },
    server: { port: 1420, strictPort: true },
    test: {
      root: '.',
      include: ['web/**/*.test.ts'],
      environment: 'happy-dom',
      setupFiles: ['web/test/setup.ts'],
      // Stand-ins for the deployment settings; no test reaches these hosts.
      env: {
        VITE_API_ORIGIN: 'https://api.test',
        VITE_OIDC_ISSUER: 'https://id.test/application/o/lunaro-cli/',
        VITE_OIDC_CLIENT_ID: 'TestClient0000000000000000000000000000000',
        VITE_FONT_ORIGIN: 'https://fonts.test',
      },
    },
  }
})
