// Chromium's side of the benchmarks, through playwright-core and Debian's /usr/bin/chromium.
//   prepare  --origin O --profile DIR --user U --password P --flags JSON
//            signs a persistent profile in to browser mode, for the start-up runs in app mode
//   history  --origin O --user U --password P --runs N --flags JSON
//            times the list screen and the desktop home with a long history; prints one JSON line
import { chromium } from 'playwright-core'

const args = Object.fromEntries(
  process.argv.slice(3).reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [v.replace(/^--/, ''), all[i + 1]]]), []),
)
const flags = JSON.parse(args.flags ?? '[]')
const executablePath = '/usr/bin/chromium'
// The desktop window's size: the desktop layout with its sidebar.
const viewport = { width: 1120, height: 780 }

// Cards of the list screen and rows of the desktop home's recent panel.
const LIST_CARD = args['list-card'] ?? '.cards > .card'
const RECENT_ROW = args['recent-row'] ?? '.recent .rows > .row'
const SLEEP_NAV = args['sleep-nav'] ?? '.sidebar .nav-item'

async function signIn(page) {
  await page.goto(`${args.origin}/auth/login`)
  await page.locator('input[type=password]').fill(args.password)
  await page.locator('input:not([type=password]):not([type=hidden]):not([type=submit])').first().fill(args.user)
  await Promise.all([
    page.waitForURL((u) => !u.pathname.startsWith('/auth/login'), { timeout: 15000 }),
    page.locator('form [type=submit], form button').first().click(),
  ])
}

async function prepare() {
  const context = await chromium.launchPersistentContext(args.profile, {
    executablePath, headless: true, args: flags, viewport,
  })
  const page = context.pages()[0] ?? (await context.newPage())
  await signIn(page)
  // A session cookie would not outlive the browser; the profile must start signed in.
  const week = Math.floor(Date.now() / 1000) + 7 * 86400
  const cookies = await context.cookies()
  if (!cookies.length) throw new Error('the login set no cookie')
  await context.addCookies(cookies.map((c) => ({ ...c, expires: c.expires > 0 ? c.expires : week })))
  await page.goto(`${args.origin}/`)
  await page.waitForTimeout(500)
  await context.close()
}

// Milliseconds from `performance` origin (or from window.__navStart when an in-app navigation set
// it) to the moment `count` elements match `selector`, seen by a MutationObserver set up before
// the interface's own scripts run.
const WATCH = ({ selector, count }) => {
  window.__done = new Promise((resolve) => {
    const check = () => {
      if (document.querySelectorAll(window.__selector ?? selector).length >= (window.__count ?? count)) {
        observer.disconnect()
        resolve(performance.now() - (window.__navStart ?? 0))
        return true
      }
      return false
    }
    const observer = new MutationObserver(check)
    window.__rewatch = () => {
      observer.observe(document, { childList: true, subtree: true })
      check()
    }
    window.__rewatch()
  })
}

// Waits for the page's __done with a limit, naming what never appeared.
async function done(page, what) {
  return Promise.race([
    page.evaluate(() => window.__done),
    new Promise((_, reject) =>
      setTimeout(async () => {
        const seen = await page.evaluate((sel) => document.querySelectorAll(sel).length, what.selector).catch(() => '?')
        reject(new Error(`${what.label}: ${seen} of ${what.count} "${what.selector}" after 60 s at ${page.url()}`))
      }, 60000)),
  ])
}

async function timedLoad(context, path, selector, count) {
  const page = await context.newPage()
  await page.addInitScript(WATCH, { selector, count })
  await page.goto(`${args.origin}${path}`)
  const ms = await done(page, { label: `loading ${path}`, selector, count })
  await page.close()
  return ms
}

