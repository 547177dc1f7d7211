#!/usr/bin/env node
// Stands in for the desktop's web browser in the desktop journey: registered as the default
// handler for https links, it opens the verification page it is handed, signs in and approves
// the code there as a person would, through the page's plain HTML forms (no JavaScript).
//
// usage: approve.mjs URL   (env: LUNARO_E2E_USER, LUNARO_E2E_PASSWORD, LUNARO_E2E_APPROVE_LOG;
// the local CA comes in through NODE_EXTRA_CA_CERTS)
import { appendFileSync } from 'node:fs';

const log = (line) => {
  const out = process.env.LUNARO_E2E_APPROVE_LOG;
  const text = `${new Date().toISOString()} ${line}\n`;
  if (out) appendFileSync(out, text);
  else process.stderr.write(text);
};

const APPROVE = /approve|allow|authori[sz]e|confirm|continue|批准|允许|授权|确认|同意|继续/i;
const REFUSE = /deny|reject|refuse|cancel|拒绝|取消/i;

const decode = (s) =>
  s.replace(/&(#x[0-9a-f]+|#\d+|amp|lt|gt|quot|apos|#39);/gi, (_, e) => {
    const k = e.toLowerCase();
    if (k.startsWith('#x')) return String.fromCodePoint(parseInt(k.slice(2), 16));
    if (k.startsWith('#')) return String.fromCodePoint(parseInt(k.slice(1), 10));
    return { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", '#39': "'" }[k];
  });

function attrs(tag) {
  const out = {};
  for (const m of tag.matchAll(/([a-zA-Z_:][-a-zA-Z0-9_:.]*)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))?/g)) {
    out[m[1].toLowerCase()] = decode(m[2] ?? m[3] ?? m[4] ?? '');
  }
  return out;
}

const stripTags = (html) => decode(html.replace(/<[^>]*>/g, ' ')).replace(/\s+/g, ' ').trim();

// The forms of a page: action, method, fields with their values, and the submit buttons.
export function parseForms(html) {
  const forms = [];
  for (const m of html.matchAll(/<form\b([^>]*)>([\s\S]*?)<\/form>/gi)) {
    const a = attrs(m[1]);
    const body = m[2];
    const fields = [];
    const submits = [];
    for (const t of body.matchAll(/<input\b([^>]*)>/gi)) {
      const f = attrs(t[1]);
      const type = (f.type || 'text').toLowerCase();
      if (type === 'submit' || type === 'image') {
        submits.push({ name: f.name, value: f.value ?? '', label: f.value ?? '' });
      } else if (f.name && !('disabled' in f) && !((type === 'checkbox' || type === 'radio') && !('checked' in f))) {
        fields.push({ name: f.name, type, value: f.value ?? (type === 'checkbox' ? 'on' : '') });
      }
    }
    for (const t of body.matchAll(/<textarea\b([^>]*)>([\s\S]*?)<\/textarea>/gi)) {
      const f = attrs(t[1]);
      if (f.name) fields.push({ name: f.name, type: 'textarea', value: decode(t[2]) });
    }
    for (const t of body.matchAll(/<button\b([^>]*)>([\s\S]*?)<\/button>/gi)) {
      const b = attrs(t[1]);
      if ((b.type || 'submit').toLowerCase() !== 'submit') continue;
      submits.push({ name: b.name, value: b.value ?? '', label: stripTags(t[2]) || b.value || '' });
    }
    forms.push({ action: a.action ?? '', method: (a.method || 'get').toLowerCase(), fields, submits });
  }
  return forms;
}

