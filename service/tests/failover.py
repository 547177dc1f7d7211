#!/usr/bin/env python3
"""The companion service through a PostgreSQL failover.

    service/tests/failover.py [BUILD]            (default: build)
    service/tests/failover.py --database-only    the PostgreSQL half alone, writes through psql

A primary and a synchronous streaming standby (initdb, pg_basebackup -R; synchronous_commit =
remote_apply) run as an unprivileged account on Unix sockets in a temporary folder. The service
runs with the multi-host connection string and its password as a credential file, and four
clients write nights through the API without pause. Then every process of the primary is killed
with SIGKILL at once, and the standby is promoted 3 s later. Checked:
  - every write answered 2xx is on the new primary (read back through the service);
  - while no primary was reachable, every answer was 503 with Retry-After, none later than 10 s;
  - writes succeed again within 10 s of the promotion, from the same service process.
As root it works in a network namespace of its own (the service's ports) and runs PostgreSQL as
`nobody`. Needs PostgreSQL 15's server programs and the local certificate (scripts/local-tls).
"""

import argparse
import http.client
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

from pg_cluster import Account, Cluster, Failed, pg_bin

ROOT = Path(__file__).resolve().parents[2]
TLS = ROOT / ".local" / "tls"
API_PORT, IDP_PORT = 8443, 9443
CLIENT_ID = "LunaroFailoverClient000000000000000000000"
PASSWORD = "failover-night-2026"
DB_PASSWORD = "role-secret-\N{CRESCENT MOON}-2026"
WRITERS = 4
STEADY_S, OUTAGE_S, AFTER_S = 4.0, 3.0, 4.0
RECOVERY_LIMIT_S = 10.0
ANSWER_LIMIT_S = 10.0


def say(*parts):
    print("failover:", *parts, flush=True)


def make_pair(account, root):
    """A primary with a synchronous standby streaming from it, the service's role and database."""
    primary, standby = Cluster(account, root, "primary"), Cluster(account, root, "standby")
    # The service's role signs in with a password; the administrator and the standby's stream
    # use the socket, which only this account can reach (its folder is 0700).
    primary.init("local replication admin trust\nlocal all admin trust\nlocal lunaro lunaro scram-sha-256\n")
    primary.configure(["max_connections = 40", "shared_buffers = 32MB", "wal_keep_size = 128MB",
                       "synchronous_commit = remote_apply"])
    primary.start()
    primary.service_database(DB_PASSWORD)
    account.run(pg_bin("pg_basebackup"), "-D", str(standby.data), "-R", "-X", "stream", "-c", "fast",
                "-d", f"host={primary.socket} user=admin application_name=standby")
    # The copy's settings are the primary's; once promoted it has no standby of its own, and a
    # synchronous_standby_names naming one would hold every commit until one came.
    standby.configure([f"unix_socket_directories = '{standby.socket}'", "synchronous_standby_names = ''"])
    standby.start()
    # Named only now: until the standby streams, every commit on the primary would wait for it.
    primary.psql("ALTER SYSTEM SET synchronous_standby_names = 'FIRST 1 (standby)'")
    primary.psql("SELECT pg_reload_conf()")
    deadline = time.monotonic() + 30
    while primary.psql("SELECT sync_state FROM pg_stat_replication WHERE application_name = 'standby'") != "sync":
        if time.monotonic() > deadline:
            raise Failed("the standby never became the synchronous standby")
        time.sleep(0.2)
    return primary, standby


def connection_string(primary, standby):
    return (f"host={primary.socket},{standby.socket} port=5432,5432 dbname=lunaro user=lunaro "
            "target_session_attrs=read-write connect_timeout=2")


# --- the service's API ------------------------------------------------------------------------