async function timedInAppNavigation(context, count) {
  const page = await context.newPage()
  await page.addInitScript(WATCH, { selector: RECENT_ROW, count: 5 })
  await page.goto(`${args.origin}/`)
  await done(page, { label: 'the home screen', selector: RECENT_ROW, count: 5 })
  await page.evaluate(({ sel, nav, count }) => {
    window.__selector = sel
    window.__count = count
    window.__done = new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (document.querySelectorAll(sel).length >= count) {
          observer.disconnect()
          resolve(performance.now() - window.__navStart)
        }
      })
      observer.observe(document, { childList: true, subtree: true })
    })
    const link = [...document.querySelectorAll(nav)].find((el) => el.textContent.includes('睡眠日志'))
    if (!link) throw new Error('no sleep entry in the sidebar')
    window.__navStart = performance.now()
    link.click()
  }, { sel: LIST_CARD, nav: SLEEP_NAV, count })
  const ms = await done(page, { label: 'in-app navigation to /sleep', selector: LIST_CARD, count })
  await page.close()
  return ms
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

async function history() {
  const browser = await chromium.launch({ executablePath, headless: true, args: flags })
  const context = await browser.newContext({ viewport, ignoreHTTPSErrors: true })
  const page = await context.newPage()
  await signIn(page)
  const answer = await page.evaluate(async () => (await fetch('/api/sleep', { credentials: 'include' })).json())
  const expected = answer.filter((r, i) => i > 0 || r.wake_at || r.device_session).length
  await page.close()
  const runs = Number(args.runs ?? 5)
  const listLoad = []
  const list = []
  const home = []
  // One of each first, so the lazy chunk and the HTTP cache are warm as they are for a user.
  await timedLoad(context, '/sleep', LIST_CARD, expected)
  for (let i = 0; i < runs; i++) {
    listLoad.push(await timedLoad(context, '/sleep', LIST_CARD, expected))
    list.push(await timedInAppNavigation(context, expected))
    home.push(await timedLoad(context, '/', RECENT_ROW, 5))
  }
  await browser.close()
  console.log(JSON.stringify({
    list_cards: expected,
    list_ms: median(list),
    list_load_ms: median(listLoad),
    home_ms: median(home),
    list_runs_ms: list.map(Math.round),
    list_load_runs_ms: listLoad.map(Math.round),
    home_runs_ms: home.map(Math.round),
  }))
}

// A CPU profile of the in-app navigation to the list: self time per function, for the report.
async function profile() {
  const browser = await chromium.launch({ executablePath, headless: true, args: flags })
  const context = await browser.newContext({ viewport, ignoreHTTPSErrors: true })
  const page = await context.newPage()
  await signIn(page)
  await page.addInitScript(WATCH, { selector: RECENT_ROW, count: 5 })
  await page.goto(`${args.origin}/`)
  await done(page, { label: 'the home screen', selector: RECENT_ROW, count: 5 })
  const cdp = await context.newCDPSession(page)
  await cdp.send('Profiler.enable')
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
  await cdp.send('Profiler.start')
  const started = Date.now()
  await page.evaluate((nav) => {
    const link = [...document.querySelectorAll(nav)].find((el) => el.textContent.includes('睡眠日志'))
    link.click()
  }, SLEEP_NAV)
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length > 100, LIST_CARD, { timeout: 120000 })
  const elapsed = Date.now() - started
  const { profile: p } = await cdp.send('Profiler.stop')
  const self = new Map()
  const dt = new Map()
  p.samples.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (p.timeDeltas[i] ?? 0)))
  let total = 0
  for (const n of p.nodes) {
    const f = n.callFrame
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`
    const us = dt.get(n.id) ?? 0
    total += us
    self.set(key, (self.get(key) ?? 0) + us)
  }
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)
  console.log(`in-app navigation to the list: ${elapsed} ms; profile ${Math.round(total / 1000)} ms`)
  for (const [k, us] of top) console.log(`${(us / 1000).toFixed(0).padStart(7)} ms  ${(100 * us / total).toFixed(1).padStart(5)} %  ${k}`)
  await browser.close()
}

const command = process.argv[2]
const main = { prepare, history, profile }[command]
if (!main) {
  console.error('usage: browser_bench.mjs prepare|history --origin O ...')
  process.exit(2)
}
main().catch((e) => {
  console.error(e?.stack ?? String(e))
  process.exit(1)
})
