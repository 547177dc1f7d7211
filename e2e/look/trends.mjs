#!/usr/bin/env node
// Screenshots of the trends screen with a seeded year of nights, in both layouts, and of the
// printed sleep diary (the page's PDF turned into a PNG with pdftoppm), taken in Debian's
// Chromium against the real service in browser mode.
//
//   node e2e/look/trends.mjs --service build/service/lunaro-service [--dist dist] [--out build/screenshots]
//
// The year goes in through the service's own import, so every figure is the service's.
// Pictures: <out>/{desktop,mobile}/trends-{30,365}.png, <out>/diary/diary.pdf and diary-1.png.
import { spawnSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { launch, options, report, startService } from './browser.mjs'

process.env.TZ = 'Asia/Shanghai'
const args = options()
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

const browser = await launch({ ignoreHTTPSErrors: true, timezoneId: 'Asia/Shanghai' })
const { context, page } = browser
const service = await startService(BIN, DIST, page)
const { origin } = service
const problems = []

async function shoot(dir, name) {
  mkdirSync(join(OUT, dir), { recursive: true })
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))))
  await page.screenshot({ path: join(OUT, dir, `${name}.png`), fullPage: true, animations: 'disabled' })
  console.log(`${dir}/${name}.png`)
}

try {
  await service.signIn()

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
  await browser.close()
  service.close()
}

report(problems)
