// The bridge's contract as any page may call it, row by row: every `http` command with every
// argument form of its contract (the interface's own faster forms are tested beside,
// in http_bridge_page_test.mjs), the opener, and each refusal text of the contract. The real host
// (lunaro-automation) under Xvfb, HTTPS test servers on the API and identity provider origins.
//
// usage: node bridge_contract_test.mjs LUNARO_AUTOMATION_BIN API_ORIGIN ISSUER_ORIGIN TLS_DIR
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freshHome } from '../../e2e/lib/local.mjs';
import { waitFor } from '../../e2e/lib/wd.mjs';
import { fakeHttpsHandler, pageRunner, startHost, startTestServer } from './host_page.mjs';

const [hostBin, api, issuer, tls] = process.argv.slice(2);
for (const origin of [api, issuer]) {
  if (new URL(origin).hostname !== 'localhost' || !new URL(origin).port) {
    console.log(`skipped: ${origin} is not a local port this test can serve`);
    process.exit(77);
  }
}

const root = mkdtempSync(join(tmpdir(), 'lunaro-contract-'));
const dirs = freshHome(root);
const opened = fakeHttpsHandler(root, dirs);
const log = join(root, 'host.log');
const run = pageRunner(api);

// The bytes a body of `n` is made of, here and in the page.
const pattern = (i) => (i * 7 + Math.floor(i / 251)) % 256;
const PATTERN = pattern.toString();
const digest = (n) => {
  const bytes = new Uint8Array(n);
  for (let i = 0; i < n; i++) bytes[i] = pattern(i);
  return { length: n, sha256: createHash('sha256').update(bytes).digest('hex') };
};
const plain = (origin) => origin.replace('https:', 'http:');
const scopeRefusal = (url) => ({ type: 'string', error: `url not allowed on the configured scope: ${url}` });
const aclRefusal = (cmd) => ({ type: 'string', error: `Command ${cmd} not allowed by ACL` });
const openerRefusal = (url) => ({ type: 'string', error: `Not allowed to open url ${url}` });
const cancelled = { type: 'string', error: 'Request cancelled' };

// [what, page code (an async function body), expected answer]
// 16 MiB spelt out in JSON would be past the 64 MiB a message may hold.
const sizes = [0, 1, 1000, 65535, 65536, 256 * 1024, 1024 * 1024, 16 * 1024 * 1024];
const bodyTable = sizes.map((n) => [
  `fetch: data as a list of ${n} byte values reaches the server intact`,
  `const pattern = ${PATTERN};
   const data = Array.from({ length: ${n} }, (_, i) => pattern(i));
   return JSON.parse((await request('/digest', { method: 'POST', data })).text);`,
  { method: 'POST', ...digest(n) },
]);
const methodTable = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'].map((method) => [
  `fetch: method ${method}, data null`,
  `return JSON.parse((await request('/digest', { method: '${method}', data: null })).text);`,
  { method, ...digest(0) },
]);
const dropped = ['accept-charset', 'Accept-Encoding', 'access-control-request-headers', 'Access-Control-Request-Method',
  'connection', 'Content-Length', 'cookie', 'Date', 'dnt', 'Expect', 'host', 'ORIGIN', 'referer', 'Set-Cookie', 'te',
  'Trailer', 'transfer-encoding', 'Upgrade', 'via', 'Proxy-Authorization', 'proxy-anything', 'Sec-Fetch-Site', 'SEC-anything'];

