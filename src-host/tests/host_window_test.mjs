// The real host in a real WebKitGTK window (run under Xvfb and a session bus by ctest):
// the page comes from lunaro://localhost, the bridge object answers, the scheme's responses
// carry the right headers, web storage survives a restart, and closing the window ends the
// process with status 0 and nothing on standard error.
//
// usage: node host_window_test.mjs LUNARO_AUTOMATION_BIN LUNARO_BIN SCREENSHOT_DIR FAKE_PORTAL_BIN
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, openSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, freshHome } from '../../e2e/lib/local.mjs';
import { Session, waitFor } from '../../e2e/lib/wd.mjs';

const [automationBin, plainBin, screenshotDir, portalBin] = process.argv.slice(2);
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const wmClose = join(repo, 'e2e/lib/wm_close.py');

const root = mkdtempSync(join(tmpdir(), 'lunaro-host-'));
const home = freshHome(root);

// Starts one process of the host with its standard error in a file of its own.
function startHost(bin, name, extraEnv = {}) {
  const stderrFile = join(root, `${name}.stderr`);
  const proc = spawn(bin, [], {
    env: { ...process.env, ...home, ...extraEnv },
    stdio: ['ignore', 'ignore', openSync(stderrFile, 'w')],
  });
  const exited = new Promise((done) => proc.on('exit', (code, signal) => done({ code, signal })));
  return { proc, exited, stderr: () => readFileSync(stderrFile, 'utf8') };
}

// Closes the window the way its close button does. Without a window manager the message can
// reach the window before it is mapped, when it may go unheard, so it is repeated until the
// process ends.
async function closeWindow(host) {
  let exit = null;
  host.exited.then((e) => { exit = e; });
  await waitFor('the host to exit after its window was closed', async () => {
    if (exit) return true;
    try {
      execFileSync('python3', [wmClose, String(host.proc.pid)], { stdio: 'pipe' });
    } catch {
      // no window yet
    }
    await Promise.race([host.exited, new Promise((r) => setTimeout(r, 1000))]);
    return exit !== null;
  }, { timeout: 60000, interval: 100 });
  return exit;
}

async function expectCleanExit(host, what) {
  const exit = await closeWindow(host);
  assert.deepEqual(exit, { code: 0, signal: null }, `${what}: exit status`);
  assert.equal(host.stderr(), '', `${what}: standard error`);
}

const drivers = [];
const portals = [];
const step = (what) => console.log(`- ${what}`);

// The desktop portal's stand-in: answers color-scheme `value`; set() announces a change.
async function startPortal(value, ...flags) {
  const proc = spawn(portalBin, [String(value), ...flags], { stdio: ['pipe', 'pipe', 'inherit'] });
  portals.push(proc);
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  await waitFor('the portal stand-in', () => out.includes('ready\n'));
  return {
    async set(v) {
      proc.stdin.write(`${v}\n`);
      await waitFor('the portal to announce the change', () => out.includes(`changed ${v}\n`));
    },
    stop() {
      proc.kill('SIGTERM');
    },
  };
}

const prefersDark = (session, dark) => waitFor(`the page to prefer a ${dark ? 'dark' : 'light'} scheme`, async () =>
  (await session.execute('return matchMedia("(prefers-color-scheme: dark)").matches')) === dark);

