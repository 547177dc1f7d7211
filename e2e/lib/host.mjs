// Runs the real desktop host for the journeys: a fresh user home whose default browser for
// https links is the approving stand-in, WebKitWebDriver, and the test build `lunaro-automation`
// started by us (so its exit status is ours to see) with the driver attached to it.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, chmodSync, openSync, existsSync, readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, freshHome } from './local.mjs';
import { Session, waitFor, sleep, withText, xq } from './wd.mjs';
import { env, remember } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// A fresh home with its own XDG folders; `browser.sh` is the desktop's https handler there.
export function makeHome(root) {
  const dirs = freshHome(root);
  const approveLog = join(root, 'approve.log');
  const launcher = join(root, 'browser.sh');
  const q = (s) => `'${String(s).replaceAll("'", "'\\''")}'`;
  writeFileSync(launcher, [
    '#!/bin/sh',
    `export NODE_EXTRA_CA_CERTS=${q(env.ca)}`,
    `export LUNARO_E2E_USER=${q(env.user)} LUNARO_E2E_PASSWORD=${q(env.password)}`,
    `export LUNARO_E2E_APPROVE_LOG=${q(approveLog)}`,
    `exec ${q(process.execPath)} ${q(join(here, 'approve.mjs'))} "$1" >>${q(approveLog)} 2>&1`,
    '',
  ].join('\n'), { mode: 0o700 });
  chmodSync(launcher, 0o700);
  const apps = join(dirs.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(join(apps, 'lunaro-e2e-browser.desktop'), [
    '[Desktop Entry]',
    'Type=Application',
    'Name=Lunaro e2e browser',
    `Exec=${launcher} %u`,
    'MimeType=x-scheme-handler/https;x-scheme-handler/http;',
    'NoDisplay=true',
    '',
  ].join('\n'));
  writeFileSync(join(dirs.XDG_CONFIG_HOME, 'mimeapps.list'), [
    '[Default Applications]',
    'x-scheme-handler/https=lunaro-e2e-browser.desktop',
    'x-scheme-handler/http=lunaro-e2e-browser.desktop',
    '',
  ].join('\n'));
  return { dirs, approveLog };
}

// The screens' parts, found as a person reads them.
export const hasClass = (name) => `contains(concat(' ', normalize-space(@class), ' '), ' ${name} ')`;
export const tonight = `//*[${hasClass('tonight')}]`;
export const tonightIn = (phase) => `${tonight}[${hasClass(phase)}]`;
export const sidebar = `//aside[${hasClass('sidebar')}]`;
export const tabbar = `//nav[${hasClass('tabbar')}]`;
export const shellOf = (name) => `${sidebar}//*[contains(normalize-space(.), ${xq(name)})]`;

/**
 * Signs in from the sign-in screen: the desktop's https handler is handed the verification page
 * and approves the code there. Answers the code the screen showed.
 */
export async function signIn(session, home) {
  await session.click(withText('button', '使用浏览器登录'), 'the button 使用浏览器登录');
  const card = await session.waitForElement(`//*[normalize-space(text())='验证码']/..`, 'the code card 验证码', 15000);
  const code = (await card.text()).replace('验证码', '').trim();
  if (!code) throw new Error('the code card shows no code');
  const log = () => (existsSync(home.approveLog) ? readFileSync(home.approveLog, 'utf8') : '');
  await waitFor(`the https handler to be handed the verification page (log ${home.approveLog})`, () =>
    /handed https:\/\/localhost:9443\//.test(log()));
  await waitFor(`the handler to approve the code (log ${home.approveLog})`, () => {
    if (/FAILED/.test(log())) throw new Error(`the approving browser failed:\n${log()}`);
    return /approved/.test(log());
  }, { timeout: 30000 });
  await session.waitForElement(shellOf(env.displayName), `the shell with the name ${env.displayName}`, 30000);
  return code;
}

export class Driver {
  static async start(homeEnv, logFile) {
    const port = await freePort();
    const proc = remember(spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], {
      env: { ...process.env, ...homeEnv },
      stdio: ['ignore', openSync(logFile, 'a'), openSync(logFile, 'a')],
    }));
    const base = `http://127.0.0.1:${port}`;
    await waitFor('WebKitWebDriver to answer /status', async () => (await fetch(`${base}/status`)).ok, { timeout: 30000 });
    return Object.assign(new Driver(), { proc, base });
  }

  stop() {
    if (this.proc.exitCode === null) this.proc.kill('SIGTERM');
  }
}

// One run of the host: the process (ours) and a WebDriver session attached to it.
export class HostRun {
  static async start(driver, homeEnv, logFile) {
    const inspectorPort = await freePort();
    const proc = remember(spawn(process.env.LUNARO_E2E_HOST_BIN, [], {
      env: { ...process.env, ...homeEnv, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` },
      stdio: ['ignore', openSync(logFile, 'a'), openSync(logFile, 'a')],
    }));
    const run = Object.assign(new HostRun(), { proc, exit: null });
    run.exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
      run.exit = { code, signal };
      resolve(run.exit);
    }));
    run.session = await waitFor('a WebDriver session attached to lunaro-automation', async () => {
      if (run.exit) throw new Error(`lunaro-automation exited at start-up with ${JSON.stringify(run.exit)}`);
      return Session.create(driver.base, {
        'webkitgtk:browserOptions': { targetAddress: `127.0.0.1:${inspectorPort}` },
      });
    }, { timeout: 60000, interval: 500 });
    await run.session.setTimeouts({ script: 30000, implicit: 0 });
    return run;
  }

  // Closes the window as its close button does and answers the exit status.
  async close() {
    execFileSync('python3', [join(here, 'wm_close.py'), String(this.proc.pid)], { stdio: 'pipe' });
    const result = await Promise.race([this.exited, sleep(20000).then(() => null)]);
    if (!result) throw new Error('lunaro-automation did not exit within 20 s of its window being closed');
    return result;
  }

  kill() {
    if (this.exit === null) this.proc.kill('SIGKILL');
  }
}