class Client:
    def __init__(self, port, timeout=30):
        self.port, self.timeout = port, timeout
        self.ctx = ssl.create_default_context(cafile=str(TLS / "ca.pem"))
        self.conn = None
        self.cookies = {}

    def request(self, method, path, body=None, headers=None, form=None):
        headers = dict(headers or {})
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        elif body is not None:
            body = json.dumps(body)
            headers["Content-Type"] = "application/json"
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if self.conn is None:
            self.conn = http.client.HTTPSConnection("localhost", self.port, context=self.ctx, timeout=self.timeout)
        try:
            self.conn.request(method, path, body=body, headers=headers)
            resp = self.conn.getresponse()
            data = resp.read()
        except (http.client.HTTPException, OSError):
            self.close()
            raise
        for key, value in resp.getheaders():
            if key.lower() == "set-cookie":
                name, _, rest = value.partition("=")
                self.cookies[name.strip()] = rest.split(";", 1)[0]
        if resp.getheader("Connection", "").lower() == "close":
            self.close()
        return resp.status, resp, data

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def sign_in(username):
    """The device flow, approved on the verification page as a person would."""
    idp = Client(IDP_PORT)
    _, _, data = idp.request("POST", "/application/o/device/", form={"client_id": CLIENT_ID, "scope": "openid profile"})
    code = json.loads(data)
    page_status, _, page = idp.request("GET", "/device")
    csrf = re.search(rb'name="_csrf" value="([^"]+)"', page)
    if page_status != 200 or not csrf:
        raise Failed(f"the verification page answered {page_status}")
    status, _, _ = idp.request("POST", "/device", form={"_csrf": csrf.group(1).decode(), "user_code": code["user_code"],
                                                        "username": username, "password": PASSWORD,
                                                        "action": "approve"})
    if status >= 400:
        raise Failed(f"approving the sign-in answered {status}")
    _, _, data = idp.request("POST", "/application/o/token/", form={
        "grant_type": "urn:ietf:params:oauth:grant-type:device_code", "client_id": CLIENT_ID,
        "device_code": code["device_code"]})
    answer = json.loads(data)
    if "access_token" not in answer:
        raise Failed(f"no token: {answer}")
    return answer["access_token"]


