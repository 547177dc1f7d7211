#!/usr/bin/env node
// Screenshots of every screen, in the desktop and the mobile layout and in each phase of the
// tonight card, taken in Debian's Chromium against a month of realistic nights.
//
//   node e2e/look/screens.mjs [--dist dist] [--out build/screenshots] [--service BIN]
//
// The interface must be built first (npx vite build with the VITE_* settings, or the CMake
// build). Without --service the script serves dist/ itself with a small in-memory /api; with
// --service path/to/lunaro-service it starts that service in browser mode on spare ports,
// signs in on its login page and seeds the nights through its records API, so the effective
// figures and the watch links are the service's own. Pictures go under
// build/screenshots/<layout>/<screen>.png; the home and the list are taken once more with
// `prefers-contrast: more` (<screen>-contrast.png), and a keyboard-focused control in both
// modes (focus.png, focus-contrast.png). The network stays closed, so the web fonts fall back
// to the system families, as they would offline. Every picture is also checked: colours on
// visible elements must come from the theme's palette, and a few measures per screen must hold;
// any problem is printed and the exit status is 1.
import { createServer } from 'node:http'
import { mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { launch, options, report, sendFile, startService } from './browser.mjs'
import { month, scenario, tonight, watchSessions } from './screens-data.mjs'

// The seeded nights are built in local time of the same zone the browser is given.
process.env.TZ = 'Asia/Shanghai'

const args = options()
const DIST = resolve(args.dist ?? 'dist')
const OUT = resolve(args.out ?? 'build/screenshots')
const MIN = 60_000

const LAYOUTS = {
  desktop: { width: 1120, height: 780 },
  mobile: { width: 390, height: 844 },
  // A maximised window, where the home dashboard has its two columns.
  wide: { width: 1440, height: 900 },
  // A narrow window still on the mobile layout, where the coming-soon tiles sit side by side.
  tablet: { width: 640, height: 900 },
}

// Scenario by scenario, in an order the real service can be walked through:
// [scenario, [file name, path with {open|watch|hand} for a record id], ...]
const PLAN = [
  ['idle', [['home-idle', '/'], ['new', '/sleep/new'], ['detail-watch', '/sleep/{watch}'], ['detail-hand', '/sleep/{hand}'], ['edit', '/sleep/{hand}/edit']]],
  ['medicated', [['home-medicated', '/'], ['detail-medicated', '/sleep/{open}']]],
  ['sleeping', [['home-sleeping', '/'], ['list', '/sleep'], ['detail-sleeping', '/sleep/{open}']]],
  ['empty', [['home-empty', '/']]],
  ['medicated-only', [['list-empty', '/sleep']]],
]

/** Ids worth opening in a list of records, newest first. */
function interesting(records) {
  const first = records[0]
  return {
    open: first && !first.wake_at && !first.device_session ? first.id : undefined,
    watch: records.find((r) => r.device_session && r.wake_at)?.id,
    hand: records.find((r) => !r.device_session && r.wake_at)?.id,
  }
}

// ---- The stub: dist/ and an in-memory /api answering the seeded nights. ----

async function stubBackend() {
  let records = []
  const json = (res, status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' })
    res.end(JSON.stringify(body))
  }
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost')
    if (url.pathname.startsWith('/api/')) {
      const path = url.pathname.slice(4)
      if (path === '/me') return json(res, 200, { display_name: '林', username: 'lin' })
      if (path === '/sleep') return json(res, 200, records)
      const one = path.match(/^\/sleep\/(\d+)$/)
      const r = one && records.find((x) => x.id === Number(one[1]))
      if (req.method === 'GET' && r) return json(res, 200, r)
      // Writes are accepted and ignored: the pictures are of states, not of journeys.
      return req.method === 'GET' ? json(res, 404, { error: 'not found' }) : json(res, 200, {})
    }
    sendFile(res, DIST, decodeURIComponent(url.pathname))
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    async signIn() {},
    async use(which) {
      records = scenario(which, new Date())
      return interesting(records)
    },
    close: () => server.close(),
  }
}

// ---- The real companion service in browser mode. ----

