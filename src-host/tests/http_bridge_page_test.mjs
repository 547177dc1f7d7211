// The http bridge as the page meets it: the real host (lunaro-automation) under Xvfb, driven
// by WebKitWebDriver, calling window.__LUNARO__.invoke against a local HTTPS server on the
// build's API origin. Checks a whole request, the header rules, a chunked body, cancellation,
// the scope and the gate, redirects against the scope, a sender key per document, the data
// folder's mode, and that a server's cookie survives a restart of the host.
//
// usage: node http_bridge_page_test.mjs LUNARO_AUTOMATION_BIN API_ORIGIN TLS_DIR IDENTIFIER
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freshHome } from '../../e2e/lib/local.mjs';
import { waitFor } from '../../e2e/lib/wd.mjs';
import { fakeHttpsHandler, pageRunner, startHost as startBridgeHost, startTestServer } from './host_page.mjs';

const [hostBin, api, tls, identifier] = process.argv.slice(2);
const port = new URL(api).port;
if (new URL(api).hostname !== 'localhost' || !port) {
  console.log(`skipped: the API origin ${api} is not a local port this test can serve`);
  process.exit(77);
}

const root = mkdtempSync(join(tmpdir(), 'lunaro-http-page-'));
// A fresh user: its data folder holds the host's cookie jar between the two starts.
const dirs = freshHome(root);
// A data folder left wide open by an older version: the host must close it.
const dataDir = join(dirs.XDG_DATA_HOME, identifier);
mkdirSync(dataDir, { mode: 0o755 });
chmodSync(dataDir, 0o755);
const opened = fakeHttpsHandler(root, dirs);
const log = join(root, 'host.log');
const step = (what) => console.log(`- ${what}`);

const run = pageRunner(api);
const startHost = () => startBridgeHost({ bin: hostBin, dirs, log, drivers });