// Fills one form the way a person would: name and password where asked, the code where it is
// asked and empty, and presses the approving button. Answers null when the form is no step of
// signing in or approving.
export function fillForm(form, { user, password, userCode }) {
  const hasPassword = form.fields.some((f) => f.type === 'password');
  const approving = form.submits.find((s) => APPROVE.test(`${s.label} ${s.name ?? ''} ${s.value}`) && !REFUSE.test(s.label));
  const refusingOnly = form.submits.length > 0 && form.submits.every((s) => REFUSE.test(`${s.label} ${s.name ?? ''} ${s.value}`));
  if (!hasPassword && !approving) return null;
  if (refusingOnly) return null;
  const pairs = [];
  let filledUser = false;
  for (const f of form.fields) {
    let value = f.value;
    if (f.type === 'password') value = password;
    else if (/code/i.test(f.name)) value = value || userCode || '';
    else if (!filledUser && ['text', 'email'].includes(f.type) && /user|login|name|email|account/i.test(f.name)) {
      value = user;
      filledUser = true;
    }
    pairs.push([f.name, value]);
  }
  if (hasPassword && !filledUser) {
    // A login form whose name field is not named after what it holds: the first text field.
    const first = form.fields.findIndex((f) => ['text', 'email'].includes(f.type) && !/code/i.test(f.name));
    if (first >= 0) pairs[first][1] = user;
  }
  const submit = approving ?? form.submits.find((s) => !REFUSE.test(s.label));
  if (submit?.name) pairs.push([submit.name, submit.value]);
  return pairs;
}

export class Browser {
  constructor() {
    this.cookies = new Map();
  }

  async request(url, init = {}) {
    const headers = { ...(init.headers ?? {}), 'accept-language': 'zh-CN' };
    const jar = [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    if (jar) headers.cookie = jar;
    const res = await fetch(url, { ...init, headers, redirect: 'manual' });
    for (const c of res.headers.getSetCookie()) {
      const [pair] = c.split(';');
      const i = pair.indexOf('=');
      this.cookies.set(pair.slice(0, i).trim(), pair.slice(i + 1).trim());
    }
    return res;
  }

  // Loads a page, following redirects as a browser does; answers the final URL and its text.
  async open(url, init) {
    for (let hops = 0; hops < 10; hops++) {
      const res = await this.request(url, init);
      log(`${init?.method ?? 'GET'} ${url} -> ${res.status}`);
      if (res.status >= 300 && res.status < 400 && res.headers.get('location')) {
        url = new URL(res.headers.get('location'), url).href;
        init = undefined;
        continue;
      }
      return { url, status: res.status, html: await res.text() };
    }
    throw new Error('too many redirects');
  }
}

// Goes through the forms from `startUrl` on until a page asks for nothing more; answers that
// page, with the browser and its cookies.
export async function approve(startUrl, creds) {
  const browser = new Browser();
  const userCode = new URL(startUrl).searchParams.get('user_code') ?? new URL(startUrl).searchParams.get('code');
  let page = await browser.open(startUrl);
  for (let step = 0; step < 6; step++) {
    if (page.status >= 400) throw new Error(`page ${page.url} answered ${page.status}: ${stripTags(page.html).slice(0, 300)}`);
    const form = parseForms(page.html).map((f) => ({ f, pairs: fillForm(f, { ...creds, userCode }) })).find((x) => x.pairs);
    if (!form) {
      log(`done at ${page.url}: ${stripTags(page.html).slice(0, 300)}`);
      return { ...page, browser };
    }
    const target = new URL(form.f.action || page.url, page.url);
    const body = new URLSearchParams(form.pairs);
    log(`submitting ${form.f.method.toUpperCase()} ${target.pathname} with ${form.pairs.map(([k]) => k).join(', ')}`);
    if (form.f.method === 'post') {
      page = await browser.open(target.href, {
        method: 'POST',
        headers: { 'content-type': 'application/x-www-form-urlencoded', origin: target.origin, referer: page.url },
        body: body.toString(),
      });
    } else {
      target.search = body.toString();
      page = await browser.open(target.href);
    }
  }
  throw new Error(`still asked for a form after 6 steps at ${page.url}`);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const url = process.argv[2];
  log(`handed ${url}`);
  approve(url, { user: process.env.LUNARO_E2E_USER, password: process.env.LUNARO_E2E_PASSWORD }).then(
    () => log('approved'),
    (e) => {
      log(`FAILED: ${e.stack ?? e}`);
      process.exitCode = 1;
    },
  );
}
