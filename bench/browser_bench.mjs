// Chromium's side of the benchmarks, through playwright-core and Debian's /usr/bin/chromium.
//   prepare  --origin O --profile DIR --user U --password P --flags JSON
//            signs a persistent profile in to browser mode, for the start-up runs in app mode
//   trends   --origin O --user U --password P --runs N --flags JSON
//            times the trends screen from the click to its charts drawn; prints one JSON line
//   trends-profile --origin O --user U --password P --runs N --flags JSON
//            where the trends click's time goes (requests, long tasks, CPU profile), printed
//   trends-trace --origin O --user U --password P --runs N --flags JSON
//            the same click in a Chromium trace: the main thread's tasks and what filled them
//   sleep-import --origin O --user U --password P --runs N --flags JSON --file EXPORT.xml
//            the trends screen's import of another program's sleep: from choosing the file to
//            the preview's counts, the page's memory growth meanwhile (the renderer's peak
//            resident set over its size before), and the commit of the first run; one JSON line
//   history  --origin O --user U --password P --runs N --flags JSON
//            times the list screen (painted, and the main thread's load after) and the desktop
//            home with a long history, with bench/page_probe.js; prints one JSON line
import { chromium } from 'playwright-core'
import { readFileSync, readdirSync, writeFileSync } from 'node:fs'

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

const PROBE = readFileSync(new URL('./page_probe.js', import.meta.url), 'utf8')
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// CPU seconds of the main threads of the browser's renderers (the thread that runs script,
// style, layout and the animations' ticks; a renderer's main thread has its process's id).
function rendererMainCpu(browserPid) {
  const children = new Map()
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      children.set(Number(d), ppid)
    } catch {}
  }
  const tree = new Set([browserPid])
  for (let grew = true; grew;) {
    grew = false
    for (const [pid, ppid] of children) if (tree.has(ppid) && !tree.has(pid)) { tree.add(pid); grew = true }
  }
  let ticks = 0
  for (const pid of tree) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue
      const f = readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8')
      const rest = f.slice(f.lastIndexOf(')') + 2).split(' ')
      ticks += Number(rest[11]) + Number(rest[12])
    } catch {}
  }
  return ticks / 100
}

// Waits for the page's probe result with a limit, naming what never appeared.
async function result(page, what) {
  let timer
  try {
    return await Promise.race([
      page.evaluate(() => window.__bench.result),
      new Promise((_, reject) => {
        timer = setTimeout(async () => {
          const seen = await page.evaluate((sel) => document.querySelectorAll(sel).length, what.selector).catch(() => '?')
          reject(new Error(`${what.label}: ${seen} of ${what.count} "${what.selector}" after 90 s at ${page.url()}`))
        }, 90000)
      }),
    ])
  } finally {
    clearTimeout(timer)
  }
}

async function timedLoad(context, path, selector, count) {
  const page = await context.newPage()
  await page.addInitScript(PROBE)
  await page.addInitScript(({ selector, count }) => window.__bench.load(selector, count), { selector, count })
  await page.goto(`${args.origin}${path}`)
  const r = await result(page, { label: `loading ${path}`, selector, count })
  await page.close()
  return r
}

// From the home screen, a click on the list's sidebar entry: the first screen and every card,
// then the main thread's busy fraction from 10 to 15 s after the click.
async function timedInAppNavigation(context, browserPid, count, busy) {
  const page = await context.newPage()
  await page.addInitScript(PROBE)
  await page.addInitScript((sel) => window.__bench.load(sel, 5), RECENT_ROW)
  await page.goto(`${args.origin}/`)
  await result(page, { label: 'the home screen', selector: RECENT_ROW, count: 5 })
  await page.evaluate(({ nav, sel, count }) => window.__bench.click(nav, '睡眠日志', sel, count),
    { nav: SLEEP_NAV, sel: LIST_CARD, count })
  const clicked = Date.now()
  const r = await result(page, { label: 'in-app navigation to /sleep', selector: LIST_CARD, count })
  if (busy) {
    await sleep(Math.max(0, clicked + 10000 - Date.now()))
    const a = rendererMainCpu(browserPid)
    await sleep(5000)
    r.busy = (rendererMainCpu(browserPid) - a) / 5
  }
  await page.close()
  return r
}

/** A new browser with one context, signed in on the page it answers with. */
async function signedIn() {
  const browser = await chromium.launch({ executablePath, headless: true, args: flags })
  const context = await browser.newContext({ viewport, ignoreHTTPSErrors: true })
  const page = await context.newPage()
  await signIn(page)
  return { browser, context, page }
}