// The automation build, and a WebKitWebDriver attached to it through its inspector port.
async function startDriven(name) {
  const inspectorPort = await freePort();
  const driverPort = await freePort();
  step(`${name}: start the host and a driver`);
  const host = startHost(automationBin, name, { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` });
  // --target makes the driver use our process; without it, it would start a browser of its own.
  host.driver = spawn('/usr/bin/WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], {
    env: { ...process.env, ...home },
    stdio: ['ignore', openSync(join(root, `${name}.driver.log`), 'w'), openSync(join(root, `${name}.driver.log`), 'a')],
  });
  drivers.push(host.driver);
  const base = `http://127.0.0.1:${driverPort}`;
  await waitFor('WebKitWebDriver', async () => (await fetch(`${base}/status`)).ok);
  host.session = await waitFor('a WebDriver session on the host', async () => {
    const exit = await Promise.race([host.exited, Promise.resolve(null)]);
    if (exit) throw new Error(`the host exited at start-up: ${JSON.stringify(exit)}: ${host.stderr()}`);
    return Session.create(base, {});
  }, { timeout: 60000, interval: 500 });
  step(`${name}: session attached`);
  await host.session.setTimeouts({ script: 30000, implicit: 0 });
  await waitFor('the entry document to load', async () =>
    (await host.session.execute('return document.readyState')) === 'complete');
  step(`${name}: entry document loaded`);
  return host;
}

const run = (session, body) => session.executeAsync(`
  const done = arguments[arguments.length - 1];
  (async () => { ${body} })().then(done, (e) => done({ thrown: typeof e === 'string' ? e : String(e && e.message) }));
`);

async function main() {
  try {
    // First start: where the page comes from, the bridge, the scheme's answers.
    const portal = await startPortal(1);
    const first = await startDriven('first');
    // The window follows the desktop's preference, now and when it changes.
    step('colour scheme from the portal');
    await prefersDark(first.session, true);
    for (const [value, dark] of [[0, false], [1, true], [2, false]]) {
      await portal.set(value);
      await prefersDark(first.session, dark);
    }
    portal.stop();
    step('the page, the bridge and the scheme');
    const page = await run(first.session, `
      const bridge = window.__LUNARO__;
      try { window.__LUNARO__ = null; } catch {}
      const reject = (p) => p.then((v) => ({ resolved: v }), (e) => ({ type: typeof e, text: e }));
      const head = async (path) => {
        const r = await fetch(path);
        return { status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'),
                 start: (await r.text()).slice(0, 15) };
      };
      return {
        href: location.href,
        origin: location.origin,
        size: [innerWidth, innerHeight],
        sameBridge: window.__LUNARO__ === bridge,
        frozen: Object.isFrozen(bridge),
        ungranted: await reject(bridge.invoke('plugin:nope|nothing')),
        malformed: await reject(bridge.invoke('nothing')),
        badArgs: await reject(bridge.invoke('plugin:nope|nothing', [1, 2])),
        entry: await head('/'),
        route: await head('/sleep/12/'),
        icon: await head('/favicon%2Eico?v=1'),
        notText: await window.webkit.messageHandlers.lunaro.postMessage({ cmd: 'plugin:nope|nothing' }),
        noKey: await window.webkit.messageHandlers.lunaro.postMessage(
          JSON.stringify({ cmd: 'plugin:nope|nothing', args: {}, options: {} })),
      };
    `);
    assert.equal(page.href, "lunaro://localhost/", JSON.stringify(page));
    assert.equal(page.origin, 'lunaro://localhost');
    assert.deepEqual(page.size, [1120, 780]);
    assert.ok(page.sameBridge && page.frozen, 'the bridge object is frozen and cannot be replaced');
    assert.deepEqual(page.ungranted, { type: 'string', text: 'Command plugin:nope|nothing not allowed by ACL' });
    assert.deepEqual(page.malformed, { type: 'string', text: 'invalid command name: nothing' });
    assert.deepEqual(page.badArgs, { type: 'string', text: "invalid invoke message: 'args' must be an object" });
    assert.deepEqual(page.notText, { t: 'err', v: 'invalid invoke message: expected a JSON text' });
    assert.deepEqual(page.noKey, { t: 'err', v: "invoke refused: it did not come from the page's bridge" });
    for (const [name, r] of Object.entries({ entry: page.entry, route: page.route })) {
      assert.deepEqual(r, { status: 200, type: 'text/html', csp: null, start: '<!doctype html>' }, name);
    }
    assert.equal(page.icon.status, 200);
    assert.equal(page.icon.type, 'image/vnd.microsoft.icon');
    assert.equal(page.icon.csp, null);

    const token = `kept-${process.pid}`;
    await first.session.execute('localStorage.setItem("lunaro-host-test", arguments[0])', [token]);
    mkdirSync(screenshotDir, { recursive: true });
    writeFileSync(join(screenshotDir, 'host-window.png'), await first.session.screenshot());
    // The keyboard does not zoom the page.
    step('zoom keys');
    const ctrl = '\uE009';
    const chord = (key) => [{ type: 'keyDown', value: ctrl }, { type: 'keyDown', value: key },
      { type: 'keyUp', value: key }, { type: 'keyUp', value: ctrl }];
    await first.session.execute('window.keysSeen = 0; addEventListener("keydown", () => { window.keysSeen++; })');
    await first.session.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard',
      actions: ['+', '=', '+', '-', '-', '-'].flatMap(chord) }] });
    await first.session.cmd('DELETE', '/actions');
    assert.ok(await first.session.execute('return keysSeen') >= 12, 'the key presses reached the page');
    assert.deepEqual(await first.session.execute('return [innerWidth, innerHeight, devicePixelRatio]'), [1120, 780, 1]);

    // Resizable down to the smallest size, and no further.
    step('resize the window');
    const innerSize = () => first.session.execute('return [innerWidth, innerHeight]');
    for (const [asked, got] of [[[800, 700], [800, 700]], [[200, 200], [360, 600]]]) {
      await first.session.setWindowSize(...asked);
      await waitFor(`an inner size of ${got}`, async () => JSON.stringify(await innerSize()) === JSON.stringify(got));
    }
    step('close the first run');
    await expectCleanExit(first, 'first run');

    // Second start, same user folders: web storage is still there. The portal is an older
    // one without ReadOne.
    const oldPortal = await startPortal(1, '--without-read-one');
    const second = await startDriven('second');
    await prefersDark(second.session, true);
    oldPortal.stop();
    assert.equal(await second.session.execute('return localStorage.getItem("lunaro-host-test")'), token);
    await expectCleanExit(second, 'second run');

    // The release executable: started and closed at once, it ends quietly with status 0.
    await expectCleanExit(startHost(plainBin, 'plain'), 'lunaro');

    // Start-up failures: one line on standard error, status 101, no window.
    const failures = [
      { name: 'no-display', env: { DISPLAY: '', WAYLAND_DISPLAY: '' }, stderr: /^failed to run app: cannot open the display\n$/ },
      { name: 'no-data-folder', env: { XDG_DATA_HOME: '/dev/null/data' }, stderr: /^(failed to run app|Failed to setup app): .*\/dev\/null\/data.*\n$/ },
    ];
    for (const f of failures) {
      const host = startHost(plainBin, f.name, f.env);
      assert.deepEqual(await host.exited, { code: 101, signal: null }, f.name);
      assert.match(host.stderr(), f.stderr, f.name);
    }

    // Only the test build can be driven: the release executable never links automation in.
    const imports = (bin) => execFileSync('nm', ['-D', '--undefined-only', bin], { encoding: 'utf8' });
    assert.match(imports(automationBin), /webkit_web_context_set_automation_allowed/);
    assert.doesNotMatch(imports(plainBin), /webkit_web_context_set_automation_allowed/);
  } finally {
    for (const p of [...drivers, ...portals]) p.kill('SIGTERM');
  }
}

main().then(
  () => {
    rmSync(root, { recursive: true, force: true });
    console.log('host window: ok');
  },
  (e) => {
    console.error(e);
    console.error(`left for inspection: ${root}`);
    process.exit(1);
  },
);