class Service:
    def __init__(self, binary, work, database, credentials):
        self.binary, self.work, self.database, self.credentials = binary, work, database, credentials
        self.data = work / "service-data"
        self.data.mkdir(mode=0o700)
        self.proc = None

    def env(self):
        return dict(os.environ, CREDENTIALS_DIRECTORY=str(self.credentials))

    def add_user(self, name):
        r = subprocess.run([str(self.binary), "user", "add", name, "--data", str(self.data),
                            "--database", self.database], input=f"{PASSWORD}\n{PASSWORD}\n",
                           capture_output=True, text=True, env=self.env())
        if r.returncode != 0:
            raise Failed(f"user add: {r.stderr.strip()}")

    def start(self):
        self.stderr = open(self.work / "service.stderr", "w")
        self.proc = subprocess.Popen(
            [str(self.binary), "serve", "--data", str(self.data), "--database", self.database,
             "--api-listen", f"127.0.0.1:{API_PORT}", "--idp-listen", f"127.0.0.1:{IDP_PORT}",
             "--tls-cert", str(TLS / "localhost.pem"), "--tls-key", str(TLS / "localhost-key.pem"),
             "--client-id", CLIENT_ID, "--log", str(self.work / "service.log")],
            stdout=self.stderr, stderr=self.stderr, env=self.env(), start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failed(f"the service exited with {self.proc.returncode}: "
                             + (self.work / "service.stderr").read_text()[-600:])
            try:
                status, _, _ = Client(IDP_PORT, 2).request("GET", "/application/o/lunaro-cli/.well-known/openid-configuration")
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise Failed("the service did not answer within 20 s")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# --- the stream of writes ---------------------------------------------------------------------

class Write:
    __slots__ = ("n", "start", "end", "status", "retry_after", "id", "error")

    def __init__(self, n):
        self.n, self.start, self.end = n, time.monotonic(), None
        self.status = self.retry_after = self.id = self.error = None


class Stream:
    """WRITERS clients writing one night after another until told to stop; each night's note
    names its write, and its medication time is a minute of its own."""

    def __init__(self, write_one):
        self.write_one = write_one
        self.writes, self.lock, self.stopping = [], threading.Lock(), threading.Event()
        self.counter = 0
        self.threads = [threading.Thread(target=self.loop, args=(i,), daemon=True) for i in range(WRITERS)]

    def next_number(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def loop(self, i):
        state = {}
        while not self.stopping.is_set():
            w = Write(self.next_number())
            try:
                self.write_one(state, w)
            except Exception as e:  # noqa: BLE001 — every failure is a finding, kept with its write
                w.error = f"{type(e).__name__}: {e}"
            w.end = time.monotonic()
            with self.lock:
                self.writes.append(w)
            if w.status is None or w.status >= 300:
                time.sleep(0.05)

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(ANSWER_LIMIT_S + 30)


def medication_at(n):
    base = 1577836800  # 2020-01-01T00:00:00Z; one minute per write keeps each night apart
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(base + 60 * n))


def service_writer(token):
    def write_one(state, w):
        client = state.setdefault("client", Client(API_PORT, timeout=ANSWER_LIMIT_S + 20))
        status, resp, data = client.request("POST", "/api/sleep", body={
            "medication_at": medication_at(w.n), "notes": f"failover {w.n}"}, headers={"Authorization": f"Bearer {token}"})
        w.status, w.retry_after = status, resp.getheader("Retry-After")
        if 200 <= status < 300:
            w.id = json.loads(data)["id"]
    return write_one


def psql_writer(account, database):
    def write_one(state, w):
        r = account.run(pg_bin("psql"), "-X", "-At", "-v", "ON_ERROR_STOP=1", "-d", database, "-c",
                        f"INSERT INTO lunaro.probe (n) VALUES ({w.n}) RETURNING n", check=False)
        w.status = 201 if r.returncode == 0 else 503
        w.id = w.n if r.returncode == 0 else None
    return write_one


# --- the run ----------------------------------------------------------------------------------

def judge(writes, killed_at, promoted_at, present, service_checks):
    problems = []
    acked = [w for w in writes if w.status is not None and 200 <= w.status < 300]
    lost = [w for w in acked if w.id not in present]
    if lost:
        problems.append(f"{len(lost)} acknowledged writes are missing, e.g. write {lost[0].n} (id {lost[0].id})")
    before = [w for w in acked if w.end <= killed_at]
    during = [w for w in writes if w.start >= killed_at and w.end <= promoted_at]
    slow = [w for w in writes if w.end - w.start > ANSWER_LIMIT_S]
    if slow:
        problems.append(f"{len(slow)} writes waited over {ANSWER_LIMIT_S:.0f} s (longest "
                        f"{max(w.end - w.start for w in slow):.1f} s)")
    if service_checks:
        wrong = [w for w in during if w.status != 503 or not w.retry_after]
        if wrong:
            w = wrong[0]
            problems.append(f"{len(wrong)} answers without a primary were not 503 with Retry-After, e.g. "
                            f"{w.status} Retry-After={w.retry_after} error={w.error}")
        if not during:
            problems.append("no write was answered while no primary was reachable")
    else:
        if any(w.status is not None and w.status < 300 for w in during):
            problems.append("a write succeeded while no primary was reachable")
    again = sorted((w for w in acked if w.start >= promoted_at), key=lambda w: w.end)
    recovery = again[0].end - promoted_at if again else None
    if recovery is None or recovery > RECOVERY_LIMIT_S:
        problems.append("no write succeeded within 10 s of the promotion" if recovery is None else
                        f"the first write after the promotion succeeded only after {recovery:.1f} s")
    longest = max((w.end - w.start for w in during), default=0.0)
    summary = (f"{len(writes)} writes, {len(acked)} acknowledged, {len(before)} of them before the kill: "
               f"{len(acked) - len(lost)} of {len(acked)} present afterwards; without a primary "
               f"{len(during)} answers ({sum(1 for w in during if w.status == 503 and w.retry_after)} × 503 "
               f"with Retry-After), the longest {longest:.2f} s; "
               f"writes again {recovery:.2f} s after the promotion" if recovery is not None else "no write after the promotion")
    return summary, problems


def run(args, work):
    account = Account()
    work.chmod(0o711)
    pgroot = work / "pg"
    pgroot.mkdir(mode=0o700)
    account.own(pgroot)
    say("primary and synchronous standby")
    primary, standby = make_pair(account, pgroot)
    service = None
    try:
        database = connection_string(primary, standby)
        pgpass = pgroot / "pgpass"
        pgpass.write_text(f"*:*:lunaro:lunaro:{DB_PASSWORD}\n")
        pgpass.chmod(0o600)
        account.own(pgpass)
        if args.database_only:
            primary.psql("CREATE TABLE lunaro.probe (n integer PRIMARY KEY); GRANT ALL ON lunaro.probe TO lunaro;",
                         db="lunaro")
            stream = Stream(psql_writer(account, f"{database} passfile={pgpass}"))
        else:
            credentials = work / "credentials"
            credentials.mkdir(mode=0o700)
            (credentials / "database-password").write_text(DB_PASSWORD + "\n")
            (credentials / "database-password").chmod(0o400)
            binary = Path(args.build).resolve() / "service" / "lunaro-service"
            usage = subprocess.run([str(binary), "--help"], capture_output=True, text=True).stdout
            if "--database" not in usage:
                raise Failed(f"{binary} has no --database (PostgreSQL); --database-only checks the PostgreSQL half")
            service = Service(binary, work, database, credentials)
            service.add_user("failover")
            service.start()
            pid = service.proc.pid
            token = sign_in("failover")
            stream = Stream(service_writer(token))

        say(f"writing with {WRITERS} clients")
        stream.start()
        time.sleep(STEADY_S)
        n = primary.kill()
        # From when every process of the primary is gone: a commit it finished just before may
        # still be answered 2xx a moment later, and is on the standby.
        killed_at = time.monotonic()
        say(f"primary killed ({n} processes, SIGKILL)")
        time.sleep(OUTAGE_S)
        promoted_at = time.monotonic()
        account.run(pg_bin("pg_ctl"), "promote", "-w", "-D", str(standby.data))
        say(f"standby promoted {promoted_at - killed_at:.1f} s after the kill")
        time.sleep(AFTER_S)
        stream.stop()

        if args.database_only:
            rows = standby.psql("SELECT n FROM lunaro.probe", db="lunaro")
            present = {int(x) for x in rows.split()} if rows else set()
        else:
            if service.proc.poll() is not None or service.proc.pid != pid:
                raise Failed("the service stopped during the failover")
            client = Client(API_PORT)
            status, _, data = client.request("GET", "/api/sleep", headers={"Authorization": f"Bearer {token}"})
            if status != 200:
                raise Failed(f"reading back answered {status}")
            present = {r["id"] for r in json.loads(data) if r.get("notes", "").startswith("failover ")}
        # The service's role alone can dump its schema as it is.
        account.run(pg_bin("pg_dump"), "-Fc", "-f", str(pgroot / "lunaro.dump"),
                    "-d", f"host={standby.socket} dbname=lunaro user=lunaro passfile={pgpass}")
        say(f"pg_dump by the service's role: {(pgroot / 'lunaro.dump').stat().st_size} bytes")
        summary, problems = judge(stream.writes, killed_at, promoted_at, present, not args.database_only)
        say(summary)
        if problems:
            for p in problems:
                say("FAILED:", p)
            return 1
        say("passed")
        return 0
    finally:
        if service:
            service.stop()
        for c in (primary, standby):
            c.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--database-only", action="store_true", help="the PostgreSQL half alone, writes through psql")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = ap.parse_args()
    if os.geteuid() == 0 and os.environ.get("LUNARO_FAILOVER_NETNS") != "1":
        os.environ["LUNARO_FAILOVER_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "--net", "--", sys.executable, str(Path(__file__).resolve()), *sys.argv[1:]])
    if os.environ.get("LUNARO_FAILOVER_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if not args.database_only and not (TLS / "ca.pem").exists():
        subprocess.run([str(ROOT / "scripts" / "local-tls")], check=True)
    work = Path(tempfile.mkdtemp(prefix="lunaro-failover-"))
    try:
        return run(args, work)
    except Failed as e:
        say("FAILED:", e)
        return 1
    finally:
        if args.keep:
            say(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