async function history() {
  const { browser, context, page } = await signedIn()
  // Playwright starts the browser as a child of this process.
  const browserPid = process.pid
  const answer = await page.evaluate(async () => (await fetch('/api/sleep', { credentials: 'include' })).json())
  const expected = answer.filter((r, i) => i > 0 || r.wake_at || r.device_session).length
  await page.close()
  const runs = Number(args.runs ?? 5)
  const out = { list_cards: expected, list: [], list_load: [], home: [] }
  // One of each first, so the lazy chunk and the HTTP cache are warm as they are for a user.
  await timedLoad(context, '/sleep', LIST_CARD, expected)
  for (let i = 0; i < runs; i++) {
    out.list.push(await timedInAppNavigation(context, browserPid, expected, true))
    out.list_load.push(await timedLoad(context, '/sleep', LIST_CARD, expected))
    out.home.push(await timedLoad(context, '/', RECENT_ROW, 5))
  }
  await browser.close()
  console.log(JSON.stringify(out))
}

// The trends screen with a long history: from the click on "趋势" (the list screen's header) to
// the last change of its charts, painted.
async function trends() {
  const { browser, context, page } = await signedIn()
  await page.close()
  const runs = Number(args.runs ?? 3)
  const out = []
  for (let i = 0; i <= runs; i++) {
    const p = await context.newPage()
    await p.addInitScript(PROBE)
    await p.goto(`${args.origin}/sleep`)
    await p.waitForFunction(() => [...document.querySelectorAll('a, button')].some((el) => el.textContent.trim() === '趋势'),
      null, { timeout: 60000 })
    await p.evaluate(() => window.__bench.clickSettle('a, button', '趋势', 'svg', 1000))
    const r = await p.evaluate(() => window.__bench.result)
    if (!p.url().includes('/sleep/trends')) throw new Error(`the click led to ${p.url()}`)
    if (i) out.push(r)
    await p.close()
  }
  await browser.close()
  console.log(JSON.stringify(out))
}

