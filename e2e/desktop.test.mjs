// The desktop journey: the real host under Xvfb, signed in through the device authorization
// grant with the verification page approved by the desktop's https handler, a whole night on
// the home screen, editing, notes, deletion, both layouts, short-lived ID tokens refreshed on
// the way, and a restart that stays signed in. Also the bridge's refusals, seen from the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { env, steps, logMark, logSince, api } from './lib/harness.mjs';
import { makeHome, Driver, HostRun, signIn, tonight, tonightIn, sidebar, tabbar, shellOf, hasClass } from './lib/host.mjs';
import { waitFor, byText, withText, xq } from './lib/wd.mjs';

let home;
let startMark;
let driver;
let run;
const logs = {};

before(async () => {
  startMark = logMark();
  home = makeHome(env.tmp);
  logs.driver = join(env.tmp, 'webdriver.log');
  logs.host = join(env.tmp, 'host.log');
  driver = await Driver.start(home.dirs, logs.driver);
  run = await HostRun.start(driver, home.dirs, logs.host);
});

after(async () => {
  await run?.session.delete().catch(() => {});
  run?.kill();
  driver?.stop();
});

const shoot = () => run.session.screenshot();

// Invokes a bridge command from an async script in the page; answers how the promise settled.
async function invoke(cmd, args) {
  return run.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     if (!window.__LUNARO__) { done({ missing: true }); return; }
     window.__LUNARO__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ resolved: true, value: value === undefined ? null : value }),
       (error) => done({ rejected: true, type: typeof error, error: typeof error === 'string' ? error : String(error) }));`,
    [cmd, args],
  );
}

test('the bridge refuses what the page is not granted', async () => {
  const step = steps('desktop-refusals', shoot);
  await step('page-ready', 'the page has the bridge', async () => {
    await waitFor('window.__LUNARO__ in the page', () => run.session.execute('return !!window.__LUNARO__'));
  });
  await step('set-title', 'plugin:window|set_title is not allowed by the ACL', async () => {
    const r = await invoke('plugin:window|set_title', { value: 'pwned', title: 'pwned' });
    assert.deepEqual(r, { rejected: true, type: 'string', error: 'Command plugin:window|set_title not allowed by ACL' });
  });
  await step('http-scope', 'plugin:http|fetch outside the URL scope', async () => {
    const url = 'http://localhost:8443/api/me';
    const r = await invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url, headers: [], data: null } });
    assert.deepEqual(r, { rejected: true, type: 'string', error: `url not allowed on the configured scope: ${url}` });
  });
});

test('a whole night in the desktop program', async () => {
  const s = () => run.session;
  const step = steps('desktop', shoot);
  let recordId;

  await step('sign-in-screen', 'the sign-in screen appears', async () => {
    await s().waitForElement(byText('*', '登录'), 'the heading 登录');
    await s().waitForElement(withText('button', '使用浏览器登录'), 'the button 使用浏览器登录');
    assert.equal(await s().find(sidebar).then((x) => x.length), 0, 'no shell before signing in');
  });

  await step('sign-in', 'signing in through the desktop browser', async () => {
    const mark = logMark();
    const code = await signIn(s(), home);
    const handed = readFileSync(home.approveLog, 'utf8').match(/handed (\S+)/)[1];
    assert.ok(decodeURIComponent(handed).includes(code), `the verification page ${handed} carries the code ${code}`);
    await s().waitForGone(withText('button', '使用浏览器登录'), 'the sign-in screen to go');
    const since = logSince(mark);
    assert.match(since, /POST \/application\/o\/device\/ 200/, 'a device authorization request');
    assert.match(since, /POST \/application\/o\/token\/ 200 grant_type=urn:ietf:params:oauth:grant-type:device_code/, 'tokens by the device grant');
  });

  await step('home', 'the home screen is idle', async () => {
    assert.equal(await s().path(), '/');
    await s().waitForElement(`${tonightIn('idle')}//button[contains(normalize-space(.), '吃药')]`, 'the 吃药 button');
  });

  // Each layout switch puts the routed screen in a new parent: the old card is gone and the
  // records are loaded again.
  async function switchLayout(width, shown, hidden) {
    await s().execute(`document.querySelectorAll('.tonight').forEach((e) => e.setAttribute('data-e2e-old', ''))`);
    const mark = logMark();
    await s().setWindowSize(width, 780);
    await waitFor(`the window to be ${width} px wide`, async () => Math.abs((await s().execute('return window.innerWidth')) - width) < 40);
    await s().waitForElement(shown, `the ${shown === tabbar ? 'tab bar' : 'sidebar'} at ${width} px`);
    await s().waitForGone(hidden, `the ${hidden === tabbar ? 'tab bar' : 'sidebar'} to go at ${width} px`);
    await s().waitForElement(`${tonight}[not(@data-e2e-old)]`, 'the home screen mounted anew');
    assert.equal((await s().find(`${tonight}[@data-e2e-old]`)).length, 0, 'the old home screen is gone');
    await waitFor('the records to be loaded again', () => /GET \/api\/sleep 200/.test(logSince(mark)));
  }

  await step('narrow', 'the window narrowed to 600 px shows the tab bar', () => switchLayout(600, tabbar, sidebar));
  await step('wide', 'the window widened to 1120 px shows the sidebar', () => switchLayout(1120, sidebar, tabbar));

  await step('medicate', '吃药', async () => {
    await s().click(`${tonightIn('idle')}//button[contains(normalize-space(.), '吃药')]`, 'the 吃药 button');
    await s().waitForElement(`${tonightIn('medicated')}//*[contains(normalize-space(text()), '距服药')]`, 'the card in phase medicated');
    await s().waitForElement(`${tonight}//*[normalize-space(.)='等待入睡']`, 'the pill 等待入睡');
  });

  await step('sleep', '入睡', async () => {
    await s().click(`${tonightIn('medicated')}//button[contains(normalize-space(.), '入睡')]`, 'the 入睡 button');
    await s().waitForElement(`${tonightIn('sleeping')}//button[normalize-space(.)='结束睡眠']`, 'the card in phase sleeping');
  });

  await step('mid-wake', '中途醒来', async () => {
    await s().click(`${tonightIn('sleeping')}//button[normalize-space(.)='中途醒来']`, 'the 中途醒来 button');
    await s().waitForElement(`${tonightIn('sleeping')}//*[contains(normalize-space(.), '已醒 1 次')]`, 'the clock label 已醒 1 次');
  });

  await step('finish', '结束睡眠 opens the record', async () => {
    await s().click(`${tonightIn('sleeping')}//button[normalize-space(.)='结束睡眠']`, 'the 结束睡眠 button');
    const path = await waitFor('the detail screen /sleep/{id}', async () => (await s().path()).match(/^\/sleep\/(\d+)$/));
    recordId = Number(path[1]);
    await s().waitForElement(byText('*', '睡眠时长'), 'the label 睡眠时长 of a finished night');
    await s().waitForElement(byText('*', '醒来'), 'the timeline row 醒来');
    assert.equal((await s().find(byText('*', '中途醒来'))).length, 1, 'one wake event row');
    assert.equal((await s().find(byText('button', '结束睡眠'))).length, 0, 'no actions once done');
    const { status, data } = await api(`/sleep/${recordId}`);
    assert.equal(status, 200);
    assert.ok(data.wake_at, 'the record has its wake time');
    assert.equal(data.wake_events.length, 1);
  });

  let newMedication;
  await step('edit', '编辑: a new medication time, the wake time cleared', async () => {
    await s().click(byText('button', '编辑'), 'the 编辑 button');
    await waitFor('the edit screen', async () => (await s().path()) === `/sleep/${recordId}/edit`);
    await s().waitForElement(byText('*', '修改夜晚'), 'the title 修改夜晚');
    const input = await s().waitForElement("//input[@type='datetime-local']", 'the medication time input');
    // Thirty minutes earlier than recorded, written as the input writes local time.
    newMedication = await s().execute(
      `const el = arguments[0];
       const d = new Date(new Date(el.value).getTime() - 30 * 60000);
       const p = (n) => String(n).padStart(2, '0');
       el.value = d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
       el.dispatchEvent(new Event('input', { bubbles: true }));
       el.dispatchEvent(new Event('change', { bubbles: true }));
       return { iso: new Date(el.value).toISOString(),
                shown: new Date(el.value).toLocaleString('zh-CN', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }) };`,
      [input.ref()],
    );
    await s().click(
      `//*[normalize-space(text())='醒来时间']/ancestor::*[.//button[normalize-space(.)='清除']][1]//button[normalize-space(.)='清除']`,
      'the 清除 toggle of 醒来时间',
    );
    await s().waitForElement(byText('*', '未记录'), 'the wake field reading 未记录');
    await s().click(byText('button', '保存修改'), 'the 保存修改 button');
    await waitFor('the detail screen after saving', async () => (await s().path()) === `/sleep/${recordId}`);
    await s().waitForElement(
      `//*[normalize-space(.)='服药']/ancestor::*[position() <= 3]//*[normalize-space(.)=${xq(newMedication.shown)}]`,
      `the medication time ${newMedication.shown} on the timeline`,
    );
    await s().waitForElement(byText('*', '睡眠中'), 'the badge 睡眠中 now that there is no wake time');
    assert.equal((await s().find(byText('*', '醒来'))).length, 0, 'no 醒来 row');
    const { data } = await api(`/sleep/${recordId}`);
    assert.equal(new Date(data.medication_at).getTime(), new Date(newMedication.iso).getTime());
    assert.equal(data.wake_at ?? null, null);
    assert.equal(data.wake_events.length, 1, 'the wake event is kept');
  });

  const note = '雨夜，醒了一次 — slept through the rain.';
  await step('notes', 'the notes editor', async () => {
    await s().click(byText('button', '添加'), 'the 添加 button of the notes');
    const box = await s().waitForElement("//textarea[@placeholder='今晚有什么想记录的…']", 'the notes box');
    await box.type(note);
    await s().click(byText('button', '保存'), 'the notes 保存 button');
    await s().waitForElement(withText('*', note), 'the saved notes on screen');
    await s().waitForGone('//textarea', 'the notes editor to close');
    const { data } = await api(`/sleep/${recordId}`);
    assert.equal(data.notes, note);
  });

  await step('delete', 'delete, and the list no longer shows the record', async () => {
    await s().click(byText('button', '删除记录'), 'the 删除记录 button');
    await s().waitForElement(withText('*', '确定要删除这条记录吗？此操作无法撤销。'), 'the question');
    await s().click(byText('button', '确认删除'), 'the 确认删除 button');
    await waitFor('the list screen', async () => (await s().path()) === '/sleep');
    await s().waitForElement(byText('*', '睡眠记录'), 'the title 睡眠记录');
    const { status } = await api(`/sleep/${recordId}`);
    assert.equal(status, 404);
    const list = await api('/sleep');
    assert.ok(!list.data.some((r) => r.id === recordId), 'the record is gone from the service');
    if (list.data.length === 0) {
      await s().waitForElement(byText('*', '还没有历史记录'), 'the empty list');
    }
    assert.equal((await s().find("//*[contains(@class, 'active-banner')]")).length, 0, 'no banner for the deleted night');
  });

  await step('export', '导出 CSV twice lands in ~/Downloads, the second beside the first', async () => {
    await s().click(byText('button', '趋势'), 'the 趋势 link');
    await waitFor('the trends screen', async () => (await s().path()) === '/sleep/trends');
    // The figures come in above the buttons and move them: a click before that may land elsewhere.
    await s().waitForElement(`//div[${hasClass('figures')} or ${hasClass('empty')}]`, 'the trends, loaded');
    const downloads = join(home.dirs.HOME, 'Downloads');
    const files = () => (existsSync(downloads) ? readdirSync(downloads).sort() : []);
    for (const n of [1, 2]) {
      await s().click(byText('button', '导出 CSV'), 'the 导出 CSV button');
      await waitFor(`export ${n} in ${downloads}`, async () => files().length === n);
    }
    // By length: ' ' sorts before '.', so "x (2).csv" would come first by name.
    const [first, second] = files().sort((a, b) => a.length - b.length);
    assert.match(first, /^lunaro-sleep-\d{4}-\d{2}-\d{2}\.csv$/);
    assert.equal(second, first.replace('.csv', ' (2).csv'));
    await s().waitForElement(withText('*', `已保存到下载文件夹：${second}`), 'the saved file named on screen');
    // Named once written whole.
    assert.ok(readFileSync(join(downloads, second), 'utf8').startsWith('\uFEFFdate,medication_at,'), 'the CSV with its BOM');
    // The step's picture shows the line only once a frame with it has been painted.
    await s().execute('return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))', []);
  });

  await step('refreshed', 'short-lived ID tokens were refreshed on the way', async () => {
    // An expired ID token is answered 401, refreshed by the grant, and the call retried.
    const log = logSince(startMark);
    const expired = log.search(/ \/api\/\S+ 401/);
    assert.ok(expired >= 0, 'some API call met an expired token');
    assert.match(log.slice(expired), /POST \/application\/o\/token\/ 200 grant_type=refresh_token/, 'the refresh grant was used after it');
  });

  await step('close', 'closing the window ends the program with status 0', async () => {
    const exit = await run.close();
    assert.deepEqual(exit, { code: 0, signal: null });
  });

  await step('restart', 'started again, still signed in', async () => {
    await run.session.delete().catch(() => {});
    const mark = logMark();
    run = await HostRun.start(driver, home.dirs, logs.host);
    await waitFor('the shell with the user name, never the sign-in screen', async () => {
      if ((await s().find(withText('button', '使用浏览器登录'))).length) throw new Error('the sign-in screen came back');
      return (await s().find(shellOf(env.displayName))).length > 0;
    }, { timeout: 30000 });
    await s().waitForElement(`${tonightIn('idle')}//button[contains(normalize-space(.), '吃药')]`, 'the home screen, loaded');
    const since = logSince(mark);
    assert.match(since, /GET \/api\/sleep 200/, 'the records were loaded with the stored sign-in');
    assert.doesNotMatch(since, /\/application\/o\/device\/|grant_type=urn/, 'no new device authorization');
  });

  await step('close-again', 'closing the restarted program', async () => {
    assert.deepEqual(await run.close(), { code: 0, signal: null });
  });
});