async function serviceBackend(bin, context, page) {
  const service = await startService(bin, DIST, page)
  const { origin } = service

  async function call(method, path, body) {
    const xsrf = (await context.cookies(origin)).find((c) => c.name === 'XSRF-TOKEN')?.value
    const res = await page.request.fetch(`${origin}/api${path}`, {
      method,
      headers: xsrf ? { 'X-XSRF-TOKEN': decodeURIComponent(xsrf) } : {},
      data: body,
    })
    if (!res.ok()) throw new Error(`${method} ${path}: HTTP ${res.status()} ${await res.text()}`)
    const text = await res.text()
    return text ? JSON.parse(text) : undefined
  }
  const list = () => call('GET', '/sleep')
  const newest = async () => (await list())[0]

  async function create(r) {
    await call('POST', '/sleep', { medication_at: r.medication_at, sleep_at: r.sleep_at ?? undefined, notes: r.notes ?? '' })
    const { id } = await newest()
    if (r.wake_at) await call('PATCH', `/sleep/${id}`, { wake_at: r.wake_at })
    for (const w of r.wake_events) await call('POST', `/sleep/${id}/wakes`, { woke_at: w.woke_at, notes: w.notes })
    return id
  }

  const steps = {
    async idle() {
      const nights = month(new Date())
      for (const r of [...nights].reverse()) await create(r)
      await call('POST', '/sleep/device-sessions', { sessions: watchSessions(nights) })
    },
    async medicated() {
      await create(tonight('medicated', new Date()))
    },
    async sleeping() {
      // Asleep a quarter of an hour after the medication of the step before.
      const { id, medication_at } = await newest()
      const asleep = Date.parse(medication_at) + 15 * MIN
      await call('PATCH', `/sleep/${id}`, { sleep_at: new Date(asleep).toISOString() })
      await call('POST', `/sleep/${id}/wakes`, { woke_at: new Date(asleep + 10 * MIN).toISOString(), notes: '' })
    },
    async empty() {
      for (const r of await list()) await call('DELETE', `/sleep/${r.id}`)
    },
    async 'medicated-only'() {
      await create(tonight('medicated', new Date()))
    },
  }

  return {
    origin,
    signIn: service.signIn,
    async use(which) {
      await steps[which]()
      return interesting(await list())
    },
    close: service.close,
  }
}

// ---- The pictures. ----

const problems = []

// The local CA is not in Chromium's store, and the service's page policy would refuse the style
// the pictures add (see shoot): these are pictures, not a TLS or policy test.
const browser = await launch({ timezoneId: 'Asia/Shanghai', ignoreHTTPSErrors: true, bypassCSP: true }, ['--lang=zh-CN'])
const { context, page } = browser
const backend = args.service ? await serviceBackend(resolve(args.service), context, page) : await stubBackend()
// Closed network: only our own origin answers.
await context.route('**/*', (route) =>
  route.request().url().startsWith(backend.origin) ? route.continue() : route.abort(),
)


// The hues the theme allows: tokens, white, and the listed gradient ends and stage blue.
// Any alpha goes; a colour outside this set is a stray.
const PALETTE = new Set(
  [
    '070b18', '0d1628', '12203e', '6e8cc8', 'c8952e', 'ccd4e8', '4a5878', '2a3550', 'e0aa44',
    '7b8fc4', '5db882', 'c85858', 'ffffff', '3c5aa6', 'd88080', '5566a0', '5a6fa8', '9e7020', '3d9162',
  ].map((hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(',')),
)

/** Colours in use on visible elements that are not in the palette, as "selector: colour". */
function strayColours(palette) {
  const allowed = new Set(palette)
  const found = new Map()
  const props = ['color', 'background-color', 'background-image', 'box-shadow', 'border-top-color', 'border-bottom-color', 'fill', 'stroke']
  for (const el of document.querySelectorAll('#app *')) {
    if (!el.getClientRects().length) continue
    const cs = getComputedStyle(el)
    for (const prop of props) {
      if (prop.startsWith('border') && parseFloat(cs[prop.replace('color', 'width')]) === 0) continue
      if ((prop === 'fill' || prop === 'stroke') && !(el instanceof SVGElement)) continue
      for (const m of cs.getPropertyValue(prop).matchAll(/rgba?\(([^)]+)\)/g)) {
        const [r, g, b, a = '1'] = m[1].split(/[ ,/]+/).filter(Boolean)
        if (parseFloat(a) === 0 || allowed.has(`${r},${g},${b}`)) continue
        const where = `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} ${prop}`
        found.set(where, m[0])
      }
    }
  }
  return [...found].map(([where, colour]) => `${where}: ${colour}`)
}

