// The desktop program without its service: a night's four taps made while the service is
// stopped, kept across a restart of the program, and sent when the service is back, each exactly
// once; then the same night again with the answers to 吃药 and 入睡 lost on their way back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { env, steps, logMark, logSince, timed, nightIds, assertOneNight } from './lib/harness.mjs';
import { makeHome, Driver, HostRun, signIn, tonightIn, hasClass } from './lib/host.mjs';
import { stopService, startService, startRelay } from './lib/service.mjs';
import { withText, xq } from './lib/wd.mjs';

// While the relay holds the records port the service listens for records here.
const BEHIND_RELAY = 18443;

let home;
let driver;
let run;
let relay;
let logs;

before(async () => {
  const root = join(env.tmp, 'offline');
  home = makeHome(root);
  logs = { driver: join(env.tmp, 'offline-webdriver.log'), host: join(env.tmp, 'offline-host.log') };
  driver = await Driver.start(home.dirs, logs.driver);
  run = await HostRun.start(driver, home.dirs, logs.host);
  await signIn(run.session, home);
});

after(async () => {
  await run?.session.delete().catch(() => {});
  run?.kill();
  driver?.stop();
  // The journeys after this one find the service as e2e/run started it, also after a failure.
  await stopService();
  await relay?.close();
  await startService();
});

const s = () => run.session;
const pending = withText('*', '待同步');
const offlineNote = '未连接，显示上次同步的记录';
// The step's picture is taken once a frame with the change has been painted.
const painted = () => s().execute('return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))');
const syncCount = (n) => `//p[normalize-space(.)=${xq(`${n} 个操作待同步`)}]`;

async function offlineNight(journey, { loseAnswers = false } = {}) {
  const step = steps(journey, () => s().screenshot());
  const taps = {};
  let known;

  async function tap(name, button, shown) {
    taps[name] = await timed(() => s().click(button, `the ${name} button`));
    await s().waitForElement(shown, `the card after ${name}`);
    await painted();
  }

  await step('stopped', 'the service stopped, the program idle', async () => {
    known = await nightIds();
    await s().waitForElement(`${tonightIn('idle')}//button[contains(normalize-space(.), '吃药')]`, 'the 吃药 button');
    await stopService();
  });

  await step('medicate', '吃药 offline', () =>
    tap('吃药', `${tonightIn('idle')}//button[contains(normalize-space(.), '吃药')]`, `${tonightIn('medicated')}${pending}`));
  await step('sleep', '入睡 offline', () =>
    tap('入睡', `${tonightIn('medicated')}//button[contains(normalize-space(.), '入睡')]`, `${tonightIn('sleeping')}${pending}`));
  await step('mid-wake', '中途醒来 offline', () =>
    tap('中途醒来', `${tonightIn('sleeping')}//button[normalize-space(.)='中途醒来']`, `${tonightIn('sleeping')}//*[contains(normalize-space(.), '已醒 1 次')]`));
  await step('finish', '结束睡眠 offline: the night is kept, four taps wait', () =>
    tap('结束睡眠', `${tonightIn('sleeping')}//button[normalize-space(.)='结束睡眠']`, `${tonightIn('idle')}${syncCount(4)}`));

  await step('restart', 'closed and started again without the service: the kept taps still wait', async () => {
    assert.deepEqual(await run.close(), { code: 0, signal: null });
    await run.session.delete().catch(() => {});
    run = await HostRun.start(driver, home.dirs, logs.host);
    await s().waitForElement(syncCount(4), 'the count 4 个操作待同步 in the shell', 30000);
    assert.equal((await s().find(withText('button', '使用浏览器登录'))).length, 0, 'still signed in');
    // The home stands on the nights kept from the last answer, the kept taps laid over them.
    await s().waitForElement(withText('*', offlineNote), `the note ${offlineNote}`);
    const row = await s().waitForElement(`//*[${hasClass('rows')}]/li[.//*[normalize-space(.)='待同步']]`, 'the tapped night marked 待同步 among the recent nights');
    assert.doesNotMatch(await row.text(), /—/, 'the kept night shows its 时长 and 延迟');
    await painted();
  });

  await step('synced', `the service back${loseAnswers ? ', the answers to 吃药 and 入睡 lost' : ''}: every mark goes`, async () => {
    const mark = logMark();
    relay ??= await startRelay(BEHIND_RELAY);
    if (loseAnswers) relay.loseAnswersTo(/^POST \/api\/sleep$/, /^PATCH \/api\/sleep\/\d+(\/sleep)?$/);
    await startService({ recordsPort: BEHIND_RELAY });
    // The kept taps go on the program's next try, which waits longer after each failed one.
    await s().waitForGone(pending, 'no 待同步 mark on screen', 120000);
    await s().waitForGone(withText('*', offlineNote), `the note ${offlineNote} to go`);
    if (loseAnswers) {
      assert.equal(relay.cuts.length, 2, `two answers were lost: ${relay.cuts.join(', ')}`);
      const id = relay.cuts[1].match(/\d+/)[0];
      const log = logSince(mark);
      // Both reached the service, were sent again under their keys, and the night went on.
      assert.ok(log.match(/POST \/api\/sleep 20[01]/g)?.length >= 2, `吃药 sent again after its answer was lost:\n${log}`);
      assert.ok(log.match(new RegExp(`PATCH /api/sleep/${id}\\S* 200`, 'g'))?.length >= 3, `入睡 sent again after its answer was lost:\n${log}`);
    }
  });

  await step('on-service', 'exactly one new night on the service, with the four tapped times', () => assertOneNight(known, taps));
}

