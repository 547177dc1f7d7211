// What the look scripts share: their options, a headless Debian Chromium on a throwaway
// profile, dist/ served as the app's own files, and the companion service in browser mode with
// one person ("lin") who can sign in on its login page.
import { spawn, spawnSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, resolve } from 'node:path'
import { chromium } from 'playwright-core'

/** `--name value` pairs of the command line, as an object. */
export function options(argv = process.argv.slice(2)) {
  return Object.fromEntries(argv.reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []))
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.ico': 'image/x-icon',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
}

/** Answers a request for a file of `root`; any other path gets index.html, the app's routes. */
export function sendFile(res, root, path) {
  let file = join(root, path)
  if (!file.startsWith(root) || !statSync(file, { throwIfNoEntry: false })?.isFile()) file = join(root, 'index.html')
  res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' })
  res.end(readFileSync(file))
}

/** Chromium with `settings` (Playwright's, e.g. a time zone) and any `extraArgs`. */
export async function launch(settings = {}, extraArgs = []) {
  const profile = mkdtempSync(join(tmpdir(), 'lunaro-look-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    locale: 'zh-CN',
    ...settings,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  })
  return {
    context,
    page: context.pages()[0] ?? (await context.newPage()),
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

/** The service `bin` serving `dist` on spare ports with the local TLS files; resolves once it answers. */
export async function startService(bin, dist, page) {
  const data = mkdtempSync(join(tmpdir(), 'lunaro-look-data-'))
  const password = randomBytes(12).toString('hex')
  const add = spawnSync(bin, ['user', 'add', 'lin', '--data', data, '--display-name', '林'], {
    input: `${password}\n${password}\n`,
  })
  if (add.status !== 0) throw new Error(`user add failed: ${add.stderr}`)
  const apiPort = 18443 + Math.floor(Math.random() * 500)
  const tls = resolve('.local/tls')
  const child = spawn(
    bin,
    [
      'serve', '--data', data,
      '--api-listen', `127.0.0.1:${apiPort}`, '--idp-listen', `127.0.0.1:${apiPort + 1000}`,
      '--tls-cert', join(tls, 'localhost.pem'), '--tls-key', join(tls, 'localhost-key.pem'),
      '--client-id', 'lunaro-look', '--web-root', dist, '--log', join(data, 'requests.log'),
    ],
    { stdio: ['ignore', 'ignore', 'inherit'] },
  )
  const origin = `https://localhost:${apiPort}`
  for (let i = 0; ; i++) {
    try {
      if ((await page.request.get(`${origin}/auth/login`)).ok()) break
    } catch {
      // not listening yet
    }
    if (i > 150 || child.exitCode !== null) throw new Error('lunaro-service did not start')
    await new Promise((r) => setTimeout(r, 200))
  }
  return {
    origin,
    /** Signs in on the service's login page, starting from the app. */
    async signIn() {
      await page.goto(`${origin}/`)
      await page.waitForURL((u) => u.pathname === '/auth/login')
      const form = page.locator('form', { has: page.locator('input[type=password]') })
      await form.locator('input:not([type]), input[type=text]').first().fill('lin')
      await form.locator('input[type=password]').fill(password)
      await form.locator('button:not([type=button]), input[type=submit]').first().click()
      await page.waitForURL((u) => u.pathname !== '/auth/login')
    },
    close() {
      child.kill('SIGTERM')
      rmSync(data, { recursive: true, force: true })
    },
  }
}

/** Prints what the checks found, if anything, and makes the exit status 1 for it. */
export function report(problems) {
  if (!problems.length) return
  console.error(problems.join('\n'))
  process.exitCode = 1
}
