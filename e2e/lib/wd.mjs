// A small W3C WebDriver client over plain HTTP, enough to drive the real host through
// WebKitWebDriver: sessions, elements, clicks, typing, scripts, window size, screenshots.

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`);
    this.code = value?.error;
  }
}

async function call(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(90000),
  });
  const text = await res.text();
  let parsed;
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    throw new WebDriverError(method, path, res.status, { message: text.slice(0, 300) });
  }
  if (!res.ok) throw new WebDriverError(method, path, res.status, parsed.value);
  return parsed.value;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it answers something truthy; a bounded wait that fails with `what`.
export async function waitFor(what, probe, { timeout = 20000, interval = 150 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${last ? ` (last error: ${last.message})` : ''}`);
    }
    await sleep(interval);
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async create(base, capabilities) {
    const value = await call(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, value.sessionId);
  }

  cmd(method, path, body) {
    return call(this.base, method, `/session/${this.id}${path}`, body);
  }

  delete() {
    return call(this.base, 'DELETE', `/session/${this.id}`);
  }

  async url() {
    return this.cmd('GET', '/url');
  }

  async path() {
    return new URL(await this.url()).pathname;
  }

  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // The script receives its callback as its last argument.
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  setTimeouts(t) {
    return this.cmd('POST', '/timeouts', t);
  }

  setWindowSize(width, height) {
    return this.cmd('POST', '/window/rect', { width, height });
  }

  closeWindow() {
    return this.cmd('DELETE', '/window');
  }

  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }

  async find(xpath) {
    const found = await this.cmd('POST', '/elements', { using: 'xpath', value: xpath });
    return found.map((e) => new Element(this, e[ELEMENT]));
  }

  // The first displayed element matching `xpath`, or null.
  async firstDisplayed(xpath) {
    for (const el of await this.find(xpath)) {
      if (await el.displayed()) return el;
    }
    return null;
  }

  // The first displayed element matching `xpath`, waiting for it to appear.
  async waitForElement(xpath, what = xpath, timeout) {
    return waitFor(what, () => this.firstDisplayed(xpath), { timeout });
  }

  async waitForGone(xpath, what = xpath, timeout) {
    return waitFor(what, async () => !(await this.firstDisplayed(xpath)), { timeout });
  }

  // Clicks the first enabled, displayed element matching `xpath`. Entrance animations can move
  // an element under the pointer, so a click that lands elsewhere is tried again.
  async click(xpath, what = xpath, timeout) {
    await waitFor(`${what} to be clickable`, async () => {
      for (const el of await this.find(xpath)) {
        if (!(await el.displayed()) || !(await el.enabled())) continue;
        await el.click();
        return true;
      }
      return false;
    }, { timeout });
  }
}

export class Element {
  constructor(session, id) {
    this.s = session;
    this.id = id;
  }

  cmd(method, path, body) {
    return this.s.cmd(method, `/element/${this.id}${path}`, body);
  }

  ref() {
    return { [ELEMENT]: this.id };
  }

  click() {
    return this.cmd('POST', '/click', {});
  }

  type(text) {
    return this.cmd('POST', '/value', { text });
  }

  clear() {
    return this.cmd('POST', '/clear', {});
  }

  text() {
    return this.cmd('GET', '/text');
  }

  async displayed() {
    return this.cmd('GET', '/displayed');
  }

  async enabled() {
    return this.cmd('GET', '/enabled');
  }
}

// XPath helpers by visible text; the screens are found the way a person reads them.
export const byText = (tag, text) => `//${tag}[normalize-space(.)=${xq(text)}]`;
export const withText = (tag, text) => `//${tag}[contains(normalize-space(.), ${xq(text)})]`;

export function xq(s) {
  if (!s.includes("'")) return `'${s}'`;
  if (!s.includes('"')) return `"${s}"`;
  return `concat(${s.split("'").map((p) => `'${p}'`).join(`, "'", `)})`;
}
