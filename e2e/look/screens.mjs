#!/usr/bin/env node
// Screenshots of every screen, in the desktop and the mobile layout and in each phase of the
// tonight card, taken in Debian's Chromium against a month of realistic nights.
//
//   node e2e/look/screens.mjs [--dist dist] [--out build/screenshots]
//
// The interface must be built first (npx vite build, with the VITE_* settings). The script
// serves dist/ itself with a small in-memory /api, so no service is needed; the pictures go
// under build/screenshots/<layout>/<screen>.png. The network stays closed, so the web fonts
// fall back to the system families, as they would offline.
import { createServer } from 'node:http'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, resolve } from 'node:path'
import { chromium } from 'playwright-core'
import { scenario } from './screens-data.mjs'

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
)
// The seeded nights are built in local time of the same zone the browser is given.
process.env.TZ = 'Asia/Shanghai'
const DIST = resolve(args.dist ?? 'dist')
const OUT = resolve(args.out ?? 'build/screenshots')

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.ico': 'image/x-icon',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
}

// The nights the stub answers; replaced per scenario.
let records = []

function json(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' })
  res.end(body === undefined ? '' : JSON.stringify(body))
}

function api(req, res, path) {
  if (req.method === 'GET' && path === '/me') return json(res, 200, { display_name: '林', username: 'lin' })
  if (req.method === 'GET' && path === '/sleep') return json(res, 200, records)
  const one = path.match(/^\/sleep\/(\d+)$/)
  if (req.method === 'GET' && one) {
    const r = records.find((x) => x.id === Number(one[1]))
    return r ? json(res, 200, r) : json(res, 404, { error: 'not found' })
  }
  // Writes are accepted and ignored: the pictures are of states, not of journeys.
  if (req.method !== 'GET') return json(res, 200, {})
  return json(res, 404, { error: 'not found' })
}

function serveFile(res, path) {
  let file = join(DIST, path)
  if (!file.startsWith(DIST) || !statSync(file, { throwIfNoEntry: false })?.isFile()) file = join(DIST, 'index.html')
  res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' })
  res.end(readFileSync(file))
}

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost')
  if (url.pathname.startsWith('/api/')) return api(req, res, url.pathname.slice(4))
  serveFile(res, decodeURIComponent(url.pathname))
})
await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
const origin = `http://127.0.0.1:${server.address().port}`

const profile = mkdtempSync(join(tmpdir(), 'lunaro-look-'))
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  locale: 'zh-CN',
  timezoneId: 'Asia/Shanghai',
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--lang=zh-CN',
  ],
})
// Closed network: only our own origin answers.
await context.route('**/*', (route) => (route.request().url().startsWith(origin) ? route.continue() : route.abort()))

const LAYOUTS = {
  desktop: { width: 1120, height: 780 },
  mobile: { width: 390, height: 844 },
  // A maximised window, where the home dashboard has its two columns.
  wide: { width: 1440, height: 900 },
}

// [file name, scenario, path]
const SHOTS = [
  ['home-idle', 'idle', '/'],
  ['home-medicated', 'medicated', '/'],
  ['home-sleeping', 'sleeping', '/'],
  ['home-empty', 'empty', '/'],
  ['list', 'sleeping', '/sleep'],
  ['list-empty', 'medicated-only', '/sleep'],
  ['new', 'idle', '/sleep/new'],
  ['detail-watch', 'idle', '/sleep/{watch}'],
  ['detail-hand', 'idle', '/sleep/{hand}'],
  ['detail-sleeping', 'sleeping', '/sleep/{open}'],
  ['detail-medicated', 'medicated', '/sleep/{open}'],
  ['edit', 'idle', '/sleep/{hand}/edit'],
]

const page = await context.newPage()
const problems = []
page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
page.on('console', (m) => m.type() === 'error' && !m.text().includes('net::ERR_FAILED') && problems.push(m.text()))

try {
  for (const [layout, viewport] of Object.entries(LAYOUTS)) {
    mkdirSync(join(OUT, layout), { recursive: true })
    await page.setViewportSize(viewport)
    for (const [name, which, pathTemplate] of SHOTS) {
      if (layout === 'wide' && !name.startsWith('home')) continue
      const s = scenario(which, new Date())
      records = s.records
      const path = pathTemplate.replace(/\{(\w+)\}/, (_, key) => String(s.ids[key]))
      // A fresh document each time, so every screen mounts and loads as a person would see it.
      await page.goto(origin + path, { waitUntil: 'networkidle' })
      await page.waitForTimeout(900) // entrance motion settles
      await page.screenshot({ path: join(OUT, layout, `${name}.png`), fullPage: true, animations: 'disabled' })
      console.log(`${layout}/${name}.png  ${path}`)
    }
  }
  // The detail screen's open editors, on the mobile layout.
  const s = scenario('sleeping', new Date())
  records = s.records
  await page.goto(`${origin}/sleep/${s.ids.open}`, { waitUntil: 'networkidle' })
  await page.getByRole('button', { name: '中途醒来' }).click()
  await page.locator('.notes-btn').click()
  await page.getByRole('button', { name: '删除记录' }).click()
  await page.waitForTimeout(600)
  await page.screenshot({ path: join(OUT, 'mobile', 'detail-forms.png'), fullPage: true, animations: 'disabled' })
  console.log('mobile/detail-forms.png')
} finally {
  await context.close()
  server.close()
  rmSync(profile, { recursive: true, force: true })
}

if (problems.length) {
  console.error(problems.join('\n'))
  process.exitCode = 1
}