let server;
const drivers = [];
let host;
try {
  server = await startTestServer(tls, port);

  host = await startHost();

  step('a whole request through the bridge, with the header rules');
  const first = await run(host.session, `
    const r = await request('/echo', { method: 'POST', data: btoa('hi'),
      headers: [['X-Custom', 'one'], ['Cookie', 'stolen=1'], ['Origin', 'https://evil.example'],
                ['Sec-Fetch-Site', 'cross-site'], ['Proxy-Authorization', 'x'], ['Referer', 'https://evil.example/']] });
    const echo = JSON.parse(r.text);
    return { status: r.head.status, statusText: r.head.statusText, url: r.head.url, method: echo.method, body: echo.body,
             custom: header(echo, 'x-custom'), origin: header(echo, 'origin'), agent: header(echo, 'user-agent'),
             dropped: ['cookie', 'sec-fetch-site', 'proxy-authorization', 'referer'].filter((h) => header(echo, h)) };
  `);
  assert.deepEqual(first, { status: 200, statusText: 'OK', url: `${api}/echo`, method: 'POST', body: 'hi', custom: 'one',
    origin: 'lunaro://localhost', agent: 'lunaro/0.2.7', dropped: [] });

  step('a text body goes as its UTF-8 bytes, a long one beside the message, and its markers and sender are checked');
  const texts = await run(host.session, `
    const long = '夜'.repeat(40000) + 'x'.repeat(40000);
    const out = {};
    for (const [name, text] of Object.entries({ short: '半夜 ok', long })) {
      const echo = JSON.parse((await request('/echo', { method: 'POST', data: { text } })).text);
      // The server reads the body as Latin-1: one character per byte.
      const sent = new TextEncoder().encode(text);
      const got = Uint8Array.from(echo.body, (c) => c.charCodeAt(0));
      out[name] = got.length === sent.length && got.every((b, i) => b === sent[i]);
    }
    const original = JSON.stringify;
    let key;
    JSON.stringify = (value, ...rest) => { key = value && value.key; return original(value, ...rest); };
    try { await invoke('plugin:health-connect|availability', {}); } finally { JSON.stringify = original; }
    const raw = (parts) => window.webkit.messageHandlers.lunaro.postMessage(parts);
    const message = (data, k = key) => JSON.stringify({ key: k, cmd: 'plugin:http|fetch', args: { clientConfig: { url: API + '/echo', data } }, options: {} });
    out.unnamed = await raw([message(null), 'left over']);
    out.missing = await raw([message({ $text: 1 }), 'only one']);
    out.notText = await raw([message({ $text: 0 }), 42]);
    out.notBytes = await raw([message({ $bytes: 0 }), '夜']);
    // 8000 references to one long string, with another key: turned away before any is copied.
    out.stranger = await raw([message(null, 'x'), ...new Array(8000).fill(long)]);
    out.tooMany = await raw([message(null), ...new Array(2000).fill(long)]);
    out.badData = await settle(invoke('plugin:http|fetch', { clientConfig: { url: API + '/echo', data: { text: 1 } } }));
    return out;
  `);
  assert.deepEqual(texts, { short: true, long: true,
    unnamed: { t: 'err', v: 'invalid invoke message: an item posted beside it is not named' },
    missing: { t: 'err', v: "invalid invoke message: '$text' names no string posted beside it" },
    notText: { t: 'err', v: 'invalid invoke message: expected a JSON text' },
    notBytes: { t: 'err', v: "invalid invoke message: '$bytes' names no byte list posted beside it" },
    stranger: { t: 'err', v: "invoke refused: it did not come from the page's bridge" },
    tooMany: { t: 'err', v: 'invalid invoke message: larger than 64 MiB' },
    badData: { type: 'string', error: 'invalid args `clientConfig.data` for command `fetch`: expected a list of byte values, base64 text or {text}' } });

  step('a large body arrives in chunks, intact');
  const big = await run(host.session, `
    const r = await request('/bytes?n=300000');
    return { chunks: r.chunks, length: r.bytes.length, intact: r.bytes.every((b, i) => b === i % 251) };
  `);
  assert.ok(big.chunks > 1, `chunks: ${big.chunks}`);
  assert.deepEqual({ length: big.length, intact: big.intact }, { length: 300000, intact: true });

  step('cancelling a pending request rejects it with a plain text');
  const cancelled = await run(host.session, `
    const rid = await invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: API + '/slow', headers: [], data: null } });
    const sent = settle(invoke('plugin:http|fetch_send', { rid }));
    await new Promise((r) => setTimeout(r, 200));
    await invoke('plugin:http|fetch_cancel', { rid });
    return await sent;
  `);
  assert.deepEqual(cancelled, { type: 'string', error: 'Request cancelled' });

  step('the scope and the gate refuse, with their own texts');
  const refused = await run(host.session, `
    const plain = API.replace('https:', 'http:') + '/echo';
    const out = {};
    for (const url of [plain, 'https://evil.example/', API + '@evil.example/']) {
      out[url] = await settle(invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url, headers: [], data: null } }));
    }
    out.title = await settle(invoke('plugin:window|set_title', { title: 'x' }));
    out.tray = await settle(invoke('plugin:tray|new', {}));
    out.health = await settle(invoke('plugin:health-connect|availability', {}));
    out.windowTitle = await settle(invoke('plugin:window|title', {}));
    out.innerSize = await settle(invoke('plugin:window|inner_size', {}));
    out.scale = await settle(invoke('plugin:window|scale_factor', {}));
    return out;
  `);
  const plain = `${api.replace('https:', 'http:')}/echo`;
  for (const url of [plain, 'https://evil.example/', `${api}@evil.example/`]) {
    assert.deepEqual(refused[url], { type: 'string', error: `url not allowed on the configured scope: ${url}` });
  }
  assert.deepEqual(refused.title, { type: 'string', error: 'Command plugin:window|set_title not allowed by ACL' });
  assert.deepEqual(refused.tray, { type: 'string', error: 'plugin tray not found' });
  assert.deepEqual(refused.health, { value: { status: 'not_android' } });
  // The core window group answers read-only questions from the real window (1120 by 780).
  const scale = refused.scale.value;
  assert.deepEqual([refused.windowTitle, refused.innerSize], [{ value: 'Lunaro' }, { value: { width: 1120 * scale, height: 780 * scale } }]);

  step('redirects are followed only inside the scope, never from https to http');
  const foreign = `https://127.0.0.1:${port}/echo`;
  const plainHttp = `http://localhost:${port}/echo`;
  const to = (target, code = 302) => `/redirect?code=${code}&to=${encodeURIComponent(target)}`;
  const redirects = [
    // [what, path, init, expected]
    ['inside the scope', to('/echo'), {}, { status: 200, url: `${api}/echo`, method: 'GET' }],
    ['a chain inside the scope', to(to(`${api}${to('/echo', 301)}`, 308)), {}, { status: 200, url: `${api}/echo`, method: 'GET' }],
    ['307 keeps the method and body', to('/echo', 307), { method: 'POST', data: btoa('kept') },
      { status: 200, url: `${api}/echo`, method: 'POST', body: 'kept' }],
    ['303 turns a POST into a GET', to('/echo', 303), { method: 'POST', data: btoa('gone') },
      { status: 200, url: `${api}/echo`, method: 'GET', body: '' }],
    ['to another origin', to(foreign), {}, { error: `url not allowed on the configured scope: ${foreign}` }],
    ['from https to http', to(plainHttp), {}, { error: `url not allowed on the configured scope: ${plainHttp}` }],
    ['a chain that leaves the scope', to(to(foreign)), {}, { error: `url not allowed on the configured scope: ${foreign}` }],
    ['answered itself with maxRedirections 0', to(foreign), { maxRedirections: 0 }, { status: 302, url: `${api}${to(foreign)}`, location: foreign }],
  ];
  const followed = await run(host.session, `
    const out = [];
    for (const [what, path, init] of ${JSON.stringify(redirects)}) {
      try {
        const r = await request(path, init);
        const answer = { status: r.head.status, url: r.head.url };
        if (r.head.status === 200) {
          const echo = JSON.parse(r.text);
          answer.method = echo.method;
          if (init.data) answer.body = echo.body;
        } else {
          answer.location = (r.head.headers.find(([k]) => k.toLowerCase() === 'location') || [])[1];
        }
        out.push(answer);
      } catch (e) {
        out.push({ error: e });
      }
    }
    return out;
  `);
  assert.deepEqual(followed, redirects.map((r) => r[3]));

  step('a new key for every document, and no bridge in a document that is not ours');
  const keyScript = `
    const original = JSON.stringify;
    let key;
    JSON.stringify = (value, ...rest) => { key = value && value.key; return original(value, ...rest); };
    try { await invoke('plugin:health-connect|availability', {}); } finally { JSON.stringify = original; }
    return key;
  `;
  const postWith = (key) => `
    const text = JSON.stringify({ key: ${JSON.stringify(key)}, cmd: 'plugin:health-connect|availability', args: {}, options: {} });
    return window.webkit.messageHandlers.lunaro.postMessage(text);
  `;
  const firstKey = await run(host.session, keyScript);
  // Requests made and never sent hold connections only up to a cap: the page's own still go.
  const unsent = await run(host.session, `
    const rids = [];
    for (let i = 0; i < 10; i++) {
      rids.push(await invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: API + '/slow', headers: [], data: null } }));
    }
    return { rids, status: (await request('/echo')).head.status };
  `);
  assert.equal(unsent.status, 200);
  await host.session.execute('window.beforeReload = true; setTimeout(() => location.reload(), 0)');
  await waitFor('the reloaded page', async () => (await host.session.execute('return !window.beforeReload')) === true);
  await waitFor('the bridge after the reload', async () => (await host.session.execute('return !!window.__LUNARO__')) === true);
  const secondKey = await run(host.session, keyScript);
  // What the previous document started went with it.
  assert.deepEqual(await run(host.session, `
    return await Promise.all(${JSON.stringify(unsent.rids)}.map((rid) => settle(invoke('plugin:http|fetch_send', { rid }))));
  `), unsent.rids.map(() => ({ type: 'string', error: 'Request cancelled' })));
  assert.match(firstKey, /^[0-9a-f]{32}$/);
  assert.match(secondKey, /^[0-9a-f]{32}$/);
  assert.notEqual(firstKey, secondKey);
  // The raw handler answers the envelope the bridge script would unwrap.
  const notFromBridge = { t: 'err', v: "invoke refused: it did not come from the page's bridge" };
  assert.deepEqual(await run(host.session, postWith(firstKey)), notFromBridge);
  assert.deepEqual(await run(host.session, postWith(secondKey)), { t: 'ok', v: { status: 'not_android' } });

  const remote = createHttpServer((req, res) => res.end('<!doctype html><title>remote</title>')).listen(0, '127.0.0.1');
  await new Promise((r) => remote.once('listening', r));
  const remoteUrl = `http://127.0.0.1:${remote.address().port}/`;
  try {
    await host.session.cmd('POST', '/url', { url: remoteUrl });
    const inRemote = await host.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      (async () => ({ title: document.title, bridge: typeof window.__LUNARO__,
                      post: await (async () => { ${postWith(secondKey)} })() }))().then(done, (e) => done({ thrown: String(e) }));
    `);
    assert.deepEqual(inRemote, { title: 'remote', bridge: 'undefined', post: notFromBridge });
  } finally {
    remote.close();
  }
  await host.session.cmd('POST', '/url', { url: 'lunaro://localhost/' });
  await waitFor('the bridge back in our page', async () => (await host.session.execute(
    'return location.protocol === "lunaro:" && document.readyState === "complete" && !!window.__LUNARO__')) === true);
  const thirdKey = await run(host.session, keyScript);
  assert.ok(![firstKey, secondKey].includes(thirdKey));

  step('a link that opens a new window goes to the desktop browser instead');
  const link = 'https://localhost:9443/application/o/device/?code=LINK-TEST';
  await run(host.session, `
    const a = document.createElement('a');
    a.href = ${JSON.stringify(link)};
    a.target = '_blank';
    a.textContent = 'open';
    document.body.appendChild(a);
    a.click();
    a.remove();
  `);
  await waitFor('the desktop browser to get the link', () => existsSync(opened));
  assert.equal(readFileSync(opened, 'utf8'), link);

  step('a cookie the server sets goes back with the next request');
  const cookie = await run(host.session, `
    await request('/set-cookie');
    return header(JSON.parse((await request('/echo')).text), 'cookie');
  `);
  assert.equal(cookie, 'lunaro_test=kept');

  step('and is still there after a restart of the host');
  await run(host.session, `localStorage.setItem('lunaro-test', 'kept');`);
  assert.deepEqual(await host.close(), { code: 0, signal: null });
  host = await startHost();
  const kept = await run(host.session, `return header(JSON.parse((await request('/echo')).text), 'cookie');`);
  assert.equal(kept, 'lunaro_test=kept');
  assert.deepEqual(await host.close(), { code: 0, signal: null });
  host = null;

  step('the data folder is owner-only, and so is everything the host and its web view stored in it');
  assert.equal(statSync(dataDir).mode & 0o777, 0o700);
  const open = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (statSync(path).mode & 0o077) open.push(path);
      if (entry.isDirectory()) walk(path);
    }
  };
  walk(dataDir);
  assert.ok(readdirSync(dataDir).includes('cookies.sqlite'));
  assert.deepEqual(open, []);
  console.log('ok');
} finally {
  host?.kill();
  for (const d of drivers) d.stop();
  server?.stop();
  rmSync(root, { recursive: true, force: true });
}
