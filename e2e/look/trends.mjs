#!/usr/bin/env node
// Screenshots of the trends screen with a seeded year of nights, in both layouts, and of the
// printed sleep diary (the page's PDF turned into a PNG with pdftoppm), taken in Debian's
// Chromium against the real service in browser mode.
//
//   node e2e/look/trends.mjs --service build/service/lunaro-service [--dist dist] [--out build/screenshots]
//
// The year goes in through the service's own import, so every figure is the service's.
// Pictures: <out>/{desktop,mobile}/trends-{30,365}.png, <out>/diary/diary.pdf and diary-1.png.
import { spawn, spawnSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { chromium } from 'playwright-core'

process.env.TZ = 'Asia/Shanghai'
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
)
const DIST = resolve(args.dist ?? 'dist')
const OUT = resolve(args.out ?? 'build/screenshots')
const BIN = args.service
if (!BIN) throw new Error('--service path/to/lunaro-service is required')
const MIN = 60_000

// A year of plausible nights: the pill around 22:40 with a late night now and then, latency
// shrinking over the months, a watch on about half the nights, a few nights never finished.
function year(now) {
  let seed = 7
  const rand = () => ((seed = (seed * 16807) % 2147483647) / 2147483647)
  const nights = []
  const sessions = []
  for (let n = 365; n >= 1; n--) {
    const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() - n, 22, 40)
    const late = rand() < 0.08 ? 90 + rand() * 60 : 0
    const med = day.getTime() + (rand() - 0.5) * 40 * MIN + late * MIN
    const latency = Math.round(15 + 40 * (n / 365) + rand() * 25)
    const sleep = med + latency * MIN
    const wake = sleep + (380 + rand() * 110) * MIN
    if (rand() < 0.03) {
      nights.push({ medication_at: new Date(med).toISOString(), wake_events: [] })
      continue
    }
    const wakes = Array.from({ length: Math.floor(rand() * 3) }, (_, i) => ({
      woke_at: new Date(sleep + (90 + i * 120 + rand() * 60) * MIN).toISOString(),
      notes: null,
    }))
    nights.push({
      medication_at: new Date(med).toISOString(),
      sleep_at: new Date(sleep).toISOString(),
      wake_at: new Date(wake).toISOString(),
      notes: rand() < 0.12 ? ['睡前看了手机', '头疼，只吃了半片', '白天喝了咖啡', '很安静，一觉到天亮'][Math.floor(rand() * 4)] : null,
      wake_events: wakes,
    })
    if (rand() < 0.5) {
      const start = sleep - 10 * MIN
      const stages = []
      let t = start
      for (const [stage, len] of [['awake', 10], ['light', 110], ['deep', 60], ['rem', 40], ['awake', 8], ['light', 120], ['rem', 50]]) {
        const end = Math.min(t + len * MIN, wake)
        if (end > t) stages.push({ stage, start_at: new Date(t).toISOString(), end_at: new Date(end).toISOString() })
        t = end
      }
      sessions.push({
        external_id: `look-${n}`,
        origin_package: 'com.example.watch',
        device_model: 'Watch 5',
        start_at: new Date(start).toISOString(),
        end_at: new Date(wake).toISOString(),
        stages,
      })
    }
  }
  return { format: 'lunaro-sleep-export', version: 1, nights, device_sessions: sessions }
}