// A CPU profile of the in-app navigation to the list: self time per function, for the report.
async function profile() {
  const { browser, context, page } = await signedIn()
  await page.addInitScript(PROBE)
  await page.addInitScript((sel) => window.__bench.load(sel, 5), RECENT_ROW)
  await page.goto(`${args.origin}/`)
  await result(page, { label: 'the home screen', selector: RECENT_ROW, count: 5 })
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

// Where the trends click's time goes: the requests and long tasks after the click, and a CPU
// profile of the page from the click to the charts drawn, in slices of 25 ms, for the report.
async function trendsProfile() {
  const { browser, context, page } = await signedIn()
  await page.close()
  for (let i = 0; i < Number(args.runs ?? 2); i++) {
    const p = await context.newPage()
    await p.addInitScript(PROBE)
    await p.addInitScript(() => {
      // When the route changes and when the new screen's parts first appear.
      window.__seen = {}
      const push = history.pushState
      history.pushState = function (...a) {
        window.__seen.pushState ??= performance.now()
        return push.apply(this, a)
      }
      new MutationObserver(() => {
        for (const sel of ['.tabs', '.figure', 'svg']) if (!(sel in window.__seen) && document.querySelector(sel)) window.__seen[sel] = performance.now()
      }).observe(document, { childList: true, subtree: true })
      window.__tasks = []
      new PerformanceObserver((l) => window.__tasks.push(...l.getEntries().map((e) => [e.startTime, e.duration])))
        .observe({ type: 'longtask', buffered: true })
    })
    await p.goto(`${args.origin}/sleep`)
    await p.waitForFunction(() => [...document.querySelectorAll('a, button')].some((el) => el.textContent.trim() === '趋势'),
      null, { timeout: 60000 })
    const cdp = await context.newCDPSession(p)
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
    await cdp.send('Profiler.start')
    // A named spin of 2 ms just before the click marks the click's place in the profile.
    const since = await p.evaluate(() => {
      const t = performance.now()
      ;(function clickMark() { while (performance.now() - t < 2); })()
      window.__bench.clickSettle('a, button', '趋势', 'svg', 1000)
      return performance.now()
    })
    const r = await p.evaluate(() => window.__bench.result)
    const { profile: prof } = await cdp.send('Profiler.stop')
    const page = await p.evaluate((since) => ({
      cards: document.querySelectorAll('.card').length,
      resources: performance.getEntriesByType('resource').filter((e) => e.responseEnd > since - 300)
        .map((e) => `${(e.startTime - since).toFixed(0).padStart(5)} → ${(e.responseEnd - since).toFixed(0).padStart(5)} ms  ${e.name.replace(/^https?:\/\/[^/]+/, '')}`
          + (e.connectEnd > e.connectStart ? ` (new connection ${(e.connectEnd - e.connectStart).toFixed(0)} ms)` : '')
          + ` request sent ${(e.requestStart - since).toFixed(0)}, first byte ${(e.responseStart - since).toFixed(0)}`),
      tasks: window.__tasks.filter(([t, d]) => t + d > since).map(([t, d]) => `${(t - since).toFixed(0)}+${d.toFixed(0)}`),
      marks: performance.getEntriesByType('mark').filter((m) => m.startTime > since).map((m) => `${m.name} ${(m.startTime - since).toFixed(0)}`).join(', '),
      seen: Object.entries(window.__seen).map(([k, t]) => `${k} ${(t - since).toFixed(0)}`).join(', '),
    }), since)
    console.log(`\nrun ${i}: charts painted ${r.all_painted.toFixed(0)} ms after the click`)
    console.log('requests:\n  ' + page.resources.join('\n  '))
    console.log('long tasks (start+ms): ' + page.tasks.join(', '))
    console.log('first seen (ms): ' + page.seen)
    if (page.marks) console.log('marks: ' + page.marks)
    // The profile's clock is the page's monotonic clock in µs; its start is near the click.
    const byId = new Map(prof.nodes.map((n) => [n.id, n]))
    const label = (n) => `${n.callFrame.functionName || '(anonymous)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber + 1}`
    const parent = new Map()
    for (const n of prof.nodes) for (const c of n.children ?? []) parent.set(c, n.id)
    // The first frame of the app's own code (not Vue's runtime) on the stack, for the slices.
    const appFrame = (id) => {
      for (let n = byId.get(id); n; n = byId.get(parent.get(n.id))) {
        const u = n.callFrame.url
        if (u && !/index-|chunk-|vue|runtime/.test(u.split('/').pop()) && n.callFrame.functionName) return label(n)
      }
      return label(byId.get(id))
    }
    let t = prof.startTime
    let click = prof.startTime
    prof.samples.forEach((id, k) => {
      t += prof.timeDeltas[k] ?? 0
      if (byId.get(id).callFrame.functionName === 'clickMark') click = t
    })
    t = prof.startTime
    const slices = new Map()
    const self = new Map()
    prof.samples.forEach((id, k) => {
      t += prof.timeDeltas[k] ?? 0
      const at = (t - click) / 1000
      const key = label(byId.get(id))
      const dt = (prof.timeDeltas[k + 1] ?? 0) / 1000
      if (key.startsWith('(idle)')) return
      self.set(key, (self.get(key) ?? 0) + dt)
      if (at < -25) return
      const s = Math.floor(at / 25)
      const m = slices.get(s) ?? new Map()
      const a = appFrame(id)
      m.set(a, (m.get(a) ?? 0) + dt)
      slices.set(s, m)
    })
    console.log('busy per 25 ms from the click, with the app frames on the stack:')
    for (const [s, m] of [...slices].sort((a, b) => a[0] - b[0])) {
      const total = [...m.values()].reduce((a, b) => a + b, 0)
      const top = [...m].sort((a, b) => b[1] - a[1]).slice(0, 3).map(([k, v]) => `${k} ${v.toFixed(1)}`).join('; ')
      console.log(`  ${String(s * 25).padStart(5)} ms: ${total.toFixed(1).padStart(5)} ms busy  ${top}`)
    }
    console.log('self time:')
    for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 20)) console.log(`  ${ms.toFixed(1).padStart(7)} ms  ${k}`)
    await p.close()
  }
  await browser.close()
}

