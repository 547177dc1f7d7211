// What the page-level tests of the real host share: the HTTPS test server on a port, the host
// (lunaro-automation) under WebKitWebDriver, and a runner for async scripts in its page.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, openSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../../e2e/lib/local.mjs';
import { Session, sleep, waitFor } from '../../e2e/lib/wd.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The desktop's https handler for this user: writes the URL it was given to the file it answers.
export function fakeHttpsHandler(root, dirs) {
  const opened = join(root, 'opened.txt');
  mkdirSync(join(dirs.XDG_DATA_HOME, 'applications'), { recursive: true });
  writeFileSync(join(dirs.XDG_DATA_HOME, 'applications', 'lunaro-test-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Test browser', 'NoDisplay=true',
    `Exec=sh -c 'printf %s "$1" > ${opened}.part && mv ${opened}.part ${opened}' sh %u`,
    'MimeType=x-scheme-handler/https;', ''].join('\n'));
  writeFileSync(join(dirs.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=lunaro-test-browser.desktop\n');
  return opened;
}

// http_bridge_server.py on `port`, with the local CA's certificate from `tls`.
export async function startTestServer(tls, port) {
  const proc = spawn('python3', [join(here, 'http_bridge_server.py'), join(tls, 'localhost.pem'), join(tls, 'localhost-key.pem'), port],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  let gone = false;
  proc.on('exit', () => { gone = true; });
  await waitFor(`the test server on port ${port}`, () => {
    if (gone) throw new Error(`the test server could not listen on port ${port} (is something else serving it?)`);
    return out.includes(`${port}\n`);
  });
  return { stop: () => proc.kill() };
}

// Starts the host with WebKitWebDriver attached; `dirs` is the user's folders (freshHome),
// `log` where both write. Every driver started is pushed to `drivers` for the caller to stop.
export async function startHost({ bin, dirs, log, drivers }) {
  const driverPort = await freePort();
  const driverProc = spawn('/usr/bin/WebKitWebDriver', [`--port=${driverPort}`],
    { env: { ...process.env, ...dirs }, stdio: ['ignore', openSync(log, 'a'), openSync(log, 'a')] });
  drivers.push({ stop: () => driverProc.kill('SIGTERM') });
  const base = `http://127.0.0.1:${driverPort}`;
  await waitFor('WebKitWebDriver', async () => (await fetch(`${base}/status`)).ok);

  const inspectorPort = await freePort();
  const proc = spawn(bin, [], {
    env: { ...process.env, ...dirs, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` },
    stdio: ['ignore', openSync(log, 'a'), openSync(log, 'a')],
  });
  let exit = null;
  const exited = new Promise((done) => proc.on('exit', (code, signal) => done(exit = { code, signal })));
  const host = {
    session: await waitFor('a WebDriver session on the host', async () => {
      if (exit) throw new Error(`the host exited at start-up: ${JSON.stringify(exit)}`);
      return Session.create(base, { 'webkitgtk:browserOptions': { targetAddress: `127.0.0.1:${inspectorPort}` } });
    }, { timeout: 60000, interval: 500 }),
    // Closes the window as its close button does; answers the exit status.
    async close() {
      execFileSync('python3', [join(here, '../../e2e/lib/wm_close.py'), String(proc.pid)], { stdio: 'pipe' });
      return Promise.race([exited, sleep(20000).then(() => 'still running 20 s after its window closed')]);
    },
    kill: () => exit || proc.kill('SIGKILL'),
  };
  await host.session.setTimeouts({ script: 60000, implicit: 0 });
  await waitFor('the bridge in the page', async () =>
    (await host.session.execute('return document.readyState === "complete" && !!window.__LUNARO__')) === true);
  return host;
}

// Runs `body` as an async function in the page, with `invoke`, `API` (the API origin),
// `settle` (a promise as {value} or {type, error}), `request` (a whole request through the
// bridge, its body read to the end) and `header` (a header of /echo's answer) in scope;
// a throw comes back as { thrown }.
export const pageRunner = (api) => (session, body) => session.executeAsync(`
  const done = arguments[arguments.length - 1];
  const invoke = window.__LUNARO__.invoke;
  const API = ${JSON.stringify(api)};
  const settle = (p) => p.then((v) => ({ value: v }), (e) => ({ type: typeof e, error: e }));
  async function request(path, init = {}) {
    const rid = await invoke('plugin:http|fetch', { clientConfig: {
      method: init.method || 'GET', url: (init.origin || API) + path, headers: init.headers || [], data: init.data ?? null,
      maxRedirections: init.maxRedirections } });
    const head = await invoke('plugin:http|fetch_send', { rid });
    const chunks = [];
    for (;;) {
      const bytes = await invoke('plugin:http|fetch_read_body', { rid: head.rid });
      if (bytes[bytes.length - 1] === 1) break;
      chunks.push(bytes.slice(0, bytes.length - 1));
    }
    const all = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
    let at = 0;
    for (const c of chunks) { all.set(c, at); at += c.length; }
    return { rid, head, chunks: chunks.length, bytes: all, text: new TextDecoder().decode(all) };
  }
  const header = (echo, name) => (echo.headers.find(([k]) => k.toLowerCase() === name) || [])[1];
  (async () => { ${body} })().then(done, (e) => done({ thrown: typeof e === 'string' ? e : String(e && e.stack || e) }));
`);
