// The browser journey: the service's browser mode in Debian's Chromium, headless, on a closed
// network. The local CA is trusted by pinning the localhost certificate's key
// (--ignore-certificate-errors-spki-list) with certificate errors otherwise fatal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { env, steps, logMark, logSince, API, screenshotDir, timed, nightIds, assertOneNight } from './lib/harness.mjs';
import { appleExportXml, fitbitJson, zip } from './lib/exports.mjs';

let context;
let page;

function spkiHash(pemFile) {
  const key = new X509Certificate(readFileSync(pemFile)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(key).digest('base64');
}

before(async () => {
  const profile = join(env.tmp, 'chromium-profile');
  mkdirSync(profile, { recursive: true });
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--ignore-certificate-errors-spki-list=${spkiHash(env.cert)}`,
    ],
    ignoreHTTPSErrors: false,
    viewport: { width: 1120, height: 780 },
    locale: 'zh-CN',
    timezoneId: process.env.TZ || 'Asia/Shanghai',
  });
  context.setDefaultTimeout(20000);
  page = context.pages()[0] ?? (await context.newPage());
});

after(async () => {
  await context?.close();
});

test('a whole night in the browser', async () => {
  const step = steps('browser', () => page.screenshot());
  const path = () => new URL(page.url()).pathname;
  const tonight = (phase) => page.locator(phase ? `.tonight.${phase}` : '.tonight');
  const button = (scope, text) => scope.locator('button', { hasText: text });
  let recordId;

  await step('login-page', 'an anonymous visit lands on /auth/login', async () => {
    await page.goto(`${API}/`);
    await page.waitForURL((u) => u.pathname === '/auth/login');
    await page.locator('input[type=password]').waitFor();
  });

  await step('sign-in', 'signing in on the login page', async () => {
    const form = page.locator('form', { has: page.locator('input[type=password]') });
    await form.locator('input:not([type]), input[type=text], input[type=email]').first().fill(env.user);
    await form.locator('input[type=password]').fill(env.password);
    await form.locator('button:not([type=button]), input[type=submit]').first().click();
    await page.waitForURL((u) => u.pathname !== '/auth/login');
    await page.locator('aside.sidebar', { hasText: env.displayName }).waitFor();
    assert.ok((await context.cookies(API)).some((c) => c.name === 'XSRF-TOKEN'), 'an XSRF-TOKEN cookie is set');
  });

  await step('home', 'the home screen is idle', async () => {
    if (path() !== '/') await page.locator('aside.sidebar button.brand').click();
    await button(tonight('idle'), '吃药').waitFor();
  });

  await step('medicate', '吃药', async () => {
    await button(tonight('idle'), '吃药').click();
    await tonight('medicated').getByText('距服药').waitFor();
  });

  await step('sleep', '入睡', async () => {
    await button(tonight('medicated'), '入睡').click();
    await tonight('sleeping').locator('button', { hasText: /^\s*结束睡眠\s*$/ }).waitFor();
  });

  await step('mid-wake', '中途醒来', async () => {
    await tonight('sleeping').locator('button', { hasText: /^\s*中途醒来\s*$/ }).click();
    await tonight('sleeping').getByText(/已醒\s*1\s*次/).waitFor();
  });

  await step('finish', '结束睡眠 opens the record', async () => {
    await tonight('sleeping').locator('button', { hasText: /^\s*结束睡眠\s*$/ }).click();
    await page.waitForURL((u) => /^\/sleep\/\d+$/.test(u.pathname));
    recordId = Number(path().split('/')[2]);
    await page.getByText('睡眠时长', { exact: true }).waitFor();
    await page.getByText('醒来', { exact: true }).waitFor();
    assert.equal(await page.getByText('中途醒来', { exact: true }).count(), 1, 'one wake event row');
    // The record through the browser's own session, as the page sees it.
    const record = await page.evaluate(async (id) => (await fetch(`/api/sleep/${id}`)).json(), recordId);
    assert.ok(record.wake_at, 'the record has its wake time');
    assert.equal(record.wake_events.length, 1);
  });

  await step('trends-empty', '趋势 from the list shows the short-history state', async () => {
    await page.locator('aside.sidebar .nav-item', { hasText: '睡眠日志' }).click();
    await page.locator('.head-row button', { hasText: '趋势' }).click();
    await page.waitForURL((u) => u.pathname === '/sleep/trends');
    await page.getByText('记录满 3 晚后显示趋势').first().waitFor();
  });

  await step('import', '导入备份 takes a JSON backup of five earlier nights', async () => {
    const day = 86_400_000;
    const nights = [1, 2, 3, 4, 5].map((n) => {
      const med = Date.now() - n * day - 2 * 3600_000;
      return {
        medication_at: new Date(med).toISOString(),
        sleep_at: new Date(med + (20 + n * 5) * 60_000).toISOString(),
        wake_at: new Date(med + 8 * 3600_000).toISOString(),
        notes: n === 2 ? '头疼，半片' : null,
        wake_events: [],
      };
    });
    const file = join(env.tmp, 'backup.json');
    writeFileSync(file, JSON.stringify({ format: 'lunaro-sleep-export', version: 1, nights, device_sessions: [] }));
    await page.locator('input[type=file]:not([data-test])').setInputFiles(file);
    await page.getByText('已导入 5 晚').waitFor();
    await page.locator('.figure svg').first().waitFor();
    await page.getByText(/^入睡延迟 中位/).waitFor();
  });

  // Sleep the five imported nights' watch never uploaded: an Apple Health export.zip for two of
  // them and one day when no night was kept, then a Fitbit file for two more and one the
  // Apple export already holds.
  const zone = process.env.TZ || 'Asia/Shanghai';
  const panel = page.locator('section.import');
  const count = (key) => panel.locator(`[data-count=${key}] .mono`);
  const choose = (file) => page.locator('input[data-test=sleep-file]').setInputFiles(file);
  const appleFile = join(env.tmp, 'export.zip');
  let nights;
  const sleepOf = (r) => ({ start: Date.parse(r.medication_at) + 40 * 60_000, end: Date.parse(r.wake_at) - 20 * 60_000 });

  await step('apple-preview', '导入其他应用的睡眠 previews an Apple Health export.zip and stores nothing', async () => {
    const records = await page.evaluate(async () => (await fetch('/api/sleep')).json());
    nights = [...records].sort((a, b) => Date.parse(b.medication_at) - Date.parse(a.medication_at)).slice(1);
    const lonely = Date.parse(nights[4].medication_at) - 9 * 86_400_000;
    const apple = [sleepOf(nights[0]), sleepOf(nights[1]), { start: lonely, end: lonely + 7 * 3600_000 }];
    writeFileSync(appleFile, zip([
      { name: 'apple_health_export/export_cda.xml', text: '<ClinicalDocument/>' },
      { name: 'apple_health_export/export.xml', text: appleExportXml(apple, zone) },
    ]));
    await choose(appleFile);
    await panel.getByText('导入睡眠数据 · Apple 健康').waitFor();
    await panel.getByText('找到 3 段睡眠').waitFor();
    assert.equal(await count('linked').textContent(), '2');
    assert.equal(await count('already').textContent(), '0');
    assert.equal(await count('outside').textContent(), '1');
    const now = await page.evaluate(async () => (await fetch('/api/sleep')).json());
    assert.ok(now.every((r) => r.device_session === null), 'the preview stored nothing');
  });

  await step('apple-commit', '确认导入 stores it; the same file again adds nothing', async () => {
    await panel.locator('button', { hasText: '确认导入' }).click();
    await panel.getByText('已导入 3 段睡眠，其中 2 段匹配到记录').waitFor();
    await choose(appleFile);
    await panel.getByText('找到 3 段睡眠').waitFor();
    await count('already').filter({ hasText: '3' }).waitFor();
    await panel.locator('button', { hasText: '取消' }).click();
  });

  await step('fitbit-preview', 'a Fitbit file is read in the browser\'s zone; a night the Apple export has is already here', async () => {
    const fitbit = join(env.tmp, 'sleep-2026-12-01.json');
    writeFileSync(fitbit, fitbitJson([
      { logId: 40001, ...sleepOf(nights[2]) },
      { logId: 40002, ...sleepOf(nights[3]) },
      { logId: 40003, ...sleepOf(nights[0]) },
    ], zone));
    await choose(fitbit);
    await panel.getByText('导入睡眠数据 · Fitbit').waitFor();
    assert.equal(await panel.locator('select').inputValue(), zone, 'the browser\'s zone by default');
    await count('linked').filter({ hasText: '2' }).waitFor();
    assert.equal(await count('already').textContent(), '1');
    assert.equal(await count('outside').textContent(), '0');
  });

  await step('fitbit-commit', 'the Fitbit file is stored', async () => {
    await panel.locator('button', { hasText: '确认导入' }).click();
    await panel.getByText('已导入 2 段睡眠，其中 2 段匹配到记录，1 段已经在这里').waitFor();
  });

  await step('watch-card', 'the watch card on a night the Apple export linked and on one the Fitbit file linked', async () => {
    for (const [night, source] of [[nights[2], 'Fitbit'], [nights[1], 'Apple Watch']]) {
      await page.goto(`${API}/sleep/${night.id}`);
      const card = page.locator('section.device');
      await card.getByText('手表实测').waitFor();
      assert.equal(await card.locator('.src').textContent(), source);
      await card.getByText('净睡眠').waitFor();
    }
  });

  await page.goto(`${API}/sleep/trends`);
  await page.getByText('导出 CSV').waitFor();

  await step('export', '导出 CSV downloads every night with a BOM', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.act', { hasText: '导出 CSV' }).click()]);
    assert.match(download.suggestedFilename(), /^lunaro-sleep-\d{4}-\d{2}-\d{2}\.csv$/);
    const text = readFileSync(await download.path(), 'utf8');
    assert.ok(text.startsWith('\uFEFFdate,medication_at,'), 'BOM and header');
    assert.equal(text.trim().split('\r\n').length, 1 + 6, 'a header and six nights');
    assert.ok(text.includes('头疼，半片'));
    await page.getByText(`已导出 ${download.suggestedFilename()}`).waitFor();
  });

  await step('diary-pdf', '打印睡眠日记 lays out every night on A4', async () => {
    await page.evaluate(() => { window.print = () => { window.__e2ePrinted = true; }; });
    await page.locator('.act', { hasText: '打印睡眠日记' }).click();
    await page.waitForFunction(() => window.__e2ePrinted === true);
    const pdf = join(screenshotDir('browser'), 'diary.pdf');
    await page.pdf({ path: pdf, preferCSSPageSize: true });
    const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
    assert.match(text, /睡眠日记/);
    const me = await page.evaluate(async () => (await fetch('/api/me')).json());
    if (me.features?.includes('diary')) {
      // The diary's layout: a column a night, so the six nights are six times on the rows of 尝试入睡时间.
      const tried = text.split('\n').filter((l) => /^\s*尝试入睡时间/.test(l)).join(' ');
      assert.equal(tried.match(/\d{2}:\d{2}/g)?.length, 6, `six nights in the diary's columns:\n${text}`);
      assert.match(text, /本周平均/);
    } else {
      assert.match(text, /服药时间/);
      const rows = text.split('\n').filter((l) => /^\s*\d{1,2}月\d{1,2}日 周/.test(l));
      assert.equal(rows.length, 6, `six night rows:\n${text}`);
    }
    assert.ok(text.includes('头疼，半片'), 'the notes are printed');
    assert.doesNotMatch(text, /睡眠日志|导出 CSV/, 'no interface chrome');
  });

  // A layout switch puts the routed screen in a new parent, which loads its records again.
  async function switchLayout(width, shown, hidden) {
    await page.evaluate(() => document.querySelectorAll('.tonight').forEach((e) => e.setAttribute('data-e2e-old', '')));
    const mark = logMark();
    await page.setViewportSize({ width, height: 780 });
    await page.locator(shown).waitFor();
    await page.locator(hidden).waitFor({ state: 'detached' });
    await page.locator('.tonight:not([data-e2e-old])').waitFor();
    assert.equal(await page.locator('.tonight[data-e2e-old]').count(), 0, 'the old home screen is gone');
    const deadline = Date.now() + 10000;
    while (!/GET \/api\/sleep 200/.test(logSince(mark))) {
      if (Date.now() > deadline) throw new Error(`no new records load after switching to ${width} px`);
      await page.waitForTimeout(100);
    }
  }

  await step('narrow', '899 px shows the tab bar', async () => {
    await page.locator('aside.sidebar button.brand').click();
    await page.waitForURL((u) => u.pathname === '/');
    await tonight().waitFor();
    await switchLayout(899, 'nav.tabbar', 'aside.sidebar');
  });
  await step('wide', '900 px shows the sidebar', () => switchLayout(900, 'aside.sidebar', 'nav.tabbar'));

  await step('installable', 'the manifest is valid and the worker controls the page', async () => {
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
    const href = await page.locator('link[rel=manifest]').getAttribute('href');
    const { type, manifest } = await page.evaluate(async (url) => {
      const r = await fetch(url);
      return { type: r.headers.get('content-type'), manifest: await r.json() };
    }, href);
    assert.equal(type, 'application/manifest+json');
    assert.equal(manifest.short_name, '月眠');
    assert.equal(manifest.display, 'standalone');
    assert.ok(manifest.name, 'a name');
    assert.equal(new URL(manifest.start_url, API).href, `${API}/`);
    for (const colour of [manifest.theme_color, manifest.background_color]) assert.match(colour, /^#[0-9a-f]{6}$/i);
    assert.ok(manifest.icons.some((i) => parseInt(i.sizes, 10) >= 144), 'an icon large enough to install with');
    for (const icon of manifest.icons) {
      const r = await page.request.get(new URL(icon.src, API).href);
      assert.equal(r.headers()['content-type'], 'image/png', icon.src);
    }
    // Chromium's own reading of the manifest, as its install prompt sees it.
    const cdp = await context.newCDPSession(page);
    const read = await cdp.send('Page.getAppManifest');
    assert.deepEqual(read.errors, [], 'the manifest parses without errors');
    const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
    assert.deepEqual(installabilityErrors, [], 'nothing keeps Chromium from installing the app');
    await cdp.detach();
  });

  await step('offline', 'at 390 px without the network a reload still opens the tracker', async () => {
    await page.setViewportSize({ width: 390, height: 780 });
    await page.locator('nav.tabbar').waitFor();
    await context.setOffline(true);
    const mark = logMark();
    await page.reload();
    await tonight().waitFor();
    await page.locator('nav.tabbar').waitFor();
    assert.doesNotMatch(logSince(mark), /GET \/(index\.html|assets\/\S*)? \d/, 'the page came from the cache');
    assert.equal(await page.evaluate(() => navigator.onLine), false);
    const api = await page.evaluate(() => fetch('/api/me').then((r) => `status ${r.status}`, () => 'network error'));
    assert.equal(api, 'network error', 'no API answer comes from the cache');
  });

  const taps = {};
  let known;
  async function tap(name, control, shown) {
    taps[name] = await timed(() => control.click());
    await shown.waitFor();
  }

  await step('offline-night', 'a night\'s four taps offline, each kept and marked 待同步', async () => {
    known = await nightIds();
    const sleeping = tonight('sleeping');
    await tap('吃药', button(tonight('idle'), '吃药'), tonight('medicated').getByText('待同步', { exact: true }));
    await tap('入睡', button(tonight('medicated'), '入睡'), sleeping.getByText('待同步', { exact: true }));
    await tap('中途醒来', sleeping.locator('button', { hasText: /^\s*中途醒来\s*$/ }), sleeping.getByText(/已醒\s*1\s*次/));
    await tap('结束睡眠', sleeping.locator('button', { hasText: /^\s*结束睡眠\s*$/ }), tonight('idle').getByText('4 个操作待同步'));
  });

  await step('offline-reload', 'reloaded again offline: the kept taps still show and wait', async () => {
    await page.reload();
    await tonight('idle').getByText('4 个操作待同步').waitFor();
  });

  await step('synced', 'the network back, without a reload: the night reaches the service once and the marks go', async () => {
    await context.setOffline(false);
    await page.waitForFunction(() => !document.body.innerText.includes('待同步'), null, { timeout: 60000 });
    await assertOneNight(known, taps);
  });

  await step('online', 'the network back, the page loads from the service again', async () => {
    await context.setOffline(false);
    const mark = logMark();
    await page.reload();
    await tonight().waitFor();
    assert.match(logSince(mark), /GET \/ 200/, 'the entry document came from the service');
    await page.setViewportSize({ width: 900, height: 780 });
    await page.locator('aside.sidebar').waitFor();
  });

  await step('expired', 'an expired session sends the page to /auth/login', async () => {
    const cookies = await context.cookies(API);
    const session = cookies.filter((c) => c.httpOnly);
    assert.ok(session.length > 0, `a session cookie is held (cookies: ${cookies.map((c) => c.name).join(', ')})`);
    // The browser drops a cookie whose time is up; so does this page now.
    await context.addCookies(session.map((c) => ({ ...c, expires: Math.floor(Date.now() / 1000) - 60 })));
    await page.evaluate(() => { window.__e2eSamePage = true; });
    await page.locator('aside.sidebar .nav-item', { hasText: '睡眠日志' }).click();
    await page.waitForURL((u) => u.pathname === '/auth/login');
    await page.locator('input[type=password]').waitFor();
    assert.equal(await page.evaluate(() => window.__e2eSamePage ?? false), false, 'a full page load, not a route change');
  });
});