const data = mkdtempSync(join(tmpdir(), 'lunaro-look-trends-'))
const password = randomBytes(12).toString('hex')
const add = spawnSync(BIN, ['user', 'add', 'lin', '--data', data, '--display-name', '林'], { input: `${password}\n${password}\n` })
if (add.status !== 0) throw new Error(`user add failed: ${add.stderr}`)
const port = 18443 + Math.floor(Math.random() * 500)
const tls = resolve('.local/tls')
const service = spawn(
  BIN,
  ['serve', '--data', data, '--api-listen', `127.0.0.1:${port}`, '--idp-listen', `127.0.0.1:${port + 1000}`,
    '--tls-cert', join(tls, 'localhost.pem'), '--tls-key', join(tls, 'localhost-key.pem'),
    '--client-id', 'lunaro-look', '--web-root', DIST, '--log', join(data, 'requests.log')],
  { stdio: ['ignore', 'ignore', 'inherit'] },
)
const origin = `https://localhost:${port}`
const profile = mkdtempSync(join(tmpdir(), 'lunaro-look-profile-'))
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu'],
  ignoreHTTPSErrors: true,
  locale: 'zh-CN',
  timezoneId: 'Asia/Shanghai',
})
const page = context.pages()[0] ?? (await context.newPage())
const problems = []

async function shoot(dir, name) {
  mkdirSync(join(OUT, dir), { recursive: true })
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))))
  await page.screenshot({ path: join(OUT, dir, `${name}.png`), fullPage: true, animations: 'disabled' })
  console.log(`${dir}/${name}.png`)
}

try {
  for (let i = 0; ; i++) {
    try {
      if ((await page.request.get(`${origin}/auth/login`)).ok()) break
    } catch {}
    if (i > 150 || service.exitCode !== null) throw new Error('lunaro-service did not start')
    await new Promise((r) => setTimeout(r, 200))
  }
  await page.goto(`${origin}/`)
  await page.waitForURL((u) => u.pathname === '/auth/login')
  const form = page.locator('form', { has: page.locator('input[type=password]') })
  await form.locator('input:not([type]), input[type=text]').first().fill('lin')
  await form.locator('input[type=password]').fill(password)
  await form.locator('button:not([type=button]), input[type=submit]').first().click()
  await page.waitForURL((u) => u.pathname !== '/auth/login')

  const xsrf = (await context.cookies(origin)).find((c) => c.name === 'XSRF-TOKEN')?.value
  const seeded = await page.request.post(`${origin}/api/sleep/import`, {
    headers: { 'X-XSRF-TOKEN': decodeURIComponent(xsrf ?? '') },
    data: year(new Date()),
  })
  if (!seeded.ok()) throw new Error(`import: HTTP ${seeded.status()} ${await seeded.text()}`)
  console.log('seeded', await seeded.text())

  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  page.on('response', (r) => r.status() >= 400 && problems.push(`HTTP ${r.status()} ${r.url()}`))
  for (const [layout, viewport] of [['desktop', { width: 1120, height: 780 }], ['mobile', { width: 390, height: 844 }]]) {
    await page.goto('about:blank')
    await page.setViewportSize(viewport)
    await page.goto(`${origin}/sleep/trends`, { waitUntil: 'networkidle' })
    await page.locator('.figure svg').first().waitFor()
    await shoot(layout, 'trends-30')
    await page.locator('.tab', { hasText: '365 晚' }).click()
    await page.waitForLoadState('networkidle')
    await page.locator('.figures:not(.busy)').waitFor()
    await shoot(layout, 'trends-365')
  }

  await page.evaluate(() => { window.print = () => { window.__printed = true } })
  await page.locator('.act', { hasText: '打印睡眠日记' }).click()
  await page.waitForFunction(() => window.__printed === true)
  mkdirSync(join(OUT, 'diary'), { recursive: true })
  const pdf = join(OUT, 'diary', 'diary.pdf')
  await page.pdf({ path: pdf, preferCSSPageSize: true })
  const png = spawnSync('pdftoppm', ['-png', '-r', '110', pdf, join(OUT, 'diary', 'diary')])
  if (png.status !== 0) problems.push(`pdftoppm: ${png.stderr}`)
  else console.log('diary/diary-1.png')
} finally {
  await context.close()
  service.kill()
  rmSync(profile, { recursive: true, force: true })
  rmSync(data, { recursive: true, force: true })
}

if (problems.length) {
  console.error(problems.join('\n'))
  process.exitCode = 1
}