// A few measures per screen and layout that the pictures alone make easy to miss.
const MEASURES = {
  // every home picture
  home: {
    desktop: [['.tonight', 'borderRadius', '22px'], ['.tonight', 'minHeight', '320px'], ['.tonight .card-label', 'fontSize', '15px']],
    mobile: [['.tonight', 'borderRadius', '22px'], ['.tonight', 'marginBottom', '36px'], ['.tile.featured', 'borderRadius', '18px']],
  },
  'home-medicated': { desktop: [['.clock-val', 'fontSize', '58px']], mobile: [['.clock-val', 'fontSize', '46px']] },
  'home-sleeping': { any: [['.tonight', 'borderTopColor', 'rgba(200, 149, 46, 0.22)']] },
  list: { any: [['.card-date', 'fontSize', '15px'], ['.device-tag', 'color', 'rgb(123, 143, 196)'], ['.wrap', 'maxWidth', '520px']] },
  'detail-watch': { any: [['.figure', 'fontSize', '56px'], ['.device .bar', 'height', '8px'], ['.wrap', 'maxWidth', '480px']] },
  'detail-sleeping': { any: [['.figure', 'color', 'rgb(224, 170, 68)']] },
  new: { any: [['.title', 'fontSize', '28px'], ['.input.mono', 'fontSize', '14px']] },
  edit: { any: [['.toggle.clear', 'color', 'rgb(42, 53, 80)'], ['.field', 'paddingTop', '22px']] },
}

// With more contrast: the dim and muted tokens, and disabled or not-yet-available entries,
// must reach 4.5:1 against what lies behind them (gradients at their lightest stop).
const CONTRAST_TOKENS = ['--text-dim', '--text-muted']
function weakText(tokens) {
  const rgba = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/)
    if (!m) return null
    const [r, g, b, a = '1'] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number)
    return [r, g, b, a]
  }
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)]
  const lum = (c) =>
    c.map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0)
  const ratio = (x, y) => (Math.max(lum(x), lum(y)) + 0.05) / (Math.min(lum(x), lum(y)) + 0.05)
  const probe = document.createElement('span')
  document.body.append(probe)
  const watched = new Set(
    tokens.map((t) => {
      probe.style.color = `var(${t})`
      return getComputedStyle(probe).color
    }),
  )
  probe.remove()
  const weak = []
  for (const el of document.querySelectorAll('#app *')) {
    const text = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())
    if (!text || !el.getClientRects().length) continue
    const cs = getComputedStyle(el)
    if (cs.visibility !== 'visible') continue
    if (!watched.has(cs.color) && !el.closest(':disabled, .soon')) continue
    // Layers from the element down to the first opaque one, then painted bottom up on the ink.
    const layers = []
    let opacity = 1
    for (let at = el; at; at = at.parentElement) {
      const s = getComputedStyle(at)
      opacity *= Number(s.opacity)
      const stops = [...s.backgroundImage.matchAll(/rgba?\([^)]+\)/g)].map((m) => rgba(m[0]))
      const colour = rgba(s.backgroundColor)
      layers.push({ colour, stops })
      if (colour && colour[3] === 1) break
    }
    const fg = rgba(cs.color)
    let bg = [7, 11, 24]
    for (const { colour, stops } of layers.reverse()) {
      if (colour && colour[3] > 0) bg = over(colour, bg)
      if (stops.length) {
        const painted = stops.map((stop) => over(stop, bg))
        bg = painted.reduce((worst, c) => (ratio(over(fg, c), c) < ratio(over(fg, worst), worst) ? c : worst))
      }
    }
    const seen = over([fg[0], fg[1], fg[2], fg[3] * opacity], bg)
    const r = ratio(seen, bg)
    if (r < 4.5) weak.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${el.textContent.trim().slice(0, 12)}": ${r.toFixed(2)}:1`)
  }
  return weak
}

async function check(layout, name) {
  const tables = [name.startsWith('home') && MEASURES.home, MEASURES[name]].filter(Boolean)
  for (const t of tables) {
    for (const [selector, prop, expected] of [...(t.any ?? []), ...(t[layout] ?? [])]) {
      const value = await page.evaluate(
        ([sel, p]) => {
          const el = document.querySelector(sel)
          return el ? getComputedStyle(el)[p] : null
        },
        [selector, prop],
      )
      if (value !== expected) problems.push(`${layout}/${name} ${selector} ${prop}: ${value}, expected ${expected}`)
    }
  }
  const contrast = name.endsWith('-contrast')
  const palette = contrast ? [...PALETTE, ...CONTRAST_PALETTE] : [...PALETTE]
  for (const stray of await page.evaluate(strayColours, palette)) problems.push(`${layout}/${name} ${stray}`)
  if (contrast) {
    for (const weak of await page.evaluate(weakText, CONTRAST_TOKENS)) problems.push(`${layout}/${name} ${weak}`)
  }
}

// The dim and muted tokens' values under `prefers-contrast: more`.
const CONTRAST_PALETTE = ['163,176,207', '141,154,187']

/** Tabs to the first control that shows a focus ring; answers its outline, or null. */
async function focusRing() {
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab')
    const ring = await page.evaluate(() => {
      const el = document.activeElement
      if (!el || el === document.body || !el.matches(':focus-visible')) return null
      const cs = getComputedStyle(el)
      return { what: `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`, style: cs.outlineStyle, colour: cs.outlineColor, width: cs.outlineWidth }
    })
    if (ring) return ring
  }
  return null
}