// The same click in a Chromium trace: the page's main-thread tasks from the click on, each with
// the kinds of work that filled it (layout, style, intersection checks, garbage collection…),
// and the page's performance marks, for the report.
async function trendsTrace() {
  const { browser, context, page } = await signedIn()
  await page.close()
  for (let i = 0; i < Number(args.runs ?? 3); i++) {
    const p = await context.newPage()
    await p.addInitScript(PROBE)
    await p.goto(`${args.origin}/sleep`)
    await p.waitForFunction(() => [...document.querySelectorAll('a, button')].some((el) => el.textContent.trim() === '趋势'),
      null, { timeout: 60000 })
    const cdp = await context.newCDPSession(p)
    const events = []
    cdp.on('Tracing.dataCollected', (d) => events.push(...d.value))
    const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve))
    await cdp.send('Tracing.start', {
      categories: 'devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing,v8',
      transferMode: 'ReportEvents',
    })
    await p.evaluate(() => {
      performance.mark('click')
      window.__bench.clickSettle('a, button', '趋势', 'svg', 1000)
    })
    const r = await p.evaluate(() => window.__bench.result)
    await cdp.send('Tracing.end')
    await complete
    const click = events.find((e) => e.name === 'click' && e.cat.includes('user_timing'))
    const at = (e) => ((e.ts - click.ts) / 1000).toFixed(0)
    const marks = events.filter((e) => e.cat.includes('user_timing') && e.pid === click.pid && e.ts >= click.ts)
    console.log(`\nrun ${i}: charts painted ${r.all_painted.toFixed(0)} ms after the click; marks: ${marks.map((e) => `${e.name} ${at(e)}`).join(', ')}`)
    const main = events.filter((e) => e.pid === click.pid && e.tid === click.tid && e.ph === 'X' && e.ts >= click.ts)
    for (const task of main.filter((e) => /RunTask/.test(e.name) && e.dur > 3000)) {
      const sum = new Map()
      for (const e of main) {
        if (e === task || /RunTask/.test(e.name) || e.dur < 1500 || e.ts < task.ts || e.ts + e.dur > task.ts + task.dur) continue
        sum.set(e.name, (sum.get(e.name) ?? 0) + e.dur)
      }
      const kinds = [...sum].sort((a, b) => b[1] - a[1]).slice(0, 5).map(([n, us]) => `${n} ${(us / 1000).toFixed(0)}`)
      console.log(`  ${at(task).padStart(5)} +${(task.dur / 1000).toFixed(0).padStart(3)} ms: ${kinds.join(', ')}`)
    }
    await p.close()
  }
  await browser.close()
}

// The renderer processes of the browser Playwright started (a child of this process; the
// renderers hang below its zygote).
function renderers() {
  const parent = new Map()
  const cmd = new Map()
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      parent.set(Number(pid), Number(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]))
      cmd.set(Number(pid), readFileSync(`/proc/${pid}/cmdline`, 'utf8'))
    } catch {}
  }
  const below = (pid) => {
    for (let p = parent.get(pid); p; p = parent.get(p)) if (p === process.pid) return true
    return false
  }
  return [...cmd].filter(([pid, c]) => c.includes('--type=renderer') && below(pid)).map(([pid]) => pid)
}
const statusKib = (pid, field) =>
  Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0)

async function sleepImport() {
  const browser = await chromium.launch({ executablePath, headless: true, args: flags })
  const context = await browser.newContext({ viewport, ignoreHTTPSErrors: true })
  await signIn(await context.newPage())
  const runs = Number(args.runs ?? 3)
  const out = []
  for (let i = 0; i <= runs; i++) {
    const p = await context.newPage()
    await p.goto(`${args.origin}/sleep/trends`)
    await p.locator('input[data-test=sleep-file]').waitFor({ state: 'attached', timeout: 60000 })
    await p.waitForTimeout(500)
    const pids = renderers()
    // Peak resident sets start again from now (writing 5 to clear_refs resets VmHWM).
    for (const pid of pids) writeFileSync(`/proc/${pid}/clear_refs`, '5')
    const before = pids.reduce((sum, pid) => sum + statusKib(pid, 'VmRSS'), 0)
    const started = Date.now()
    await p.locator('input[data-test=sleep-file]').setInputFiles(args.file)
    await p.locator('section.import [data-count=linked]').waitFor({ timeout: 300000 })
    const preview = Date.now() - started
    const peak = pids.reduce((sum, pid) => sum + statusKib(pid, 'VmHWM'), 0)
    const found = Number((await p.locator('section.import .found .mono').textContent()).trim())
    const r = { preview_ms: preview, memory_growth_mib: (peak - before) / 1024, sessions: found }
    if (i === 1) {
      const t = Date.now()
      await p.locator('section.import button', { hasText: '确认导入' }).click()
      await p.locator('section.import .msg.ok').waitFor({ timeout: 300000 })
      r.commit_ms = Date.now() - t
    }
    if (i) out.push(r)
    await p.close()
  }
  await browser.close()
  console.log(JSON.stringify(out))
}

const command = process.argv[2]
const main = { prepare, history, trends, profile, 'sleep-import': sleepImport, 'trends-profile': trendsProfile, 'trends-trace': trendsTrace }[command]
if (!main) {
  console.error('usage: browser_bench.mjs prepare|history --origin O ...')
  process.exit(2)
}
main().catch((e) => {
  console.error(e?.stack ?? String(e))
  process.exit(1)
})
