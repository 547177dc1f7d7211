// The doctor's diary in the browser: a medication and a taper plan entered on their screen, three nights with their doses
// and ratings (two written earlier, tonight's tapped on the home with the plan's dose and the
// morning check-in), the trends screen with the dose, and the printed diary as a PDF whose text
// shows the doses, the ratings and the weekly means. Its own user, so the nights are only these.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { env, steps, API, screenshotDir } from './lib/harness.mjs';

const user = process.env.LUNARO_E2E_DIARY_USER;
let context;
let page;

function spkiHash(pemFile) {
  const key = new X509Certificate(readFileSync(pemFile)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(key).digest('base64');
}

before(async () => {
  const profile = join(env.tmp, 'chromium-diary');
  mkdirSync(profile, { recursive: true });
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--ignore-certificate-errors-spki-list=${spkiHash(env.cert)}`,
    ],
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

// The records API through the page's own session, as the interface calls it (XSRF header on writes).
async function call(method, path, body) {
  const answer = await page.evaluate(async ([method, path, body]) => {
    const xsrf = decodeURIComponent(document.cookie.match(/(?:^|; )XSRF-TOKEN=([^;]*)/)?.[1] ?? '');
    const res = await fetch(`/api${path}`, {
      method,
      headers: { 'Content-Type': 'application/json', Accept: 'application/json', 'X-XSRF-TOKEN': xsrf },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, text: await res.text() };
  }, [method, path, body]);
  assert.ok(answer.status < 300, `${method} ${path} answered ${answer.status}: ${answer.text}`);
  return answer.text ? JSON.parse(answer.text) : undefined;
}

// A calendar date `days` after the night under way (until noon, last evening's), YYYY-MM-DD.
function nightDate(days = 0) {
  const now = new Date();
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (now.getHours() < 12 ? 1 : 0) + days);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}
const at = (date, hh, mm, nextDay = false) => {
  const d = new Date(`${date}T${hh}:${mm}:00`);
  if (nextDay) d.setDate(d.getDate() + 1);
  return d.toISOString();
};

test('a taper plan, three nights and the printed diary', { skip: !user && 'no diary user (run through e2e/run)' }, async (t) => {
  const step = steps('diary', () => page.screenshot());
  const tonight = (phase) => page.locator(`.tonight.${phase}`);
  const button = (scope, text) => scope.locator('button', { hasText: text });

  await step('sign-in', 'the diary user signs in on the login page', async () => {
    await page.goto(`${API}/`);
    await page.waitForURL((u) => u.pathname === '/auth/login');
    const form = page.locator('form', { has: page.locator('input[type=password]') });
    await form.locator('input:not([type]), input[type=text], input[type=email]').first().fill(user);
    await form.locator('input[type=password]').fill(env.password);
    await form.locator('button:not([type=button]), input[type=submit]').first().click();
    await page.waitForURL((u) => u.pathname !== '/auth/login');
  });
  // A service without the diary is served by the interface as before; there is no journey here.
  const me = await call('GET', '/me');
  if (!me.features?.includes('diary')) {
    t.skip(`the service does not announce the diary: ${JSON.stringify(me)}`);
    return;
  }

  let medication;
  await step('plan', 'a medication and a taper plan entered: 10 mg for two nights, then 5 mg', async () => {
    await page.goto(`${API}/sleep/plan`);
    await page.locator('button', { hasText: '+ 添加药物' }).click();
    await page.getByLabel('药名').fill('唑吡坦');
    await page.getByLabel('每片剂量').fill('10');
    await page.getByLabel('单位').fill('mg');
    await page.locator('form button[type=submit]', { hasText: '保存' }).first().click();
    await page.locator('.med-row', { hasText: '唑吡坦' }).waitFor();
    await page.locator('#plan-med').selectOption({ label: '唑吡坦' });
    await page.locator('#plan-start').fill(nightDate(-2));
    await page.locator('button', { hasText: '+ 添加一步' }).click();
    await page.getByLabel('第 1 步剂量').fill('10');
    await page.getByLabel('第 1 步天数').fill('2');
    await page.getByLabel('第 2 步剂量').fill('5');
    assert.ok(await page.locator('.open-toggle input').isChecked(), 'the last step is open');
    await page.locator('button[type=submit]', { hasText: '保存计划' }).click();
    await page.getByText('计划已保存').waitFor();
    [medication] = await call('GET', '/medications');
    const plan = await call('GET', '/taper-plan');
    assert.equal(plan.medication_id, medication.id);
    assert.deepEqual(plan.steps.map((s) => [s.dose, s.from, s.to]), [[10, nightDate(-2), nightDate(-1)], [5, nightDate(0), null]]);
  });

  await step('earlier-nights', 'two earlier nights with their doses and ratings', async () => {
    for (const [days, latency, quality, rested] of [[-2, 30, 2, 1], [-1, 40, 3, 2]]) {
      const date = nightDate(days);
      await call('POST', '/sleep', {
        medication_at: at(date, '22', '30'),
        sleep_at: at(date, '23', String(latency - 30).padStart(2, '0')),
        wake_at: at(date, '06', '45', true),
        medication_id: medication.id,
        dose: 10,
        in_bed_at: at(date, '22', '20'),
        out_of_bed_at: at(date, '07', '05', true),
        quality,
        rested,
        wake_up_minutes: 20,
      });
    }
  });

  await step('home-plan', 'the home names tonight\'s planned dose', async () => {
    await page.goto(`${API}/`);
    await page.locator('.plan-line', { hasText: '今晚计划：5 mg（½ 片）' }).waitFor();
  });

  await step('tonight', '吃药, 入睡 and 结束睡眠 record tonight with the plan\'s dose', async () => {
    await button(tonight('idle'), '吃药').click();
    await button(tonight('medicated'), '入睡').waitFor();
    await button(tonight('medicated'), '入睡').click();
    await tonight('sleeping').locator('button', { hasText: /^\s*结束睡眠\s*$/ }).click();
    await page.waitForURL((u) => /^\/sleep\/\d+$/.test(u.pathname));
    const id = Number(new URL(page.url()).pathname.split('/')[2]);
    const night = await call('GET', `/sleep/${id}`);
    assert.equal(night.dose, 5, 'tonight\'s dose is the plan\'s');
  });

  await step('check-in', 'the morning check-in takes quality and how rested in two taps', async () => {
    await page.goto(`${API}/`);
    const checkIn = page.locator('.check-in');
    await checkIn.getByText('昨晚睡眠质量').waitFor();
    await checkIn.locator('button.rate', { hasText: '较好' }).click();
    await checkIn.getByText('醒后精神').waitFor();
    await checkIn.locator('button.rate', { hasText: '一般' }).click();
    await checkIn.waitFor({ state: 'detached' });
    await page.waitForFunction(async () => {
      const list = await (await fetch('/api/sleep')).json();
      return list[0]?.quality === 4 && list[0]?.rested === 3;
    });
  });

  let week;
  await step('trends', 'the trends screen shows the dose step by step beside the weekly figures', async () => {
    await page.locator('aside.sidebar .nav-item', { hasText: '睡眠日志' }).click();
    await page.locator('.head-row button', { hasText: '趋势' }).click();
    await page.waitForURL((u) => u.pathname === '/sleep/trends');
    const taper = page.locator('section.taper');
    await taper.getByText('剂量与每周睡眠').waitFor();
    await taper.getByText('减药计划 第 2 / 2 步 · 今晚 5 mg（½ 片）').waitFor();
    await taper.locator('svg path.plan').waitFor();
    assert.equal(await taper.locator('svg .doses circle').count(), 3, 'a dot for each night\'s dose');
    const stats = await call('GET', `/sleep/stats?from=${nightDate(-13)}&to=${nightDate(0)}&tz=${encodeURIComponent(process.env.TZ || 'Asia/Shanghai')}`);
    week = stats.weeks.find((w) => w.nights > 0);
    assert.equal(week.nights, 3);
  });

  await step('print', 'the printed diary (PDF) shows the doses, the ratings and the weekly means', async () => {
    // Headless Chromium has no print dialog; the page is printed to a PDF as a dialog would.
    await page.evaluate(() => { window.print = () => {}; });
    await page.locator('button.act.print').click();
    await page.locator('.diary-print .cd-page').first().waitFor({ state: 'attached' });
    await page.emulateMedia({ media: 'print' });
    const pdf = join(screenshotDir('diary'), 'diary.pdf');
    writeFileSync(pdf, await page.pdf({ preferCSSPageSize: true, printBackground: true }));
    await page.emulateMedia({ media: 'screen' });
    const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
    const pages = execFileSync('pdfinfo', [pdf], { encoding: 'utf8' }).match(/^Pages:\s+(\d+)/m)[1];
    assert.equal(pages, '1', 'two weeks on one page');
    // A cell's text may wrap onto the next line of the extracted text: short pieces are looked
    // for, with any spacing between their characters.
    const shows = (piece) => new RegExp([...piece.replace(/\s+/g, '')].map((c) => c.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('\\s*')).test(text);
    for (const expected of [
      '睡眠日记',
      '唑吡坦 10 mg', '（1 片）', '唑吡坦 5 mg', '½',
      '2 · 较差', '3 · 一般', '4 · 较好', '1 · 一点也不',
      '减药第 1–2 步 · 每晚 10 mg（1 片） → 5 mg（½ 片）',
      '睡眠效率 = 总睡眠时间 ÷ 卧床时间 × 100%',
    ]) assert.ok(shows(expected), `the PDF shows ${expected}:\n${text}`);
    // The week's means as the service computed them, in the diary's order.
    const minutes = (m) => (Math.round(m) >= 60 ? `${Math.floor(Math.round(m) / 60)}h ${Math.round(m) % 60}m` : `${Math.round(m)}m`);
    const means = text.split('\n').find((l) => l.trim().startsWith('本周平均') && !l.includes('—'));
    const expected = [week.latency_minutes, week.waso_minutes, week.total_sleep_minutes, week.in_bed_minutes].map(minutes);
    expected.push(`${Math.round(week.efficiency_percent)}%`, String(week.nights));
    assert.deepEqual(means?.trim().split(/\s{2,}/).slice(1), expected, `the week's means in: ${means}`);
  });
});
