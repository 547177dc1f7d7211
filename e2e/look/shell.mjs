#!/usr/bin/env node
// Look check of the shell and the sign-in screen in real Chromium. Serves dist/ (build it first
// with the deployment settings) beside a stub records API, and writes screenshots to
// build/screenshots/. Usage: node e2e/look/shell.mjs [dist] [out]
import { createServer } from 'node:http'
import { mkdirSync, readdirSync, readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { launch, sendFile } from './browser.mjs'

const root = resolve(process.argv[2] ?? 'dist')
const out = resolve(process.argv[3] ?? 'build/screenshots')
mkdirSync(out, { recursive: true })

const now = Date.now()
const iso = (minutesAgo) => new Date(now - minutesAgo * 60000).toISOString()
const night = (id, daysAgo, extra = {}) => ({
  id,
  medication_at: iso(daysAgo * 1440 + 60),
  sleep_at: iso(daysAgo * 1440 + 35),
  wake_at: iso(daysAgo * 1440 - 420),
  notes: '',
  wake_events: [],
  device_session: null,
  sleep_duration_minutes: 455,
  effective_sleep_at: iso(daysAgo * 1440 + 35),
  effective_duration_minutes: 455,
  effective_latency_minutes: 25,
  effective_source: 'manual',
  ...extra,
})
const records = [
  night(9, 0, { sleep_at: iso(50), wake_at: null, effective_sleep_at: iso(50), effective_duration_minutes: null, medication_at: iso(80) }),
  night(8, 1),
  night(7, 2, { effective_latency_minutes: null }),
]
const api = {
  '/api/me': { display_name: 'moonwalker', username: 'mw' },
  '/api/sleep': records,
}

function serve(req, res) {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
  if (path.startsWith('/api/')) {
    const body = api[path] ?? records.find((r) => `/api/sleep/${r.id}` === path)
    res.writeHead(body ? 200 : 404, { 'content-type': 'application/json' })
    return res.end(body ? JSON.stringify(body) : '{"error":"not found"}')
  }
  sendFile(res, root, path)
}

// A host bridge whose identity provider answers at once and never approves, so the sign-in
// screen stays on its pending state.
function fakeHost() {
  const enc = new TextEncoder()
  // Whatever issuer the build names: discovery, then the device endpoint, then pending polls.
  const answer = (url) =>
    url.endsWith('/.well-known/openid-configuration')
      ? { device_authorization_endpoint: new URL('/device/', url).href, token_endpoint: new URL('/token/', url).href }
      : url.endsWith('/device/')
        ? {
            device_code: 'd',
            user_code: 'QWRT-ZKMP',
            verification_uri: 'https://localhost:9443/if/flow/device/',
            verification_uri_complete: 'https://localhost:9443/if/flow/device/?code=QWRT-ZKMP',
          }
        : undefined
  const reqs = new Map()
  let id = 1
  window.__LUNARO__ = {
    async invoke(cmd, args) {
      if (cmd === 'plugin:http|fetch') {
        reqs.set(id, args.clientConfig.url)
        return id++
      }
      if (cmd === 'plugin:http|fetch_send') {
        const url = reqs.get(args.rid)
        const body = answer(url)
        reqs.set(id, [...enc.encode(JSON.stringify(body ?? { error: 'authorization_pending' })), 0])
        return { status: body ? 200 : 400, statusText: '', url, headers: [], rid: id++ }
      }
      if (cmd === 'plugin:http|fetch_read_body') {
        const chunk = reqs.get(args.rid)
        reqs.set(args.rid, [1])
        return Uint8Array.from(chunk)
      }
      if (cmd === 'plugin:opener|open_url') return null
      throw `Command ${cmd} not allowed by ACL`
    },
  }
}

const server = createServer(serve)
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const base = `http://127.0.0.1:${server.address().port}`
const browser = await launch()
const { context } = browser
// The network is closed: fail font requests at once instead of waiting for DNS.
await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort())