test('a night tapped while the service is stopped reaches it once', () => offlineNight('desktop-offline'));

test('a night whose answers to 吃药 and 入睡 are lost on the way back reaches it once', () =>
  offlineNight('desktop-lost-answers', { loseAnswers: true }));

// Online, the answers lost on a tap's own first try: the screen goes on from the kept tap.
test('a night tapped online whose answers to 吃药 and 入睡 are lost reaches it once', async () => {
  const step = steps('desktop-lost-online', () => s().screenshot());
  const taps = {};
  let known;
  let mark;
  let cuts;
  const tap = async (name, button, shown) => {
    taps[name] = await timed(() => s().click(button, `the ${name} button`));
    await s().waitForElement(shown, `the screen after ${name}`);
    await painted();
  };

  await step('armed', 'the service behind the relay, set to lose two answers', async () => {
    known = await nightIds();
    mark = logMark();
    cuts = relay.cuts.length;
    await s().waitForElement(`${tonightIn('idle')}//button[contains(normalize-space(.), '吃药')]`, 'the 吃药 button');
    relay.loseAnswersTo(/^POST \/api\/sleep$/, /^PATCH \/api\/sleep\/\d+(\/sleep)?$/);
  });
  await step('taps', 'the four taps, each shown at once', async () => {
    await tap('吃药', `${tonightIn('idle')}//button[contains(normalize-space(.), '吃药')]`, tonightIn('medicated'));
    await tap('入睡', `${tonightIn('medicated')}//button[contains(normalize-space(.), '入睡')]`, tonightIn('sleeping'));
    await tap('中途醒来', `${tonightIn('sleeping')}//button[normalize-space(.)='中途醒来']`, `${tonightIn('sleeping')}//*[contains(normalize-space(.), '已醒 1 次')]`);
    // Sent at once it opens the night; kept, the card goes back to idle.
    await tap('结束睡眠', `${tonightIn('sleeping')}//button[normalize-space(.)='结束睡眠']`, `${tonightIn('idle')} | //*[normalize-space(.)='睡眠时长']`);
  });
  await step('synced', 'every mark goes', async () => {
    await s().waitForGone(pending, 'no 待同步 mark on screen', 60000);
    assert.equal(relay.cuts.length - cuts, 2, `two answers were lost: ${relay.cuts.slice(cuts).join(', ')}`);
    assert.ok(logSince(mark).match(/POST \/api\/sleep 20[01]/g)?.length >= 2, '吃药 sent again after its answer was lost');
  });
  // 入睡 and 结束睡眠 sent at once are stamped by the service when they arrive.
  await step('on-service', 'exactly one new night on the service, with the four tapped times', () =>
    assertOneNight(known, taps, { arrival: 10000 }));
});