/** The home and the list again with more contrast, and a keyboard-focused control in both modes. */
async function contrastShots(layout, viewport) {
  await page.goto('about:blank')
  await page.setViewportSize(viewport)
  for (const mode of [null, 'more']) {
    await page.emulateMedia({ contrast: mode })
    const suffix = mode ? '-contrast' : ''
    if (mode) {
      for (const [name, path] of [['home-sleeping', '/'], ['list', '/sleep']]) {
        await page.goto(backend.origin + path, { waitUntil: 'networkidle' })
        await shoot(layout, name + suffix)
      }
    }
    await page.goto(`${backend.origin}/sleep`, { waitUntil: 'networkidle' })
    await page.waitForTimeout(300)
    const ring = await focusRing()
    if (!ring || ring.style !== 'solid' || ring.colour !== 'rgb(123, 143, 196)' || ring.width !== '2px') {
      problems.push(`${layout}/focus${suffix}: no moon focus ring on the first control (${JSON.stringify(ring)})`)
    }
    mkdirSync(join(OUT, layout), { recursive: true })
    await page.screenshot({ path: join(OUT, layout, `focus${suffix}.png`), animations: 'disabled' })
    console.log(`${layout}/focus${suffix}.png`)
  }
  await page.emulateMedia({ contrast: null })
}

/** Waits until the screen has loaded and its entrance motion has ended. */
async function settle() {
  await page.waitForTimeout(300) // the screen's load answers
  await page.waitForFunction(() => document.querySelector('#app > *') && !document.querySelector('.dots'), null, {
    timeout: 10000,
  })
  // Entrance motion and colour transitions run to their end; endless ones (breathing, pulses) go on.
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  )
}

async function shoot(layout, name) {
  mkdirSync(join(OUT, layout), { recursive: true })
  await settle()
  await check(layout, name)
  // The picture reaches below the viewport, where the browser skips drawing what the page marks
  // `content-visibility: auto`; a person scrolling there sees it drawn, so draw it here too.
  const drawAll = await page.addStyleTag({ content: '* { content-visibility: visible !important; }' })
  // The full-page capture resizes the window behind the page's back, which can flip the layout
  // flag for a moment and remount the screen mid-picture: shoot again until the screen is the same.
  for (let attempt = 1; ; attempt++) {
    await page.evaluate(() => document.querySelectorAll('.page').forEach((el) => (el.dataset.shot = '')))
    await page.screenshot({ path: join(OUT, layout, `${name}.png`), fullPage: true, animations: 'disabled' })
    const same = await page.evaluate(() => !!document.querySelector('.page[data-shot]') && !document.querySelector('.dots'))
    if (same) break
    if (attempt === 3) {
      problems.push(`${layout}/${name}: the screen remounted during every picture`)
      break
    }
    await settle()
  }
  await drawAll.evaluate((style) => style.remove())
  console.log(`${layout}/${name}.png`)
}

try {
  // Watched from after the sign-in: the anonymous first visit is meant to be refused.
  await backend.signIn()
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  page.on('console', (m) => m.type() === 'error' && !/ERR_FAILED/.test(m.text()) && problems.push(`${m.text()} ${m.location().url}`))
  page.on('response', (r) => r.status() >= 400 && problems.push(`HTTP ${r.status()} ${r.url()}`))
  for (const [which, shots] of PLAN) {
    const ids = await backend.use(which)
    for (const [layout, viewport] of Object.entries(LAYOUTS)) {
      // Resizing an open screen across 900 px would remount it against the next scenario's data.
      await page.goto('about:blank')
      await page.setViewportSize(viewport)
      for (const [name, template] of shots) {
        if ((layout === 'wide' || layout === 'tablet') && !name.startsWith('home')) continue
        const path = template.replace(/\{(\w+)\}/, (_, key) => String(ids[key]))
        // A fresh document each time, so every screen mounts and loads as a person would see it.
        await page.goto(backend.origin + path, { waitUntil: 'networkidle' })
        await shoot(layout, name)
      }
    }
    if (which === 'sleeping') {
      for (const layout of ['desktop', 'mobile']) await contrastShots(layout, LAYOUTS[layout])
      // The detail screen's open editors, on the mobile layout.
      await page.goto('about:blank')
      await page.setViewportSize(LAYOUTS.mobile)
      await page.goto(`${backend.origin}/sleep/${ids.open}`, { waitUntil: 'networkidle' })
      await page.getByRole('button', { name: '中途醒来' }).click()
      await page.locator('.notes-btn').click()
      await page.getByRole('button', { name: '删除记录' }).click()
      await shoot('mobile', 'detail-forms')
    }
  }
} finally {
  await browser.close()
  backend.close()
}

report(problems)
