// The companion service as an operator handles it: stopped, and started again on the same data.
// Started again it may listen for records elsewhere, behind a relay on the records port that
// can lose an answer on its way back to the program.
import { spawn } from 'node:child_process';
import { readFileSync, openSync } from 'node:fs';
import { join } from 'node:path';
import tls from 'node:tls';
import { env, remember, API, IDP } from './harness.mjs';
import { waitFor } from './wd.mjs';

const RECORDS_PORT = Number(new URL(API).port);

let pid = Number(process.env.LUNARO_E2E_SERVICE_PID);

function alive(id) {
  try {
    process.kill(id, 0);
    // Ended but not yet reaped by e2e/run: gone as far as its ports and files go.
    return !/^\d+ \(.*\) Z /.test(readFileSync(`/proc/${id}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

const answers = (url) => fetch(url, { signal: AbortSignal.timeout(2000) }).then(() => true, () => false);

/** Stops the running service as SIGTERM does and waits until it has ended. */
export async function stopService() {
  if (!alive(pid)) return;
  process.kill(pid, 'SIGTERM');
  await waitFor('the service to end after SIGTERM', () => !alive(pid), { timeout: 20000 });
}

/**
 * Starts the service on e2e/run's data and settings. With `recordsPort` the records API listens
 * there, still named by its usual origin (the program's allowed origin).
 */
export async function startService({ recordsPort = RECORDS_PORT } = {}) {
  const [bin, ...args] = readFileSync(join(env.tmp, 'service.cmd'), 'utf8').split('\0').slice(0, -1);
  args[args.indexOf('--api-listen') + 1] = `127.0.0.1:${recordsPort}`;
  if (recordsPort !== RECORDS_PORT) args.push('--api-origin', API);
  const log = openSync(env.serviceLog, 'a');
  const proc = remember(spawn(bin, args, { stdio: ['ignore', log, log] }));
  pid = proc.pid;
  let exit = null;
  proc.on('exit', (code, signal) => { exit = { code, signal }; });
  // It outlives this journey's process; e2e/run ends it.
  proc.unref();
  await waitFor(`the service to answer on ${recordsPort} and ${IDP}`, async () => {
    if (exit) throw new Error(`lunaro-service exited at start-up with ${JSON.stringify(exit)}`);
    return (await answers(`https://localhost:${recordsPort}/`)) &&
      answers(`${IDP}/application/o/lunaro-cli/.well-known/openid-configuration`);
  }, { timeout: 30000, interval: 200 });
}

/**
 * A relay on the records port to a service listening on `upstream`. It ends TLS with the same
 * certificate to read each request's first line; once told, it closes the program's connection
 * the moment the service starts a successful answer to a matching request: the request has taken
 * effect, its answer never arrives.
 */
export async function startRelay(upstream) {
  const ca = readFileSync(env.ca);
  const cuts = [];
  let lose = [];
  const open = new Set();
  const server = tls.createServer({ key: readFileSync(env.tlsKey), cert: readFileSync(env.cert), ALPNProtocols: ['http/1.1'] }, (client) => {
    const service = tls.connect({ host: '127.0.0.1', port: upstream, servername: 'localhost', ca, ALPNProtocols: ['http/1.1'] });
    let request = '';
    const end = () => {
      client.destroy();
      service.destroy();
      open.delete(client);
    };
    open.add(client);
    client.on('data', (chunk) => {
      const line = /^([A-Z]+) (\S+) HTTP\/1\.1\r\n/.exec(chunk.toString('latin1', 0, 1024));
      if (line) request = `${line[1]} ${line[2]}`;
      service.write(chunk);
    });
    service.on('data', (chunk) => {
      // Only an answer of success says the request took effect (not, say, a 401 to an old token).
      const succeeded = chunk.toString('latin1', 0, 12).startsWith('HTTP/1.1 2');
      const cut = succeeded ? lose.findIndex((pattern) => pattern.test(request)) : -1;
      if (cut >= 0) {
        lose.splice(cut, 1);
        cuts.push(request);
        end();
        return;
      }
      client.write(chunk);
    });
    for (const socket of [client, service]) socket.on('error', end).on('close', end);
  });
  await new Promise((resolve, reject) => server.once('error', reject).listen(RECORDS_PORT, '127.0.0.1', resolve));
  return {
    /** The requests whose answers were lost, as "METHOD /path". */
    cuts,
    /** Loses the next answer of success to a request whose "METHOD /path" matches, once per pattern. */
    loseAnswersTo(...patterns) {
      lose.push(...patterns);
    },
    close() {
      for (const socket of open) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