const table = [
  ...bodyTable,
  ...methodTable,
  ['fetch: data absent is no body',
    `const rid = await invoke('plugin:http|fetch', { clientConfig: { method: 'POST', url: API + '/digest', headers: [] } });
     const head = await invoke('plugin:http|fetch_send', { rid });
     const bytes = await invoke('plugin:http|fetch_read_body', { rid: head.rid });
     return JSON.parse(new TextDecoder().decode(bytes.slice(0, -1)));`,
    { method: 'POST', ...digest(0) }],
  ['fetch: an absolute url with a query on the API origin',
    `return JSON.parse((await request('/echo?a=1&b=%E5%A4%9C')).text).path;`, '/echo?a=1&b=%E5%A4%9C'],
  ['fetch: the identity provider origin passes the scope too',
    `return JSON.parse((await request('/digest', { origin: ${JSON.stringify(issuer)}, method: 'POST', data: [1, 2] })).text).length;`, 2],
  ['fetch answers a request id; fetch_send answers status, statusText, url, headers (pairs) and the body id',
    `const rid = await invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: API + '/status?code=404', headers: [], data: null } }, {});
     const head = await invoke('plugin:http|fetch_send', { rid });
     return { rid: Number.isInteger(rid), keys: Object.keys(head).sort(), status: head.status, statusText: head.statusText,
              url: head.url, pairs: head.headers.every((h) => Array.isArray(h) && h.length === 2 && h.every((x) => typeof x === 'string')),
              length: head.headers.find(([k]) => k.toLowerCase() === 'content-length')[1], body: Number.isInteger(head.rid) };`,
    { rid: true, keys: ['headers', 'rid', 'status', 'statusText', 'url'], status: 404, statusText: 'Not Found',
      url: `${api}/status?code=404`, pairs: true, length: '13', body: true }],
  ['fetch_read_body answers bytes ending in a flag: 0 before each chunk, 1 at the end',
    `const r = await request('/bytes?n=300000');
     const pattern = (i) => i % 251;
     return { chunks: r.chunks > 1, length: r.bytes.length, intact: r.bytes.every((b, i) => b === pattern(i)) };`,
    { chunks: true, length: 300000, intact: true }],
  ['fetch_cancel rejects a pending fetch_send, and answers nothing itself',
    `const rid = await invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: API + '/slow', headers: [], data: null } });
     const sent = settle(invoke('plugin:http|fetch_send', { rid }));
     await new Promise((r) => setTimeout(r, 200));
     return { cancel: await settle(invoke('plugin:http|fetch_cancel', { rid })), sent: await sent };`,
    { cancel: { value: null }, sent: cancelled }],
  ['fetch_cancel_body rejects a pending fetch_read_body and every later one',
    `const rid = await invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: API + '/stall', headers: [], data: null } });
     const head = await invoke('plugin:http|fetch_send', { rid });
     const pending = settle(invoke('plugin:http|fetch_read_body', { rid: head.rid }));
     await new Promise((r) => setTimeout(r, 300));
     const cancel = await settle(invoke('plugin:http|fetch_cancel_body', { rid: head.rid }));
     return { cancel, pending: await pending, later: await settle(invoke('plugin:http|fetch_read_body', { rid: head.rid })),
              again: await settle(invoke('plugin:http|fetch_read_body', { rid: head.rid })) };`,
    { cancel: { value: null }, pending: cancelled, later: cancelled, again: cancelled }],
  ['the listed request headers are dropped silently, case ignored',
    `const names = ${JSON.stringify(dropped)};
     const echo = JSON.parse((await request('/echo', { method: 'POST', data: [104, 105],
       headers: [...names.map((n, i) => [n, 'page-' + i]), ['X-Kept', 'yes']] })).text);
     return { reached: echo.headers.filter(([, v]) => v.startsWith('page-')), kept: header(echo, 'x-kept'), body: echo.body };`,
    { reached: [], kept: 'yes', body: 'hi' }],
  ['a request without User-Agent gets the bridge\'s own; one with it keeps it',
    `const none = JSON.parse((await request('/echo')).text);
     const own = JSON.parse((await request('/echo', { headers: [['user-agent', 'page/1']] })).text);
     return [header(none, 'user-agent'), header(own, 'user-agent')];`,
    ['lunaro/0.2.7', 'page/1']],
  ['Origin is the page\'s origin',
    `return header(JSON.parse((await request('/echo', { headers: [['Origin', 'https://evil.example']] })).text), 'origin');`,
    'lunaro://localhost'],
  ['a Range request asks for an uncompressed body',
    `return header(JSON.parse((await request('/echo', { headers: [['Range', 'bytes=0-9']] })).text), 'accept-encoding');`,
    'identity'],
  ...[plain(api) + '/echo', plain(issuer) + '/x', 'https://evil.example/', api.replace('localhost', '127.0.0.1') + '/echo',
    `${api}@evil.example/`].map((url) => [
    `fetch outside the scope: ${url}`,
    `return await settle(invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: ${JSON.stringify(url)}, headers: [], data: null } }));`,
    scopeRefusal(url)]),
  ...['plugin:window|set_title', 'plugin:window|close', 'plugin:opener|open_path', 'plugin:http|fetch_everything'].map((cmd) => [
    `a command not granted: ${cmd}`,
    `return await settle(invoke(${JSON.stringify(cmd)}, { title: 'x', path: '/', rid: 1 }));`,
    aclRefusal(cmd)]),
  ...['file:///etc/passwd', 'javascript:alert(1)', 'data:text/html,hi', 'ftp://example.com/x', 'lunaro://localhost/'].map((url) => [
    `open_url outside mailto:, tel:, http: and https:: ${url}`,
    `return await settle(invoke('plugin:opener|open_url', { url: ${JSON.stringify(url)} }));`,
    openerRefusal(url)]),
  ['open_url with `with` unset hands the URL to the desktop\'s default handler and answers nothing',
    `return await settle(invoke('plugin:opener|open_url', { url: 'https://localhost:9443/device?code=CONTRACT' }));`,
    { value: null }],
];

let api_server;
let issuer_server;
const drivers = [];
let host;
const failures = [];
try {
  api_server = await startTestServer(tls, new URL(api).port);
  issuer_server = await startTestServer(tls, new URL(issuer).port);
  host = await startHost({ bin: hostBin, dirs, log, drivers });
  for (const [what, code, expected] of table) {
    const got = await run(host.session, code);
    try {
      assert.deepEqual(got, expected);
      console.log(`ok   ${what}`);
    } catch {
      failures.push(what);
      console.log(`FAIL ${what}\n     expected ${JSON.stringify(expected)}\n     got      ${JSON.stringify(got).slice(0, 2000)}`);
    }
  }
  await waitFor('the desktop browser to get the URL', () => existsSync(opened));
  assert.equal(readFileSync(opened, 'utf8'), 'https://localhost:9443/device?code=CONTRACT');
  assert.deepEqual(failures, []);
  console.log('ok');
} finally {
  host?.kill();
  for (const d of drivers) d.stop();
  api_server?.stop();
  issuer_server?.stop();
  rmSync(root, { recursive: true, force: true });
}
