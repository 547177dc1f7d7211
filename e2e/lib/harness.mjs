// What both journeys share: the settings e2e/run hands over, named steps with a screenshot
// after each, and reads of the service's request log and records API.
import { mkdirSync, readFileSync, writeFileSync, existsSync, appendFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { approve } from './approve.mjs';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the journeys through e2e/run BUILD_DIR`);
  return v;
}

export const env = {
  get build() { return need('LUNARO_E2E_BUILD'); },
  get tmp() { return need('LUNARO_E2E_TMP'); },
  get serviceLog() { return need('LUNARO_E2E_SERVICE_LOG'); },
  get user() { return need('LUNARO_E2E_USER'); },
  get password() { return need('LUNARO_E2E_PASSWORD'); },
  get displayName() { return need('LUNARO_E2E_DISPLAY_NAME'); },
  get ca() { return need('LUNARO_E2E_CA'); },
  get cert() { return need('LUNARO_E2E_CERT'); },
  get clientId() { return need('LUNARO_E2E_CLIENT_ID'); },
  get tlsKey() { return need('LUNARO_E2E_TLS_KEY'); },
};

export const API = 'https://localhost:8443';
export const IDP = 'https://localhost:9443';

// e2e/run ends these by id should a journey die before its own clean-up.
export function remember(proc) {
  appendFileSync(join(env.tmp, 'pids'), `${proc.pid}\n`);
  return proc;
}

export function screenshotDir(journey) {
  const dir = join(env.build, 'screenshots', 'e2e', journey);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Runs named steps in order. Each step is followed by a screenshot; a failing step leaves a
// screenshot marked FAILED and fails with a message that names it.
export function steps(journey, shoot) {
  const dir = screenshotDir(journey);
  let n = 0;
  return async function step(slug, title, fn) {
    n += 1;
    const base = join(dir, `${String(n).padStart(2, '0')}-${slug}`);
    try {
      await fn();
    } catch (e) {
      try {
        writeFileSync(`${base}-FAILED.png`, await shoot());
      } catch {
        // The window may be gone; the message below still names the step.
      }
      const err = new Error(`${journey} journey, step ${n} "${title}" failed: ${e.message}`);
      err.cause = e;
      throw err;
    }
    try {
      writeFileSync(`${base}.png`, await shoot());
    } catch {
      // A step that closes the window leaves nothing to photograph.
    }
  };
}

export function serviceLog() {
  return existsSync(env.serviceLog) ? readFileSync(env.serviceLog, 'utf8') : '';
}

// Lines of the service's log written after a mark taken with `logMark()`.
export const logMark = () => serviceLog().length;
export const logSince = (mark) => serviceLog().slice(mark);

// Reads the records API directly, as a check on what the screens show. It signs in once on the
// browser-mode login page: the program's own ID tokens expire within seconds, and using its
// refresh token here would race the program for it.
let reader;
export async function api(path) {
  process.env.LUNARO_E2E_APPROVE_LOG ??= join(env.tmp, 'api-reader.log');
  reader ??= approve(`${API}/auth/login`, { user: env.user, password: env.password }).then((page) => page.browser);
  const res = await (await reader).request(API + '/api' + path);
  const text = await res.text();
  if (res.status === 401) throw new Error(`the records API refused the test's own session: ${text}`);
  return { status: res.status, data: text ? JSON.parse(text) : undefined };
}

// The local date-time input's form of an instant, in this process's time zone.
export function localInput(date) {
  const p = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}T${p(date.getHours())}:${p(date.getMinutes())}`;
}

// A tap's moment as the journey saw it: `before` the click was sent and `after` it returned.
export async function timed(click) {
  const before = Date.now();
  await click();
  return { before, after: Date.now() };
}

// A time the service keeps for a tap lies in the tap's minute and never after the tap, or, for a
// stamp the service makes on arrival, no more than `arrival` ms after it.
export function assertTapTime(what, iso, tap, arrival = 0) {
  const at = Date.parse(iso);
  assert.ok(at >= tap.before - (tap.before % 60000) && at <= tap.after + arrival,
    `${what} ${iso} lies outside its tap (${new Date(tap.before).toISOString()} .. ${new Date(tap.after).toISOString()})`);
}

// The one night the service has beyond `known` (ids), read whole, with its four taps' times.
export async function assertOneNight(known, taps, { arrival = 0 } = {}) {
  const nights = (await api('/sleep')).data.filter((r) => !known.has(r.id));
  assert.equal(nights.length, 1, `one new night: ${JSON.stringify(nights)}`);
  const { data: night } = await api(`/sleep/${nights[0].id}`);
  assertTapTime('medication_at', night.medication_at, taps['吃药']);
  assertTapTime('sleep_at', night.sleep_at, taps['入睡'], arrival);
  assert.equal(night.wake_events.length, 1, 'one wake event');
  assertTapTime('woke_at', night.wake_events[0].woke_at, taps['中途醒来']);
  assertTapTime('wake_at', night.wake_at, taps['结束睡眠'], arrival);
  return night;
}

/** The ids of the nights the service has now. */
export const nightIds = async () => new Set((await api('/sleep')).data.map((r) => r.id));
