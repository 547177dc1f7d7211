import { defineConfig, loadEnv, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

// The deployment settings arrive as VITE_* values from the CMake build (see README).
const SETTINGS = ['VITE_API_ORIGIN', 'VITE_OIDC_ISSUER', 'VITE_OIDC_CLIENT_ID', 'VITE_FONT_ORIGIN'] as const
const LAZY_SCREEN = /\/views\/Sleep\w+View\.vue/
// The two form screens and their form parts make one chunk that both routes load.
const FORM_SCREENS = /\/(views\/Sleep(New|Edit)View\.vue|components\/Entry(Screen|Field)\.vue)/
const FONT_PLACEHOLDER = '__VITE_FONT_ORIGIN__'
// The page's first script: it paints the kept frame before the interface's script is evaluated.
const FIRST_SCRIPT = /\/web\/keptFrameStart\.ts$/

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

// Finds the modules that only one lazy screen reaches (and the entry does not): they ride in
// that screen's chunk, so a screen's own parts never weigh on the entry script.
function screenOwnModules(owned: Set<string>): Plugin {
  return {
    name: 'lunaro-screen-own-modules',
    apply: 'build',
    buildEnd() {
      const reach = (from: string) => {
        const seen = new Set<string>()
        const stack = [from]
        while (stack.length) {
          const id = stack.pop()!
          if (seen.has(id)) continue
          seen.add(id)
          stack.push(...(this.getModuleInfo(id)?.importedIds ?? []))
        }
        return seen
      }
      const ids = [...this.getModuleIds()]
      const fromEntry = new Set(ids.filter((id) => this.getModuleInfo(id)?.isEntry).flatMap((id) => [...reach(id)]))
      const screens = new Map<string, number>()
      for (const screen of ids.filter((id) => LAZY_SCREEN.test(id) && !id.includes('?'))) {
        for (const id of reach(screen)) if (!fromEntry.has(id)) screens.set(id, (screens.get(id) ?? 0) + 1)
      }
      owned.clear()
      for (const [id, count] of screens) if (count === 1) owned.add(id)
    },
  }
}

// Finds the modules the first script reaches: they make a chunk of their own, which the entry
// chunk imports, so that the first script never waits for (or runs) the interface's.
function firstScriptModules(owned: Set<string>): Plugin {
  return {
    name: 'lunaro-first-script-modules',
    apply: 'build',
    buildEnd() {
      owned.clear()
      const stack = [...this.getModuleIds()].filter((id) => FIRST_SCRIPT.test(id))
      while (stack.length) {
        const id = stack.pop()!
        if (owned.has(id)) continue
        owned.add(id)
        stack.push(...(this.getModuleInfo(id)?.importedIds ?? []))
      }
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
  const screenOwned = new Set<string>()
  const firstOwned = new Set<string>()
  return {
    root: 'web',
    envDir: '..',
    publicDir: 'public',
    plugins: [vue(), fontOrigin(env.VITE_FONT_ORIGIN ?? ''), screenOwnModules(screenOwned), firstScriptModules(firstOwned)],
    // Every component is written with the Composition API (a screen's route guards are read by
    // the router, not by Vue): without Vue's Options API the entry script, which is compiled
    // before anything shows, is 4.6 KB smaller.
    define: { __VUE_OPTIONS_API__: 'false', __VUE_PROD_DEVTOOLS__: 'false', __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false' },
    build: {
      outDir: '../dist',
      emptyOutDir: true,
      assetsDir: 'assets',
      rollupOptions: {
        output: {
          // Exactly one script and one stylesheet per lazy screen: what several screens share
          // stays in the entry chunk instead of becoming chunks of its own; what one screen
          // alone uses goes with it. The two form screens share their fields, so they ride
          // together in one chunk that both routes load.
          codeSplitting: {
            groups: [
              { name: 'keptFrame', test: (id: string) => firstOwned.has(id) },
              {
                name: 'index',
                test: (id: string) => !LAZY_SCREEN.test(id) && !screenOwned.has(id) && !FORM_SCREENS.test(id) && !firstOwned.has(id),
              },
              { name: 'SleepEntryViews', test: (id: string) => FORM_SCREENS.test(id) },
            ],
          },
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