const problems = []
async function shot(name, { width, height, path, host = false, before }) {
  const page = await context.newPage()
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`))
  await page.setViewportSize({ width, height })
  if (host) await page.addInitScript(fakeHost)
  await page.goto(base + path, { waitUntil: 'load' })
  await page.waitForTimeout(300)
  if (before) await before(page)
  await page.screenshot({ path: join(out, `${name}.png`), fullPage: false })
  await page.close()
  console.log(`wrote ${join(out, name)}.png`)
}

// A lazy screen must never render before its stylesheet: delay the stylesheet and watch the
// content area for nodes added while a stylesheet link is still loading.
async function lazyStylesFirst() {
  const page = await context.newPage()
  await page.setViewportSize({ width: 1120, height: 780 })
  await page.route(/\/assets\/SleepListView-.*\.css$/, async (route) => {
    await new Promise((r) => setTimeout(r, 800))
    await route.continue()
  })
  await page.addInitScript(() => {
    window.__unstyled = 0
    new MutationObserver((changes) => {
      const main = document.querySelector('.app-main')
      if (!main || !changes.some((c) => main.contains(c.target) && c.addedNodes.length)) return
      const links = [...document.querySelectorAll('link[rel=stylesheet]')]
      if (links.some((l) => !l.sheet)) window.__unstyled++
    }).observe(document, { childList: true, subtree: true })
  })
  await page.goto(base + '/sleep', { waitUntil: 'load' })
  await page.waitForTimeout(1200)
  const unstyled = await page.evaluate(() => window.__unstyled)
  const loaded = await page.evaluate(() => document.querySelectorAll('.app-main *').length)
  await page.close()
  if (unstyled || !loaded) problems.push(`lazy screen rendered before its stylesheet (${unstyled}) or not at all (${loaded})`)
  else console.log('lazy screen waited for its stylesheet')
}

// The global stylesheet opens with the font import, then the tokens and body reach the page.
function globalStylesheet() {
  const css = readdirSync(join(root, 'assets')).find((f) => /^index-.*\.css$/.test(f))
  const text = readFileSync(join(root, 'assets', css), 'utf8')
  const query = 'css2?family=Noto+Serif+SC:wght@400;500;600&family=Space+Mono:wght@400;700&family=Noto+Sans+SC:wght@300;400;500&display=swap'
  if (!/^@import (url\()?["']?https:\/\/[^"')]+\//.test(text) || !text.slice(0, 300).includes(query))
    problems.push(`the global stylesheet does not open with the font import: ${text.slice(0, 120)}`)
}

// Computed values that the look depends on, per layout.
const LOOK = {
  1120: [
    ['body', 'backgroundColor', 'rgb(7, 11, 24)'],
    ['body', 'color', 'rgb(204, 212, 232)'],
    ['.app-shell', 'gridTemplateColumns', /^248px /],
    ['.sidebar', 'height', '780px'],
    ['.sidebar', 'position', 'sticky'],
    ['.brand-name', 'fontSize', '16px'],
    ['.nav-item.active', 'backgroundColor', 'rgba(123, 143, 196, 0.1)'],
    ['.nav-item.soon', 'opacity', '0.55'],
  ],
  600: [
    ['.tabbar', 'position', 'fixed'],
    ['.tabbar', 'zIndex', '20'],
    ['.tab.active', 'color', 'rgb(123, 143, 196)'],
    ['.tab.soon', 'opacity', '0.4'],
  ],
}

async function computedLook() {
  for (const [width, checks] of Object.entries(LOOK)) {
    const page = await context.newPage()
    await page.setViewportSize({ width: Number(width), height: 780 })
    await page.goto(base + '/sleep', { waitUntil: 'load' })
    await page.waitForTimeout(300)
    for (const [selector, prop, expected] of checks) {
      const value = await page.evaluate(([s, p]) => {
        const el = document.querySelector(s)
        return el ? getComputedStyle(el)[p] : null
      }, [selector, prop])
      const ok = expected instanceof RegExp ? expected.test(value ?? '') : value === expected
      if (!ok) problems.push(`${width}px ${selector} ${prop}: ${value}, expected ${expected}`)
    }
    await page.close()
  }
}

try {
  globalStylesheet()
  await computedLook()
  await lazyStylesFirst()
  await shot('shell-desktop-1120', { width: 1120, height: 780, path: '/' })
  await shot('shell-desktop-sleep-1120', { width: 1120, height: 780, path: '/sleep' })
  await shot('shell-mobile-600', { width: 600, height: 900, path: '/' })
  await shot('shell-mobile-sleep-600', { width: 600, height: 900, path: '/sleep/8/edit' })
  await shot('login-idle', { width: 1120, height: 780, path: '/', host: true })
  // Pressed and waiting for the browser's approval.
  const pending = async (page) => {
    await page.getByText('使用浏览器登录').click()
    await page.getByText('等待授权…').waitFor()
  }
  await shot('login-pending', { width: 1120, height: 780, path: '/', host: true, before: pending })
  await shot('login-pending-mobile', { width: 390, height: 844, path: '/sleep', host: true, before: pending })
} finally {
  await browser.close()
  server.close()
}
if (problems.length) {
  console.error(problems.join('\n'))
  process.exit(1)
}
