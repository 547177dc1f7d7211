#!/usr/bin/env python3
"""Lunaro's benchmarks, side by side with the bare toolkit and Chromium in app mode.

Run through bench/run, which installs the extra tools, builds build-bench and starts this under
Xvfb and a private session bus. Every figure is printed as it is taken; at the end one dated row
per table is appended to bench/README.md.
"""
import argparse
import ctypes
import datetime
import html.parser
import http.client
import itertools
import json
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
TLS = ROOT / ".local" / "tls"
API_PORT, IDP_PORT = 8443, 9443
API = f"https://localhost:{API_PORT}"
ISSUER = f"https://localhost:{IDP_PORT}/application/o/lunaro-cli/"
PASSWORD = "bench-night-2026"
CHROMIUM_FLAGS = [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    # Cookies are written encrypted with the basic store by the profile preparation; without
    # this Chromium may look for a desktop keyring that Xvfb does not have.
    "--password-store=basic",
]
SLEEP_LIST_LINE = re.compile(r"\bGET\s+/api/sleep(?:[\s?\"]|$)")

GOALS = {
    "startup_vs_bare": 1.05,          # against the bare window making the same signed-in request
    "memory_vs_chromium": 0.75,       # unique pages at rest
    "stripped_bytes": 1.5 * 1024 * 1024,
    "entry_raw": 159_082,
    "entry_br": 55_928,
    "entry_script_us": 200.0,
    "list_first_ms": 300.0,           # 3,650 nights, Chromium: first screen painted after the click
    "list_all_ms": 1500.0,            # every card in the page
    "busy": 0.10,                     # main thread 10 to 15 s after the click
    "home_ms": 1000.0,                # desktop home's five rows after start
    "host_vs_chromium": 1.5,
    "service_p50_ms": 10.0,           # GET /api/sleep, 3,650 nights, 8 connections
    "service_cpu_ms": 3.0,
    "service_304_cpu_ms": 0.5,
    "wake_p99_ms": 100.0,             # during 64 connections of reads
    "kept_home_vs_bare": 0.8,         # home rows painted from the kept nights / bare window's list answer
    "tap_ms": 100.0,                  # a tap to the tonight card changed, 3,650 nights, median
    "pg_cpu_ratio": 1.5,              # service CPU per list request, PostgreSQL over SQLite
    "me_ms": 50.0,                    # with 64 idle and 64 slow connections attached
}


def say(*parts):
    print(*parts, flush=True)


class BenchError(Exception):
    pass


# --- loopback HTTPS ---------------------------------------------------------------------------

def tls_context():
    ctx = ssl.create_default_context(cafile=str(TLS / "ca.pem"))
    return ctx


class Client:
    """One keep-alive HTTPS connection with a small cookie jar (enough for the login forms)."""

    def __init__(self, origin):
        u = urllib.parse.urlsplit(origin)
        self.host, self.port = u.hostname, u.port
        self.ctx = tls_context()
        self.conn = None
        self.cookies = {}

    def _connection(self):
        if self.conn is None:
            self.conn = http.client.HTTPSConnection(self.host, self.port, context=self.ctx, timeout=30)
        return self.conn

    def request(self, method, path, body=None, headers=None, form=None):
        headers = dict(headers or {})
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        elif body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            headers["Content-Type"] = "application/json"
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        for attempt in (0, 1):
            try:
                conn = self._connection()
                conn.request(method, path, body=body, headers=headers)
                resp = conn.getresponse()
                data = resp.read()
                break
            except (http.client.HTTPException, OSError):
                self.close()
                if attempt:
                    raise
        for key, value in resp.getheaders():
            if key.lower() == "set-cookie":
                name, _, rest = value.partition("=")
                self.cookies[name.strip()] = rest.split(";", 1)[0]
        if resp.getheader("Connection", "").lower() == "close":
            self.close()
        return resp.status, resp, data

    def json(self, method, path, body=None, headers=None, form=None, ok=(200, 201, 204)):
        status, _, data = self.request(method, path, body, headers, form)
        if status not in ok:
            raise BenchError(f"{method} {path} answered {status}: {data[:200]!r}")
        return json.loads(data) if data.strip() else None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def origin_client(url):
    u = urllib.parse.urlsplit(url)
    return Client(f"{u.scheme}://{u.netloc}"), (u.path or "/") + (f"?{u.query}" if u.query else "")


class FormParser(html.parser.HTMLParser):
    """The forms of a page with their inputs, so the verification page can be filled like a person would."""

    def __init__(self):
        super().__init__()
        self.forms = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"action": a.get("action", ""), "method": (a.get("method") or "get").lower(), "inputs": []})
        elif tag in ("input", "button") and self.forms:
            self.forms[-1]["inputs"].append(a | {"tag": tag})


def fill_form(form, creds):
    """The fields a person would send: name and password where asked, the code where it is asked
    and not already filled in, hidden fields as they are, and the approving button."""
    fields = {}
    for i in form["inputs"]:
        name = i.get("name")
        kind = (i.get("type") or ("submit" if i["tag"] == "button" else "text")).lower()
        if not name:
            continue
        if kind == "password":
            fields[name] = creds["password"]
        elif kind in ("text", "email", "search") and re.search(r"code", name, re.I):
            fields[name] = i.get("value") or creds["user_code"]
        elif kind in ("text", "email") and re.search(r"user|name|login|email", name, re.I):
            fields[name] = creds["username"]
        elif kind == "submit":
            if re.search(r"deny|cancel|reject|拒绝|取消", (i.get("value") or "") + name, re.I):
                continue
            fields.setdefault(name, i.get("value", ""))
        elif kind == "checkbox":
            if re.search(r"approve|consent|allow|confirm", name, re.I):
                fields[name] = i.get("value", "on")
        elif kind in ("hidden", "text"):
            fields.setdefault(name, i.get("value", ""))
    return fields


def forms_of(page):
    parser = FormParser()
    parser.feed(page.decode("utf-8", "replace"))
    return [f for f in parser.forms if f["method"] == "post"]


# --- the companion service --------------------------------------------------------------------

def listeners(port):
    """Listening sockets on `port`. The service's HTTP library binds with SO_REUSEPORT, so a second
    service (the end-to-end tests) can bind the same port silently and take half the connections."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                count += 1
    return count


def check_ports_alone(ports=(API_PORT, IDP_PORT)):
    for port in ports:
        if listeners(port) > 1:
            raise BenchError(f"another program listens on port {port} beside our service "
                             "(the end-to-end tests?); the figures would be mixed: run again when it has ended")


class Service:
    """One `lunaro-service serve`: on SQLite in its data folder, or with `database` on PostgreSQL,
    then with its role's password as the credential file systemd would hand over."""

    def __init__(self, binary, client_id, work, name="service", ports=(API_PORT, IDP_PORT), database=None,
                 credentials=None):
        self.binary, self.client_id, self.work = binary, client_id, work
        self.name, self.ports, self.database = name, ports, database
        self.data = work / f"{name}-data"
        self.log = work / f"{name}.log"
        self.env = dict(os.environ, **({"CREDENTIALS_DIRECTORY": str(credentials)} if credentials else {}))
        self.proc = None

    def database_args(self):
        return ["--database", self.database] if self.database else []

    def cli(self, *args, stdin=None):
        r = subprocess.run([str(self.binary), *args], input=stdin, capture_output=True, text=True, cwd=ROOT,
                           env=self.env)
        if r.returncode != 0:
            raise BenchError(f"lunaro-service {' '.join(args[:2])} failed: {r.stderr.strip() or r.stdout.strip()}")
        return r.stdout

    def add_user(self, name, display):
        self.cli("user", "add", name, "--data", str(self.data), *self.database_args(), "--display-name", display,
                 stdin=f"{PASSWORD}\n{PASSWORD}\n")

    def start(self, nosync=False):
        """`nosync` runs the service with fsync turned into a no-op (eatmydata), for seeding only:
        thousands of durable commits would otherwise take minutes on this disk."""
        for port in self.ports:
            if listeners(port):
                raise BenchError(f"port {port} is in use (the end-to-end tests or `make run`?): stop that first")
        self.data.mkdir(parents=True, exist_ok=True)
        self.log.touch()
        self.stderr = open(self.work / f"{self.name}.stderr", "w")
        self.proc = subprocess.Popen(
            [*(["eatmydata"] if nosync else []), str(self.binary), "serve", "--data", str(self.data),
             *self.database_args(),
             "--api-listen", f"127.0.0.1:{self.ports[0]}", "--idp-listen", f"127.0.0.1:{self.ports[1]}",
             "--tls-cert", str(TLS / "localhost.pem"), "--tls-key", str(TLS / "localhost-key.pem"),
             "--client-id", self.client_id, "--web-root", str(ROOT / "dist"),
             "--id-token-ttl", "86400", "--log", str(self.log)],
            cwd=ROOT, stdout=self.stderr, stderr=self.stderr, env=self.env, start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BenchError(f"lunaro-service exited with {self.proc.returncode}: "
                                 + (self.work / f"{self.name}.stderr").read_text()[-400:])
            try:
                c = Client(self.issuer())
                status, _, _ = c.request("GET", urllib.parse.urlsplit(ISSUER).path + ".well-known/openid-configuration")
                c.close()
                if status == 200:
                    check_ports_alone(self.ports)
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise BenchError("lunaro-service did not answer on its ports within 20 s")

    def api(self):
        return f"https://localhost:{self.ports[0]}"

    def issuer(self):
        return f"https://localhost:{self.ports[1]}/application/o/lunaro-cli/"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def device_flow(client_id, username, issuer=ISSUER):
    """Signs in the way the desktop program does, approving through the verification page."""
    idp = Client(issuer)
    disco = idp.json("GET", urllib.parse.urlsplit(issuer).path + ".well-known/openid-configuration")
    dev_client, dev_path = origin_client(disco["device_authorization_endpoint"])
    code = dev_client.json("POST", dev_path, form={"client_id": client_id, "scope": "openid profile email offline_access"})
    tok_client, tok_path = origin_client(disco["token_endpoint"])

    def poll():
        _, _, data = tok_client.request("POST", tok_path, form={
            "grant_type": "urn:ietf:params:oauth:grant-type:device_code",
            "client_id": client_id, "device_code": code["device_code"]})
        answer = json.loads(data)
        if "error" not in answer:
            return {"token": answer.get("id_token") or answer["access_token"],
                    "refresh": answer.get("refresh_token", "")}
        if answer["error"] not in ("authorization_pending", "slow_down"):
            raise BenchError(f"token endpoint: {answer['error']}")
        return None

    creds = {"username": username, "password": PASSWORD, "user_code": code["user_code"]}
    browser, path = origin_client(code.get("verification_uri_complete") or code["verification_uri"])
    method, form = "GET", None
    # The page may ask for the code, the password and the approval on one page or on several.
    for _ in range(5):
        status, resp, page = browser.request(method, path, form=form)
        while status in (301, 302, 303, 307) and resp.getheader("Location"):
            loc = urllib.parse.urljoin(f"https://{browser.host}:{browser.port}{path}", resp.getheader("Location"))
            browser, path = origin_client(loc) if urllib.parse.urlsplit(loc).port != browser.port else (browser, origin_client(loc)[1])
            status, resp, page = browser.request("GET", path)
        if status >= 400:
            raise BenchError(f"verification page {path} answered {status}: {page[:200]!r}")
        tokens = poll()
        if tokens:
            return tokens
        forms = forms_of(page)
        if not forms:
            break
        chosen = next((f for f in forms if any(i.get("type") == "password" for i in f["inputs"])), forms[0])
        method, form = "POST", fill_form(chosen, creds)
        path = urllib.parse.urljoin(path, chosen["action"] or path)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        tokens = poll()
        if tokens:
            return tokens
        time.sleep(0.5)
    raise BenchError(f"device sign-in of {username} was never approved")


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def watch_session(n, start, end):
    """One night as a watch reports it: in bed from `start` to `end`, in the usual cycle of stages."""
    stages, t, cycle = [], start, ("light", "deep", "light", "rem", "awake")
    minutes = (20, 35, 25, 15, 3)
    i = 0
    while t < end:
        stop = min(end, t + minutes[i % 5] * 60)
        stages.append({"stage": cycle[i % 5], "start_at": iso(t), "end_at": iso(stop)})
        t, i = stop, i + 1
    return {"external_id": f"bench-watch-{n}", "origin_package": "com.huami.watch.hmwatchmanager",
            "device_model": "Amazfit GTR 4", "start_at": iso(start), "end_at": iso(end), "stages": stages}


# The bench's taper: 10 mg for three months, then down a quarter tablet at a time, slower at the
# end, and none from then on (days per step; the last step open).
TAPER_STEPS = [(10, 90), (7.5, 60), (5, 60), (2.5, 56), (1.25, 56), (0, None)]


def seed_taper(api, auth, nights):
    """On a service that keeps the diary: a medication and a taper plan that starts with the
    oldest night. Answers the medication's id and the plan's dose for each night before today
    (index 1 = last night), or None without the diary."""
    me = api.json("GET", "/api/me", None, auth) or {}
    if "diary" not in (me.get("features") or []):
        return None
    med = api.json("POST", "/api/medications", {"name": "唑吡坦", "strength": 10, "unit": "mg"}, auth)
    start = datetime.date.today() - datetime.timedelta(days=nights)
    api.json("PUT", "/api/taper-plan", {"medication_id": med["id"], "start_date": start.isoformat(),
                                        "steps": [{"dose": d, "days": n} for d, n in TAPER_STEPS]}, auth)
    planned, day = {}, nights
    for dose, days in TAPER_STEPS:
        for _ in range(days or day):
            if day < 1:
                break
            planned[day], day = dose, day - 1
    return med["id"], planned


def diary_fields(n, med_id, planned, med, woke):
    """A night's diary items: the plan's dose (a quarter tablet more every ninth night), bed times
    around the night, the ratings, and now and then a nap, coffee or a drink."""
    dose = planned + (2.5 if n % 9 == 0 else 0)
    return {"medication_id": med_id if dose > 0 else None, "dose": dose,
            "in_bed_at": iso(med - 600), "out_of_bed_at": iso(woke + 900),
            "quality": 1 + n * 7 % 5, "rested": 1 + n * 3 % 5,
            "nap_count": 1 if n % 4 == 0 else 0, "nap_minutes": 25 if n % 4 == 0 else None,
            "caffeine_count": n % 3, "caffeine_last_at": iso(med - 8 * 3600) if n % 3 else None,
            "alcohol_count": 1 if n % 11 == 0 else 0, "early_wake_minutes": 30 if n % 13 == 0 else None,
            "wake_up_minutes": 12 if n % 5 == 0 else None}


def seed_nights(token, nights, wake_every=5, watch_every=4, origin=API):
    """`nights` finished nights ending last night, oldest first, as the interface would write them;
    every `watch_every`-th night also measured by a watch (uploaded as the watch sync does, so
    the service links it and the list shows its effective figures). On a service that keeps the
    diary the nights also carry a dose of a taper plan and the diary's items."""
    api = Client(origin)
    auth = {"Authorization": f"Bearer {token}"}
    midnight = datetime.datetime.now().replace(hour=0, minute=0, second=0, microsecond=0).timestamp()
    started = time.monotonic()
    taper = seed_taper(api, auth, nights)
    sessions = []
    for n in range(nights, 0, -1):
        base = midnight - n * 86400
        med = base - 3600 + (n * 37 % 50) * 60          # 23:00 give or take
        asleep = med + (15 + n * 13 % 40) * 60
        woke = asleep + (6 * 3600 + (n * 53 % 120) * 60)
        body = {"medication_at": iso(med), "sleep_at": iso(asleep), "wake_at": iso(woke),
                "notes": "" if n % 3 else "睡前读书半小时"}
        if taper:
            body.update(diary_fields(n, taper[0], taper[1].get(n, 0), med, woke))
        created = api.json("POST", "/api/sleep", body, auth)
        rid = created["id"]
        if n % wake_every == 0:
            api.json("POST", f"/api/sleep/{rid}/wakes", {"woke_at": iso(asleep + 3 * 3600)}, auth)
        if n % watch_every == 0:
            sessions.append(watch_session(n, asleep - 600, woke + 300))
    for i in range(0, len(sessions), 500):
        api.json("POST", "/api/sleep/device-sessions", {"sessions": sessions[i:i + 500]}, auth)
    api.close()
    return time.monotonic() - started


# The bench's users and their finished nights.
USERS = {"bench": 30, "year": 365, "decade": 3650}


def seed_data(service, full):
    """Users and nights, written once per service build and copied from then on: each write
    costs the service more as the history grows, so ten years take minutes to write."""
    import hashlib
    digest = hashlib.sha256(service.binary.read_bytes()).hexdigest()[:16]
    digest += "-watch-year-diary"  # the seed's own version: watch sessions, the year user, the diary
    cache = service.binary.parent.parent / "bench-seed" / f"{digest}-{'full' if full else 'small'}"
    if not full and cache.with_name(f"{digest}-full").is_dir():
        cache = cache.with_name(f"{digest}-full")
    if cache.is_dir():
        shutil.copytree(cache, service.data)
        say(f"· nights copied from {cache.relative_to(cache.parent.parent)}")
        return
    service.add_user("bench", "Bench")
    service.add_user("decade", "Ten Years")
    service.add_user("year", "One Year")
    service.start(nosync=True)
    try:
        tokens = {u: device_flow(service.client_id, u) for u in USERS}
        say(f"· seeding: 30 nights took {seed_nights(tokens['bench']['token'], 30):.1f} s")
        if full:
            say(f"· seeding: 365 nights took {seed_nights(tokens['year']['token'], 365):.1f} s")
            say(f"· seeding: 3,650 nights took {seed_nights(tokens['decade']['token'], 3650):.1f} s")
    finally:
        service.stop()
    # Seeds of older service builds are of no more use.
    for old in cache.parent.glob("*") if cache.parent.is_dir() else []:
        if not old.name.startswith(digest):
            shutil.rmtree(old, ignore_errors=True)
    shutil.copytree(service.data, cache)


# --- processes --------------------------------------------------------------------------------

def all_processes():
    procs = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            cmd = Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        procs[int(entry)] = {"ppid": int(fields[1]), "cmd": cmd, "name": stat[stat.find("(") + 1:stat.rfind(")")]}
    return procs


def process_tree(root, extra_marker=None):
    """The root and every descendant; also processes whose command line names `extra_marker`
    (Chromium's crash handler leaves the tree on purpose but still belongs to the browser)."""
    procs = all_processes()
    tree, frontier = {root}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, p in procs.items():
            if p["ppid"] == parent and pid not in tree:
                tree.add(pid)
                frontier.append(pid)
    if extra_marker:
        for pid, p in procs.items():
            if extra_marker in p["cmd"] and pid not in tree:
                tree.add(pid)
                for child, q in procs.items():
                    if q["ppid"] == pid:
                        tree.add(child)
    return {pid: procs[pid] for pid in tree if pid in procs}


def pss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


UNIQUE_MEMORY = None


def unique_kib(pids):
    """Resident memory of the processes with each physical page counted once (bench/unique_memory)."""
    out = subprocess.run([str(UNIQUE_MEMORY), *map(str, pids)], capture_output=True, text=True)
    if out.returncode != 0:
        raise BenchError(f"unique_memory: {out.stderr.strip()}")
    return int(out.stdout.split()[0])


def pss_by_mapping(pids):
    """Pss summed over the processes per mapping: a library's name, or anonymous memory."""
    totals = {}
    for pid in pids:
        name = None
        try:
            lines = Path(f"/proc/{pid}/smaps").read_text().splitlines()
        except OSError:
            continue
        for line in lines:
            first = line.split(maxsplit=5)
            if len(first) >= 5 and "-" in first[0] and ":" in first[3]:
                path = first[5].strip() if len(first) == 6 else ""
                if not path or path.startswith("[anon") or path == "[heap]":
                    name = "anonymous (heaps, JS, caches)"
                elif path.startswith("/memfd:") or path.startswith("/dev/shm") or "(deleted)" in path:
                    name = "shared memory"
                elif path.startswith("["):
                    name = path
                else:
                    name = os.path.basename(path)
            elif line.startswith("Pss:") and name:
                totals[name] = totals.get(name, 0) + int(line.split()[1])
    return totals


def process_label(p):
    kind = re.search(r"--type=([\w-]+)", p["cmd"])
    return f"{p['name']}:{kind.group(1)}" if kind else p["name"]


def end_tree(proc, marker=None, grace=5.0):
    tree = process_tree(proc.pid, marker)
    try:
        os.kill(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        pass
    for pid in tree:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if proc.poll() is None:
        proc.wait()
    # Let the dead children be reaped before the next run starts.
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and any(Path(f"/proc/{p}").exists() and pid_alive(p) for p in tree):
        time.sleep(0.05)


def pid_alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text()
        return state[state.rfind(")") + 2] != "Z"
    except OSError:
        return False


# --- waiting for the first records request ------------------------------------------------------

libc = ctypes.CDLL("libc.so.6", use_errno=True)
IN_MODIFY = 0x2


class LogWatch:
    """Wakes on every write to the service's request log (inotify), so waiting costs no CPU
    beside the program being measured."""

    def __init__(self, path):
        self.path = path
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, str(path).encode(), IN_MODIFY) < 0:
            raise BenchError("inotify on the service log failed")
        self.file = open(path, "rb")
        self.file.seek(0, os.SEEK_END)
        self.partial = b""

    def mark(self):
        self.file.seek(0, os.SEEK_END)
        self.partial = b""
        try:
            while os.read(self.fd, 4096):
                pass
        except BlockingIOError:
            pass

    def settle(self, quiet=1.0, limit=30.0):
        """Waits until the log has been still for `quiet` seconds: the service logs a request once
        it has answered, so a killed contestant's last request may still land after it is gone."""
        import select
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], quiet)
            if not ready:
                break
            try:
                while os.read(self.fd, 4096):
                    pass
            except BlockingIOError:
                pass
        self.mark()

    def wait_for(self, pattern, timeout):
        import select
        deadline = time.monotonic() + timeout
        while True:
            chunk = self.file.read()
            if chunk:
                lines = (self.partial + chunk).split(b"\n")
                self.partial = lines.pop()
                for line in lines:
                    if pattern.search(line.decode("utf-8", "replace")):
                        return time.monotonic()
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.25))
            if ready:
                try:
                    while os.read(self.fd, 4096):
                        pass
                except BlockingIOError:
                    pass


# --- the three contestants ----------------------------------------------------------------------

class Contestant:
    def __init__(self, name, argv, env, marker=None):
        self.name, self.argv, self.env, self.marker = name, argv, env, marker

    def launch(self):
        return subprocess.Popen(self.argv, env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True, cwd="/")


def time_to_home(contestant, watch, timeout=60, hold=0.0, memory=False):
    watch.settle()
    os.sync()  # what the last contestant left to write is not written during this one's start
    started = time.monotonic()
    proc = contestant.launch()
    seen = watch.wait_for(SLEEP_LIST_LINE, timeout)
    try:
        if seen is None:
            raise BenchError(f"{contestant.name}: no GET /api/sleep within {timeout} s "
                             "(not signed in, or the home screen never loaded)")
        pss = None
        if memory:
            time.sleep(hold)
            tree = process_tree(proc.pid, contestant.marker)
            pss = {pid: (process_label(p), pss_kib(pid)) for pid, p in tree.items()}
            pss["mappings"] = pss_by_mapping(tree)
            pss["unique"] = unique_kib(tree)
        return seen - started, pss
    finally:
        end_tree(proc, contestant.marker)


def env_with(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"))}
    env.update(extra)
    return env


def xdg_env(home, **extra):
    return env_with(HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"), XDG_CONFIG_HOME=str(home / ".config"),
                    XDG_CACHE_HOME=str(home / ".cache"), **extra)


class HostSession:
    """The automation build of the desktop program driven by WebKitWebDriver, as the end-to-end
    journeys drive it: the real window, the real bridge and scheme handler."""

    def __init__(self, build, home, extra_env=None):
        self.automation = build / "src-host" / "lunaro-automation"
        if not self.automation.exists():
            raise BenchError(f"{self.automation} is missing: build with -DLUNARO_BUILD_TESTS=ON")
        self.env = xdg_env(home, **(extra_env or {}))
        self.driver = self.conn = self.session = None

    def __enter__(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        for _ in range(100):
            try:
                self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                self.conn.request("GET", "/status")
                self.conn.getresponse().read()
                break
            except OSError:
                self.conn = None
                time.sleep(0.1)
        if self.conn is None:
            self.__exit__()
            raise BenchError("WebKitWebDriver did not start")
        return self

    def start(self):
        """Starts the program; returns time.time() just before, for figures "after start"."""
        started = time.time()
        self.session = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": str(self.automation), "args": []}}}})["sessionId"]
        self.cmd("POST", "/timeouts", {"script": 120000})
        return started

    def call(self, method, path, body=None):
        self.conn.request(method, path, body=json.dumps(body) if body is not None else None,
                          headers={"Content-Type": "application/json"})
        answer = json.loads(self.conn.getresponse().read() or b"{}")
        value = answer.get("value")
        if isinstance(value, dict) and "error" in value:
            raise BenchError(f"WebDriver {path}: {value.get('error')}: {str(value.get('message'))[:300]}")
        return value

    def cmd(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def run(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait(self, script, *args):
        """Runs `script` (whose value may be a promise) and answers what it resolves to."""
        return self.cmd("POST", "/execute/async", {"script": "const done = arguments[arguments.length - 1];"
                        f"(async () => {{ {script} }})().then(done, (e) => done({{error: String(e)}}))",
                        "args": list(args)})

    def pids(self):
        return process_tree(self.driver.pid) if self.driver else {}

    def __exit__(self, *exc):
        try:
            if self.session:
                self.call("DELETE", f"/session/{self.session}")
        except (BenchError, OSError, http.client.HTTPException):
            pass
        if self.driver:
            end_tree(self.driver)


def prepare_lunaro_home(build, home, tokens):
    """Puts the tokens into the web view's persistent localStorage through one WebDriver session
    against the automation build, so the release build starts signed in."""
    with HostSession(build, home) as host:
        host.start()
        host.run("localStorage.setItem('lunaro-token', arguments[0]);"
                 "localStorage.setItem('lunaro-refresh-token', arguments[1]);", tokens["token"], tokens["refresh"])
        # localStorage reaches the disk shortly after the write, not at once.
        time.sleep(2)


def prepare_chromium_profile(home, profile, user):
    """A user-data-dir signed in to browser mode, and a home whose NSS store trusts the local CA."""
    nssdb = home / ".pki" / "nssdb"
    nssdb.mkdir(parents=True, exist_ok=True)
    subprocess.run(["certutil", "-d", f"sql:{nssdb}", "-N", "--empty-password"], check=True, capture_output=True)
    subprocess.run(["certutil", "-d", f"sql:{nssdb}", "-A", "-n", "lunaro-local-ca", "-t", "C,,",
                    "-i", str(TLS / "ca.pem")], check=True, capture_output=True)
    env = env_with(HOME=str(home))
    r = subprocess.run(["node", str(BENCH / "browser_bench.mjs"), "prepare", "--origin", API,
                        "--profile", str(profile), "--user", user, "--password", PASSWORD,
                        "--flags", json.dumps(CHROMIUM_FLAGS)],
                       env=env, capture_output=True, text=True, cwd=ROOT)
    if r.returncode != 0:
        raise BenchError(f"preparing the Chromium profile failed: {r.stderr.strip()[-600:]}")


def browser_bench(ctx, mode, runs, user="decade", extra=()):
    """One mode of browser_bench.mjs, signed in as `user`, in the bench's Chromium."""
    return subprocess.run(["node", str(BENCH / "browser_bench.mjs"), mode, "--origin", API,
                           "--user", user, "--password", PASSWORD, "--runs", str(runs),
                           "--flags", json.dumps(CHROMIUM_FLAGS), *extra],
                          env=env_with(HOME=str(ctx.work / "home-chromium")), capture_output=True, text=True,
                          cwd=ROOT)


# --- the benchmarks -----------------------------------------------------------------------------

def fmt_ms(s):
    return f"{s * 1000:.0f}"


def spread(values, scale=1.0, digits=1):
    """min, median and max of the runs: what a figure is reported as."""
    v = [x * scale for x in values]
    return {"min": round(min(v), digits), "median": round(statistics.median(v), digits),
            "max": round(max(v), digits), "runs": [round(x, digits) for x in v]}


def contestants_for(ctx, user, nights):
    """lunaro (release), the bare window and Chromium in app mode, all signed in as `user`."""
    base = ctx.work / f"startup-{user}"
    home_l, home_b, home_c = (base / n for n in ("home-lunaro", "home-bare", "home-chromium"))
    for h in (home_l, home_b, home_c):
        h.mkdir(parents=True, exist_ok=True)
    say(f"· {nights:,} nights: signing the desktop program in (device flow, then localStorage through WebDriver)")
    prepare_lunaro_home(ctx.build, home_l, ctx.tokens[user])
    say(f"· {nights:,} nights: preparing a signed-in Chromium profile")
    profile = base / "chromium-profile"
    prepare_chromium_profile(home_c, profile, user)
    return [
        Contestant("lunaro", [str(ctx.build / "src-host" / "lunaro")], xdg_env(home_l)),
        # The floor asks for the same list with the same token and reads the same answer.
        Contestant("bare WebKitGTK", [str(ctx.build / "bench" / "bare_window"), f"{API}/api/sleep",
                                      str(TLS / "localhost.pem"), ctx.tokens[user]["token"]], xdg_env(home_b)),
        Contestant("Chromium --app", ["chromium", *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                                      f"--app={API}/"], env_with(HOME=str(home_c)), marker=str(profile)),
    ]


def bench_startup_and_memory(ctx, runs, histories=(30, 3650)):
    r = ctx.results
    watch = LogWatch(ctx.service.log)
    r["startup"] = {}
    for user, nights in (("bench", 30), ("decade", 3650)):
        if nights not in histories:
            continue
        contestants = contestants_for(ctx, user, nights)
        say(f"· {nights:,} nights: warming up (one run each, not counted)")
        for c in contestants:
            time_to_home(c, watch)
        # Interleaved, so a noisy stretch of the machine hits all three alike, and in every
        # order in turn: a launch right after Chromium's exit costs about 30 ms more. Cycling
        # through the six orders as itertools lists them, lunaro and the bare window follow
        # Chromium equally often, and each other, across rounds too; a plain rotation had lunaro
        # follow Chromium twice as often as the bare window. Rounds come in whole cycles.
        orders = list(itertools.permutations(contestants))
        n = -(-runs // len(orders)) * len(orders)
        times = {c.name: [] for c in contestants}
        for i in range(n):
            for c in orders[i % len(orders)]:
                t, _ = time_to_home(c, watch)
                times[c.name].append(t)
            say(f"  run {i + 1:2}/{n}: " + "  ".join(f"{c.name} {fmt_ms(times[c.name][-1])} ms" for c in contestants))
        fig = {name: spread(v, 1000, 0) for name, v in times.items()}
        fig["vs_bare"] = fig["lunaro"]["median"] / fig["bare WebKitGTK"]["median"]
        fig["vs_chromium"] = fig["lunaro"]["median"] / fig["Chromium --app"]["median"]
        r["startup"][nights] = fig
        say(f"start-up with {nights:,} nights to the first GET /api/sleep answered (min / median / max ms): "
            + ", ".join(f"{k} {v['min']:.0f} / {v['median']:.0f} / {v['max']:.0f}" for k, v in fig.items() if isinstance(v, dict)))
        say(f"  lunaro / bare = {fig['vs_bare']:.2f} (goal ≤ {GOALS['startup_vs_bare']}),"
            f" lunaro / Chromium = {fig['vs_chromium']:.2f}")
        if nights == 30:
            memory_contestants = contestants

    # Memory at rest with 30 nights; the desktop program also with WebKit's default acceleration
    # policy, which composites with OpenGL even on a software renderer.
    lunaro = memory_contestants[0]
    forced = Contestant("lunaro, acceleration default", lunaro.argv, {**lunaro.env, "LUNARO_ACCELERATION": "default"})
    mem = {}
    for c in [lunaro, forced, *memory_contestants[1:]]:
        uss, pss, detail = [], [], None
        for _ in range(3):
            _, sample = time_to_home(c, watch, hold=10.0, memory=True)
            mappings = sample.pop("mappings")
            unique = sample.pop("unique")
            uss.append(unique / 1024)
            pss.append(sum(k for _, k in sample.values()) / 1024)
            detail = sample
        mem[c.name] = {"unique": spread(uss), "pss": spread(pss)}
        by_name = {}
        for name, kib in detail.values():
            by_name[name] = by_name.get(name, 0) + kib
        say(f"memory at rest, {c.name}: unique {mem[c.name]['unique']['median']:.1f} MiB,"
            f" Pss {mem[c.name]['pss']['median']:.1f} MiB over {len(detail)} processes ("
            + ", ".join(f"{n} {k / 1024:.1f}" for n, k in sorted(by_name.items(), key=lambda x: -x[1])) + ")")
        top = sorted(mappings.items(), key=lambda x: -x[1])[:6]
        say("    Pss by mapping: " + ", ".join(f"{n} {k / 1024:.1f}" for n, k in top))
    mem["vs_chromium"] = mem["lunaro"]["unique"]["median"] / mem["Chromium --app"]["unique"]["median"]
    mem["pss_vs_chromium"] = mem["lunaro"]["pss"]["median"] / mem["Chromium --app"]["pss"]["median"]
    mem["default_vs_auto"] = mem["lunaro, acceleration default"]["unique"]["median"] / mem["lunaro"]["unique"]["median"]
    r["memory"] = mem
    say(f"  lunaro / Chromium = {mem['vs_chromium']:.2f} unique, {mem['pss_vs_chromium']:.2f} Pss"
        f" (goal ≤ {GOALS['memory_vs_chromium']} unique)")


def entry_script(dist):
    index = (dist / "index.html").read_text()
    m = re.search(r'<script[^>]+src="/?(assets/[^"]+\.js)"', index)
    if not m:
        raise BenchError("dist/index.html names no entry script")
    return dist / m.group(1)


def bench_size(ctx):
    r = ctx.results
    exe = ctx.build / "src-host" / "lunaro"
    stripped = ctx.work / "lunaro.stripped"
    subprocess.run(["strip", "-o", str(stripped), str(exe)], check=True)
    r["stripped_bytes"] = stripped.stat().st_size
    dist = ROOT / "dist"
    files = sorted(p for p in dist.rglob("*") if p.is_file())
    out = subprocess.run([str(ctx.build / "bench" / "brotli_size"), *map(str, files)],
                         check=True, capture_output=True, text=True).stdout
    sizes = {}
    for line in out.splitlines():
        raw, br, path = line.split(" ", 2)
        sizes[path] = (int(raw), int(br))
    entry = str(entry_script(dist))
    r["entry_raw"], r["entry_br"] = sizes[entry]
    r["assets_raw"] = sum(a for a, _ in sizes.values())
    r["assets_br"] = sum(b for _, b in sizes.values())
    r["asset_count"] = len(sizes)
    say(f"stripped lunaro: {r['stripped_bytes']:,} bytes (goal ≤ {GOALS['stripped_bytes']:,.0f})")
    say(f"entry script {Path(entry).name}: {r['entry_raw']:,} raw, {r['entry_br']:,} Brotli"
        f" (original design: 159,082 and 55,928)")
    say(f"all {len(sizes)} assets: {r['assets_raw']:,} raw, {r['assets_br']:,} Brotli")
    for path, (a, b) in sizes.items():
        say(f"  {Path(path).relative_to(dist)}: {a:,} → {b:,}")


def asset_figures(exe, out, env):
    """Median CPU and wall µs per benchmark of bench/asset_serving."""
    subprocess.run([str(exe), f"--benchmark_out={out}", "--benchmark_out_format=json",
                    "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
                    "--benchmark_min_time=0.2"], check=True, stdout=sys.stdout, env=env)
    figures = {}
    for b in json.loads(out.read_text())["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        # CPU time: on this shared machine wall time mostly measures the neighbours.
        figures[b["run_name"]] = (b["cpu_time"] * scale, b["real_time"] * scale)
    return figures


def bench_assets(ctx):
    exe = ctx.build / "bench" / "asset_serving"
    if not exe.exists():
        raise BenchError(f"{exe} is missing (the host's asset library was not found at configure time)")
    r = ctx.results
    host = asset_figures(exe, ctx.work / "asset_serving.json", os.environ)
    plain = asset_figures(exe, ctx.work / "asset_serving_default.json", env_with(LUNARO_BENCH_DEFAULT_MALLOC="1"))
    r["entry_document_us"], r["entry_document_wall_us"] = host["BM_EntryDocument"]
    r["entry_script_us"], r["entry_script_wall_us"] = host["BM_EntryScript"]
    r["entry_script_decoder_us"] = host["BM_EntryScriptDecoderOnly"][0]
    r["entry_script_default_malloc_us"] = plain["BM_EntryScript"][0]
    r["entry_script_decoder_default_malloc_us"] = plain["BM_EntryScriptDecoderOnly"][0]
    say(f"asset lookup + decompression per request (CPU): entry document {r['entry_document_us']:.1f} µs,"
        f" entry script {r['entry_script_us']:.1f} µs (goal ≤ {GOALS['entry_script_us']:.0f});"
        f" the Brotli decoder alone on the entry script {r['entry_script_decoder_us']:.1f} µs;"
        f" with glibc's default allocator settings {r['entry_script_default_malloc_us']:.1f} µs"
        f" and {r['entry_script_decoder_default_malloc_us']:.1f} µs")


def bench_import_memory(ctx):
    """Peak memory of reading an 8 MiB import or upload, streamed and as a JSON tree (bench/import_memory)."""
    exe = ctx.build / "bench" / "import_memory"
    if not exe.exists():
        raise BenchError(f"{exe} is missing (the service was not built)")
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = json.loads(line)
        key = "import_" + f["body"].replace(" ", "_")
        ctx.results[key + "_tree_mib"] = f["tree_mib"]
        ctx.results[key + "_streamed_mib"] = f["streamed_mib"]
        say(f"{f['body']} of {f['mib']:.1f} MiB, {f['rows']} rows: peak memory +{f['streamed_mib']:.1f} MiB"
            f" streamed, +{f['tree_mib']:.1f} MiB as a JSON tree")


LIST_CARD, RECENT_ROW, SLEEP_NAV = ".cards > .card", ".recent .rows > .row", ".sidebar .nav-item"


def main_thread_cpu(pids, name):
    """CPU seconds of the main threads (thread id = process id) of the processes called `name`."""
    ticks = 0
    for pid, p in pids.items():
        if p["name"] != name:
            continue
        try:
            stat = Path(f"/proc/{pid}/task/{pid}/stat").read_text()
        except OSError:
            continue
        rest = stat[stat.rfind(")") + 2:].split()
        ticks += int(rest[11]) + int(rest[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def host_history(ctx, runs, expected):
    """The same figures as in Chromium, in the desktop window (automation build, WebKitWebDriver).
    Each run starts the program afresh: the home from start, the click to the list, the main
    thread's load 10 to 15 s after the click, then the list and the home loaded as pages."""
    probe = (BENCH / "page_probe.js").read_text()
    home = ctx.work / "host-decade"
    home.mkdir(parents=True, exist_ok=True)
    prepare_lunaro_home(ctx.build, home, ctx.tokens["decade"])
    out = {"home_start": [], "home_start_late": 0, "list": [], "list_load": [], "home": []}

    def probe_load(host, sel, count):
        host.run(probe)
        host.run("return window.__bench.load(arguments[0], arguments[1])", sel, count)
        r = host.wait("return window.__bench.result")
        if not isinstance(r, dict) or "error" in r:
            raise BenchError(f"desktop window: {r}")
        return r

    failed = []
    for i in range(runs + 1):
        try:
            run = host_run(ctx, home, probe_load, expected)
        except BenchError as e:
            # WebKit's driver gives up on a page that is busy for long; the other runs still count.
            failed.append(str(e))
            say(f"  desktop run {i}/{runs} failed: {e}")
            continue
        if i == 0:
            continue  # warm-up: the first start after sign-in fills the program's caches
        started, r, listed, list_load, home_load = run
        out["home_start"].append(r["epoch_painted"] - started * 1000)
        out["home_start_late"] += bool(r.get("already"))
        out["list"].append(listed)
        out["list_load"].append(list_load)
        out["home"].append(home_load)
        say(f"  desktop run {i}/{runs}: home {out['home_start'][-1]:.0f} ms after start"
            f"{' (already shown when looked at)' if r.get('already') else ''};"
            f" list: first screen {listed['first_painted']:.0f}, all cards {listed['all_dom']:.0f},"
            f" painted {listed['all_painted']:.0f} ms, busy {100 * listed['busy']:.0f} %")
    if not out["list"]:
        raise BenchError("every run in the desktop window failed: " + "; ".join(failed)[:300])
    return out


def host_run(ctx, home, probe_load, expected):
    """One start of the desktop program: the home, the click to the list, its load after, reloads.
    It paints as the program chooses for this display, not as the driven build would by default."""
    with HostSession(ctx.build, home, {"LUNARO_ACCELERATION": "auto"}) as host:
        started = host.start()
        r = probe_load(host, RECENT_ROW, 5)
        origin = urllib.parse.urlsplit(host.cmd("GET", "/url"))
        origin = f"{origin.scheme}://{origin.netloc}"
        host.run("return window.__bench.click(arguments[0], arguments[1], arguments[2], arguments[3])",
                 SLEEP_NAV, "睡眠日志", LIST_CARD, expected)
        clicked = time.monotonic()
        listed = host.wait("return window.__bench.result")
        if not isinstance(listed, dict) or "error" in listed:
            raise BenchError(f"desktop window, list: {listed}")
        time.sleep(max(0.0, clicked + 10 - time.monotonic()))
        a = main_thread_cpu(host.pids(), "WebKitWebProces")
        time.sleep(5)
        listed["busy"] = (main_thread_cpu(host.pids(), "WebKitWebProces") - a) / 5
        host.cmd("POST", "/url", {"url": f"{origin}/sleep"})
        list_load = probe_load(host, LIST_CARD, expected)
        host.cmd("POST", "/url", {"url": f"{origin}/"})
        home_load = probe_load(host, RECENT_ROW, 5)
    return started, r, listed, list_load, home_load


def summarise_page(runs):
    """Probe results of several runs as spreads per figure."""
    keys = ("first_painted", "all_dom", "all_painted", "busy")
    return {k: spread([r[k] for r in runs], 1, 3 if k == "busy" else 0) for k in keys if all(k in r for r in runs)}


def bench_history(ctx, runs=3):
    token = ctx.tokens["decade"]["token"]
    api = Client(API)
    status, resp, body = api.request("GET", "/api/sleep", headers={"Authorization": f"Bearer {token}",
                                                                   "Accept-Encoding": "identity"})
    api.close()
    records = json.loads(body)
    r = ctx.results
    r["history_records"] = len(records)
    r["history_bytes"] = len(body)
    r["history_watch"] = sum(1 for x in records if x.get("device_session"))
    say(f"GET /api/sleep with {len(records)} records ({r['history_watch']} with a watch session): {len(body):,} bytes")
    proc = browser_bench(ctx, "history", runs)
    if proc.returncode != 0:
        raise BenchError(f"long history in Chromium failed: {proc.stderr.strip()[-600:]}")
    chromium = json.loads(proc.stdout.strip().splitlines()[-1])
    expected = chromium["list_cards"]
    h = {"cards": expected, "chromium": {
        "list": summarise_page(chromium["list"]), "list_load": summarise_page(chromium["list_load"]),
        "home": summarise_page(chromium["home"])}}
    r["history"] = h
    c = h["chromium"]["list"]
    say(f"Chromium, list of {expected} cards after the click (min / median / max ms): first screen painted"
        f" {fmt3(c['first_painted'])}, all in the page {fmt3(c['all_dom'])}, all painted {fmt3(c['all_painted'])};"
        f" main thread busy 10-15 s after: {fmt3(c.get('busy'), 100)} %")
    say(f"Chromium, desktop home loaded: five rows painted {fmt3(h['chromium']['home']['all_painted'])} ms")
    try:
        host = host_history(ctx, runs, expected)
    except BenchError as e:
        h["host_error"] = str(e)
        raise
    h["host"] = {"list": summarise_page(host["list"]), "list_load": summarise_page(host["list_load"]),
                 "home": summarise_page(host["home"]), "home_start": spread(host["home_start"], 1, 0),
                 "home_start_late": host["home_start_late"]}
    d = h["host"]["list"]
    say(f"desktop window, list after the click: first screen painted {fmt3(d['first_painted'])},"
        f" all in the page {fmt3(d['all_dom'])}, all painted {fmt3(d['all_painted'])};"
        f" busy 10-15 s after {fmt3(d['busy'], 100)} %")
    say(f"desktop window, home: five rows painted {fmt3(h['host']['home_start'])} ms after start,"
        f" {fmt3(h['host']['home']['all_painted'])} ms after a reload")
    h["ratio"] = {k: d[k]["median"] / max(c[k]["median"], 1e-9) for k in ("first_painted", "all_dom", "all_painted")}
    h["ratio"]["home"] = h["host"]["home"]["all_painted"]["median"] / h["chromium"]["home"]["all_painted"]["median"]
    say("  desktop / Chromium: " + ", ".join(f"{k} {v:.2f}" for k, v in h["ratio"].items()) + " (goal ≤ 1.5)")


READ_COST_SCRIPT = """
  const open = () => new Promise((resolve, reject) => {
    const r = indexedDB.open('lunaro-kept', 1)
    r.onsuccess = () => resolve(r.result)
    r.onerror = () => reject(r.error)
  })
  const idb = []
  let text = ''
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now()
    const db = await open()
    const kept = await new Promise((resolve, reject) => {
      const q = db.transaction('lists').objectStore('lists').getAll()
      q.onsuccess = () => resolve(q.result[0])
      q.onerror = () => reject(q.error)
    })
    JSON.parse(kept.text)
    idb.push(performance.now() - t0)
    db.close()
    text = kept.text
  }
  const local = []
  let stored = true
  try { localStorage.setItem('lunaro-bench-copy', text) } catch (e) { stored = String(e) }
  for (let i = 0; i < 5 && stored === true; i++) {
    const t0 = performance.now()
    JSON.parse(localStorage.getItem('lunaro-bench-copy'))
    local.push(performance.now() - t0)
  }
  localStorage.removeItem('lunaro-bench-copy')
  return { idb, local, stored, chars: text.length, nights: JSON.parse(text).length }
"""


def bench_offline(ctx, runs=8):
    """The desktop window with 3,650 nights kept on the device: the home's recent rows painted at
    start against the bare window's list answer, interleaved; then taps to the tonight card
    changed, with the service running and stopped."""
    probe = (BENCH / "page_probe.js").read_text()
    watch = LogWatch(ctx.service.log)
    home = ctx.work / "offline-decade"
    home.mkdir(parents=True, exist_ok=True)
    prepare_lunaro_home(ctx.build, home, ctx.tokens["decade"])
    home_b = ctx.work / "offline-bare"
    home_b.mkdir(parents=True, exist_ok=True)
    bare = Contestant("bare WebKitGTK", [str(ctx.build / "bench" / "bare_window"), f"{API}/api/sleep",
                                         str(TLS / "localhost.pem"), ctx.tokens["decade"]["token"]], xdg_env(home_b))

    def rows_painted(host):
        host.run(probe)
        host.run("return window.__bench.mark(arguments[0])", "lunaro-recent-rows")
        m = host.wait("return window.__bench.result")
        if not isinstance(m, dict) or "epoch" not in m:
            raise BenchError(f"desktop window, recent rows: {m}")
        return m

    def lunaro_start():
        """ms from the request that starts the program to the rows painted, and to the service's
        answer of its list (logged by the service, watched from before the start)."""
        watch.settle()
        os.sync()
        seen = {}
        waiter = threading.Thread(target=lambda: seen.update(t=watch.wait_for(SLEEP_LIST_LINE, 60)))
        mono, epoch = time.monotonic(), time.time()
        waiter.start()
        with HostSession(ctx.build, home, {"LUNARO_ACCELERATION": "auto"}) as host:
            started = host.start()
            m = rows_painted(host)
            painted = m["epoch"] - started * 1000
            # The page's own timeline from the program's start: what is native, what is the page's.
            steps.append({"page": m["origin"] - started * 1000, **{k: v + m["origin"] - started * 1000
                                                                   for k, v in m["steps"].items() if v is not None}})
            waiter.join()
            # The copy is written half a second after the answer: the next start finds this one.
            time.sleep(1.5)
        if seen.get("t") is None:
            raise BenchError("desktop window: no GET /api/sleep within 60 s")
        return painted, (seen["t"] - mono + epoch - started) * 1000

    steps = []
    say("· warming up: a start that answers the list and keeps it (not counted)")
    lunaro_start()
    time_to_home(bare, watch)
    steps.clear()
    painted, answered, floor = [], [], []
    for i in range(runs):
        order = [lunaro_start, lambda: time_to_home(bare, watch)[0] * 1000]
        for step in (order if i % 2 == 0 else order[::-1]):
            if step is lunaro_start:
                p, a = step()
                painted.append(p)
                answered.append(a)
            else:
                floor.append(step())
        say(f"  run {i + 1}/{runs}: rows painted {painted[-1]:.0f} ms (its list answered {answered[-1]:.0f} ms);"
            f" bare window's list answered {floor[-1]:.0f} ms")
    fig = {"rows_painted": spread(painted, 1, 0), "own_answer": spread(answered, 1, 0), "bare": spread(floor, 1, 0),
           "before_answer": sum(p < a for p, a in zip(painted, answered))}
    fig["vs_bare"] = fig["rows_painted"]["median"] / fig["bare"]["median"]
    # Hashed names differ between builds: a step is named by what it is, not by its file.
    named = [{re.sub(r"-[\w-]{8}\.(js|css)$", r".\1", k): v for k, v in s.items()} for s in steps]
    fig["steps"] = {k: spread([s[k] for s in named if k in s], 1, 0)
                    for k in sorted({k for s in named for k in s}, key=lambda k: statistics.median(
                        [s[k] for s in named if k in s]))}
    say("  where the start went (ms after the program's start): "
        + "; ".join(f"{k} {v['median']:.0f}" for k, v in fig["steps"].items()))
    say(f"start-up with a kept copy: rows painted {fmt3(fig['rows_painted'])} ms, before its own answer in"
        f" {fig['before_answer']}/{runs}; bare window {fmt3(fig['bare'])} ms; ratio {fig['vs_bare']:.2f}"
        f" (goal ≤ {GOALS['kept_home_vs_bare']})")

    labels = {"online": ("吃药", "入睡", "中途醒来"), "offline": ("吃药", "入睡", "中途醒来", "结束睡眠")}
    taps = {mode: {label: [] for label in names} for mode, names in labels.items()}
    with HostSession(ctx.build, home, {"LUNARO_ACCELERATION": "auto"}) as host:
        host.start()
        rows_painted(host)
        time.sleep(2)
        origin = urllib.parse.urlsplit(host.cmd("GET", "/url"))
        origin = f"{origin.scheme}://{origin.netloc}"
        # What reading the copy costs where it is kept (a fresh IndexedDB connection, the get and
        # the parse) against the same text in localStorage (warm: this page has read its area).
        cost = host.wait(READ_COST_SCRIPT)
        if not isinstance(cost, dict) or "idb" not in cost:
            raise BenchError(f"desktop window, read cost: {cost}")
        fig["read"] = {"idb": spread(cost["idb"], 1, 1), "local": spread(cost["local"], 1, 1) if cost["local"] else None,
                       "local_stored": cost["stored"], "chars": cost["chars"], "nights": cost["nights"]}
        say(f"reading the kept copy ({cost['nights']:,} nights, {cost['chars']:,} characters): IndexedDB"
            f" {fmt3(fig['read']['idb'])} ms; localStorage "
            + (fmt3(fig["read"]["local"]) + " ms" if cost["stored"] is True else f"not stored: {cost['stored']}"))

        def tap(label):
            # Until the card offers the button, enabled: the list reloaded after the last tap has
            # landed (after a reload the kept copy may show the night as it was before).
            ready = host.wait("for (let i = 0; i < 1200; i++) {"
                              " if ([...document.querySelectorAll('.tonight button')].some((b) =>"
                              " b.textContent.trim().startsWith(arguments[0]) && !b.disabled)) return true;"
                              " await new Promise((r) => setTimeout(r, 50)) } return false", label)
            if ready is not True:
                raise BenchError(f"desktop window: no {label} on the tonight card within 60 s")
            host.run(probe)
            host.run("return window.__bench.tap(arguments[0])", label)
            r = host.wait("return window.__bench.result")
            if not isinstance(r, dict) or "painted" not in r:
                raise BenchError(f"desktop window, tap {label}: {r}")
            return r["painted"]

        floor = []
        for _ in range(runs):
            host.run(probe)
            host.run("return window.__bench.floor()")
            floor.append(host.wait("return window.__bench.result")["painted"])
            time.sleep(0.2)
        fig["tap_floor"] = spread(floor, 1, 0)
        say(f"  floor: a click that changes a class, painted: {fmt3(fig['tap_floor'])} ms")
        try:
            for i in range(runs):
                for label in labels["online"]:
                    taps["online"][label].append(tap(label))
                    time.sleep(1.5)  # the list reloaded after the tap lands
                tap("结束睡眠")  # leaves for the night's detail
                time.sleep(1)
                host.cmd("POST", "/url", {"url": f"{origin}/"})
                rows_painted(host)
                time.sleep(2)
                say(f"  online {i + 1}/{runs}: " + ", ".join(f"{k} {v[-1]:.0f}" for k, v in taps["online"].items()) + " ms")
            ctx.service.stop()
            for i in range(runs):
                for label in labels["offline"]:
                    taps["offline"][label].append(tap(label))
                    time.sleep(0.5)
                say(f"  offline {i + 1}/{runs}: " + ", ".join(f"{k} {v[-1]:.0f}" for k, v in taps["offline"].items()) + " ms")
        finally:
            if ctx.service.proc.poll() is not None:
                ctx.service.start()
            time.sleep(3)  # the kept taps go now
    for mode in labels:
        every = [t for v in taps[mode].values() for t in v]
        fig[f"tap_{mode}"] = {"all": spread(every, 1, 0), **{k: spread(v, 1, 0) for k, v in taps[mode].items()}}
        say(f"tap to the tonight card changed, {mode}: {fmt3(fig[f'tap_{mode}']['all'])} ms ("
            + ", ".join(f"{k} {fig[f'tap_{mode}'][k]['median']:.0f}" for k in labels[mode])
            + f"; goal median ≤ {GOALS['tap_ms']:.0f})")
    ctx.results["offline"] = fig


def bench_trends(ctx, runs=5):
    """The trends screen in Chromium, when the interface has one: with a year of nights (the
    goal's history) and with ten years."""
    out = {}
    for user in ("year", "decade"):
        proc = browser_bench(ctx, "trends", runs, user)
        if proc.returncode != 0:
            tail = proc.stderr.strip()[-600:]
            if "waitForFunction" in tail and "Timeout" in tail:
                say("no \"趋势\" link on the list screen: no trends screen to measure")
                return
            raise BenchError(f"trends screen in Chromium ({user}) failed: {tail}")
        runs_out = json.loads(proc.stdout.strip().splitlines()[-1])
        f = out[user] = {"all_painted": spread([x["all_painted"] for x in runs_out], 1, 0),
                         "marks": runs_out[-1]["marks"]}
        say(f"trends screen, {USERS[user]:,} nights, click to charts drawn and painted: {mmm(f['all_painted'])} ms"
            f" ({f['marks']} svg elements)")
    ctx.results["trends"] = out


def bench_sleep_import(ctx, runs=3):
    """Another program's sleep on the trends screen: a generated 300 MB Apple Health export with
    ten years of a watch's nights (those of the `decade` user) among heart-rate records, from
    choosing the file to the preview in Chromium, the page's memory growth meanwhile, and the
    commit of its 3,650 nights. Runs last: the commit gives `decade` its watch nights."""
    export = ctx.build / "bench-seed" / "apple-health-export-300mb.xml"
    if not export.exists():
        export.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["node", str(BENCH / "apple_health_export.mjs"), str(export), "300", "3650"], check=True,
                       capture_output=True)
    proc = browser_bench(ctx, "sleep-import", runs, "decade", ("--file", str(export)))
    if proc.returncode != 0:
        raise BenchError(f"sleep import in Chromium failed: {proc.stderr.strip()[-600:]}")
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    f = ctx.results["sleep_import"] = {
        "bytes": export.stat().st_size,
        "sessions": out[0]["sessions"],
        "preview_ms": spread([x["preview_ms"] for x in out], 1, 0),
        "memory_growth_mib": spread([x["memory_growth_mib"] for x in out], 1, 0),
        "commit_ms": next(x["commit_ms"] for x in out if "commit_ms" in x),
    }
    say(f"sleep import, {f['bytes'] / 2**20:.0f} MB Apple Health export, {f['sessions']:,} sessions: preview after"
        f" {mmm(f['preview_ms'])} ms (≤ 10,000), page memory growth {mmm(f['memory_growth_mib'])} MiB (≤ 150),"
        f" commit {f['commit_ms']:.0f} ms (≤ 5,000)")


def fmt3(f, scale=1):
    if not f:
        return "—"
    return f"{f['min'] * scale:.0f} / {f['median'] * scale:.0f} / {f['max'] * scale:.0f}"


WAKE_LUA = """
wrk.method = "POST"
wrk.body = '{"woke_at":"%s","notes":""}'
wrk.headers["Content-Type"] = "application/json"
"""
BROWSER_ENCODING = "gzip, deflate, br"


def service_cpu(service):
    """CPU seconds the companion service has used so far."""
    stat = Path(f"/proc/{service.proc.pid}/stat").read_text()
    rest = stat[stat.rfind(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


def run_wrk(url, token, connections, seconds, script=None, headers=(), service=None):
    threads = min(connections, 2)
    argv = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
            "--timeout", "10s", "-H", f"Authorization: Bearer {token}"]
    for h in headers:
        argv += ["-H", h]
    if script:
        argv += ["-s", str(script)]
    cpu = service_cpu(service) if service else None
    out = subprocess.run([*argv, url], check=True, capture_output=True, text=True).stdout
    fig = {"connections": connections}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    fig["rps"] = float(m.group(1)) if m else 0.0
    for pct, value, unit in re.findall(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M):
        fig[f"p{pct}_ms"] = float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
    m = re.search(r"(\d+) requests in", out)
    fig["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    fig["non_2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors:(.*)", out)
    fig["socket_errors"] = m.group(1).strip() if m else ""
    if service and fig["requests"]:
        fig["cpu_ms"] = (service_cpu(service) - cpu) * 1000 / fig["requests"]
    return fig


def wrk_line(f):
    return (f"{f['rps']:.0f} req/s, p50 {f.get('p50_ms', 0):.2f} ms, p99 {f.get('p99_ms', 0):.2f} ms"
            + (f", service CPU {f['cpu_ms']:.2f} ms/request" if "cpu_ms" in f else "")
            + (f", {f['non_2xx']} non-2xx" if f["non_2xx"] else "")
            + (f", socket errors {f['socket_errors']}" if f["socket_errors"] else ""))


# --- clients that hold connections: idle keep-alive ones and slow senders ------------------------

def tls_socket(source, port=API_PORT):
    """A TLS connection to the API port from loopback address `source`, so the service sees these
    clients as other machines than the one being timed (its per-address cap is not the point)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return tls_context().wrap_socket(raw, server_hostname="localhost")


def http_exchange(sock, method, path, token, body=b"", headers=()):
    """One request on an open connection; answers (status, body). Reads by Content-Length."""
    head = [f"{method} {path} HTTP/1.1", "Host: localhost:8443", f"Authorization: Bearer {token}", *headers]
    if body:
        head += ["Content-Type: application/json", f"Content-Length: {len(body)}"]
    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("connection closed before the answer")
        data += chunk
    header, _, rest = data.partition(b"\r\n\r\n")
    status = int(header.split(b" ", 2)[1])
    m = re.search(rb"(?im)^content-length:\s*(\d+)", header)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, rest


class Crowd:
    """`idle` keep-alive connections (one GET /api/me each, then silence) and `slow` clients that
    send a request's header one byte every two seconds, reconnecting when the service drops them."""

    def __init__(self, token, idle, slow):
        self.token, self.stop = token, threading.Event()
        self.idle, self.threads = [], []
        self.dropped = 0
        for _ in range(idle):
            try:
                sock = tls_socket("127.0.0.2")
                http_exchange(sock, "GET", "/api/me", token)
                self.idle.append(sock)
            except OSError:
                self.dropped += 1
        for _ in range(slow):
            t = threading.Thread(target=self._slow, daemon=True)
            t.start()
            self.threads.append(t)

    def _slow(self):
        request = f"GET /api/me HTTP/1.1\r\nHost: localhost:8443\r\nAuthorization: Bearer {self.token}\r\n".encode()
        while not self.stop.is_set():
            try:
                sock = tls_socket("127.0.0.3")
                for i in range(len(request)):
                    sock.sendall(request[i:i + 1])
                    if self.stop.wait(2.0):
                        break
                sock.close()
            except OSError:
                if self.stop.wait(0.5):
                    return

    def close(self):
        self.stop.set()
        for sock in self.idle:
            try:
                sock.close()
            except OSError:
                pass
        for t in self.threads:
            t.join(5)


def timed_requests(token, method, path, count, gap, body=b"", fresh=False, within=60.0, port=API_PORT):
    """Latencies (ms) of `count` requests `gap` seconds apart from 127.0.0.1, on one keep-alive
    connection, or each on a fresh one (TLS handshake included) with `fresh`; no more are started
    after `within` seconds (a service that stops answering costs a time-out each)."""
    lat, errors, sock = [], 0, None
    deadline = time.monotonic() + within
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        t = time.perf_counter()
        try:
            if sock is None or fresh:
                if sock:
                    sock.close()
                sock = tls_socket("127.0.0.1", port)
            status, _ = http_exchange(sock, method, path, token, body)
            if status >= 400:
                errors += 1
        except OSError:
            errors += 1
            sock = None
        lat.append((time.perf_counter() - t) * 1000)
        time.sleep(gap)
    if sock:
        sock.close()
    return lat, errors


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def latency_fig(lat, errors):
    return {"p50_ms": percentile(lat, 50), "p99_ms": percentile(lat, 99), "max_ms": max(lat),
            "min_ms": min(lat), "count": len(lat), "errors": errors}


def wake_during_reads(ctx, token, wake_path, wake_body, seconds, crowd=None, service=None, reader=None):
    """A wake-up POST every 200 ms while 64 connections read the 3,650-night list for `seconds`."""
    service = service or ctx.service
    reader = reader or ctx.tokens["decade"]["token"]
    reads = subprocess.Popen(["wrk", "-t", "2", "-c", "64", "-d", f"{seconds}s", "--latency", "--timeout", "10s",
                              "-H", f"Authorization: Bearer {reader}",
                              "-H", f"Accept-Encoding: {BROWSER_ENCODING}", f"{service.api()}/api/sleep"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(1.0)
    lat, errors = timed_requests(token, "POST", wake_path, int((seconds - 2) / 0.2), 0.2 - 0.002, wake_body,
                                 within=seconds - 2, port=service.ports[0])
    out = reads.communicate()[0]
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    e = re.search(r"Socket errors:(.*)", out)
    fig = latency_fig(lat, errors)
    fig["read_errors"] = (int(m.group(1)) if m else 0) + (sum(int(x) for x in re.findall(r"\d+", e.group(1))) if e else 0)
    fig["read_socket_errors"] = e.group(1).strip() if e else ""
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    fig["read_rps"] = float(m.group(1)) if m else 0.0
    return fig


def bench_service(ctx, seconds, load_seconds=60):
    token = ctx.tokens["decade"]["token"]
    api = Client(API)
    status, resp, _ = api.request("GET", "/api/sleep", headers={"Authorization": f"Bearer {token}"})
    etag = resp.getheader("ETag")
    # Wake-ups go to the small history's newest night, so the long list stays exactly as seeded.
    small = ctx.tokens["bench"]["token"]
    newest = api.json("GET", "/api/sleep", headers={"Authorization": f"Bearer {small}"})[0]
    api.close()
    # A wake-up inside that night, or the service rightly refuses it.
    woke = datetime.datetime.fromisoformat(newest["sleep_at"].replace("Z", "+00:00")) + datetime.timedelta(hours=1)
    woke_at = woke.strftime("%Y-%m-%dT%H:%M:%S.000Z")
    lua = ctx.work / "wake.lua"
    lua.write_text(WAKE_LUA % woke_at)
    wake_path = f"/api/sleep/{newest['id']}/wakes"
    wake_body = json.dumps({"woke_at": woke_at, "notes": ""}).encode()
    r = ctx.results
    sv = r["service"] = {"get": [], "get_br": [], "post": []}
    svc = ctx.service
    for c in (1, 8, 64):
        f = run_wrk(f"{API}/api/sleep", token, c, seconds, service=svc)
        sv["get"].append(f)
        say(f"GET /api/sleep (3,650 records), {c:2} connections, no Accept-Encoding: {wrk_line(f)}")
        f = run_wrk(f"{API}/api/sleep", token, c, seconds, headers=[f"Accept-Encoding: {BROWSER_ENCODING}"], service=svc)
        sv["get_br"].append(f)
        say(f"GET /api/sleep (3,650 records), {c:2} connections, Accept-Encoding: {BROWSER_ENCODING}: {wrk_line(f)}")
    if etag:
        f = run_wrk(f"{API}/api/sleep", token, 8, seconds, service=svc,
                    headers=[f"If-None-Match: {etag}", f"Accept-Encoding: {BROWSER_ENCODING}"])
        sv["not_modified"] = f
        say(f"GET /api/sleep unchanged (If-None-Match), 8 connections: {wrk_line(f)}")
    else:
        say("GET /api/sleep gives no ETag: no 304 path to measure")
    # The figures of a year out of ten (the trends screen's longest period), when the service has them.
    to = datetime.date.today() - datetime.timedelta(days=1)
    stats = f"/api/sleep/stats?from={to - datetime.timedelta(days=364)}&to={to}&tz=Asia/Shanghai"
    try:
        api = Client(API)
        status, _, _ = api.request("GET", stats, headers={"Authorization": f"Bearer {token}"})
        api.close()
    except OSError as e:
        status = f"nothing ({e})"
    if status == 200:
        for c in (1, 8):
            f = run_wrk(f"{API}{stats}", token, c, seconds, headers=[f"Accept-Encoding: {BROWSER_ENCODING}"], service=svc)
            sv.setdefault("stats", []).append(f)
            say(f"GET {stats}, {c} connection(s): {wrk_line(f)}")
    else:
        say(f"GET {stats} answered {status}: no stats to measure")
    for c in (1, 8, 64):
        f = run_wrk(f"{API}{wake_path}", small, c, seconds, lua, service=svc)
        sv["post"].append(f)
        say(f"POST /api/sleep/{{id}}/wakes, {c:2} connections: {wrk_line(f)}")

    try:
        under_load(ctx, sv, small, wake_path, wake_body, load_seconds)
    except OSError as e:
        # The old thread-per-connection front end may stop answering altogether here.
        sv["load_error"] = str(e)
        say(f"✗ under load: {e}")


def under_load(ctx, sv, small, wake_path, wake_body, load_seconds):
    f = sv["wake_under_load"] = wake_during_reads(ctx, small, wake_path, wake_body, load_seconds)
    say(f"wake-up POST every 200 ms during {load_seconds} s of 64 connections reading: p50 {f['p50_ms']:.1f} ms,"
        f" p99 {f['p99_ms']:.1f} ms, max {f['max_ms']:.1f} ms, {f['errors']} failed;"
        f" reads {f['read_rps']:.0f} req/s, {f['read_errors']} refused {f['read_socket_errors']}")
    crowd = Crowd(small, 8, 8)
    try:
        f = sv["wake_under_load_crowd"] = wake_during_reads(ctx, small, wake_path, wake_body, load_seconds)
    finally:
        crowd.close()
    say(f"  the same with 8 idle keep-alive and 8 slow clients attached: p50 {f['p50_ms']:.1f} ms,"
        f" p99 {f['p99_ms']:.1f} ms, max {f['max_ms']:.1f} ms, {f['errors']} failed;"
        f" reads {f['read_rps']:.0f} req/s, {f['read_errors']} refused")
    crowd = Crowd(small, 64, 64)
    try:
        time.sleep(3)
        lat, errors = timed_requests(small, "GET", "/api/me", 20, 0.25, fresh=True)
    finally:
        crowd.close()
    f = sv["me_crowd"] = latency_fig(lat, errors)
    f["idle_refused"] = crowd.dropped
    say(f"GET /api/me from a new client while 64 idle and 64 slow connections are attached"
        f" (TLS handshake included): min {f['min_ms']:.1f}, p50 {f['p50_ms']:.1f}, max {f['max_ms']:.1f} ms,"
        f" {errors} failed; {crowd.dropped} of the idle connections were refused")
    lat, errors = timed_requests(small, "GET", "/api/me", 20, 0.25, fresh=True)
    f = sv["me_alone"] = latency_fig(lat, errors)
    say(f"  the same with nothing attached: min {f['min_ms']:.1f}, p50 {f['p50_ms']:.1f}, max {f['max_ms']:.1f} ms")


# --- the service on PostgreSQL --------------------------------------------------------------------

PG_PORTS = ((8444, 9444), (8445, 9445))
PG_PASSWORD = "bench-role-2026"


def list_rounds(ctx, pg, cluster, token, seconds, rounds):
    """The 3,650-night list at 8 connections, SQLite's service then PostgreSQL's, `rounds` times:
    each round's ratio of service CPU per request, and PostgreSQL's own server CPU beside it."""
    enc = [f"Accept-Encoding: {BROWSER_ENCODING}"]
    out = {"sqlite": [], "postgres": [], "ratio": [], "total_ratio": []}
    for _ in range(rounds):
        fs = run_wrk(f"{API}/api/sleep", ctx.tokens["decade"]["token"], 8, seconds, headers=enc, service=ctx.service)
        before = cluster.cpu_seconds()
        fp = run_wrk(f"{pg.api()}/api/sleep", token, 8, seconds, headers=enc, service=pg)
        fp["server_cpu_ms"] = (cluster.cpu_seconds() - before) * 1000 / max(fp["requests"], 1)
        out["sqlite"].append(fs)
        out["postgres"].append(fp)
        out["ratio"].append(fp["cpu_ms"] / fs["cpu_ms"])
        out["total_ratio"].append((fp["cpu_ms"] + fp["server_cpu_ms"]) / fs["cpu_ms"])
        say(f"  SQLite {wrk_line(fs)}")
        say(f"  PostgreSQL {wrk_line(fp)}, PostgreSQL's own CPU {fp['server_cpu_ms']:.2f} ms/request")
    return out


def instances_rounds(services, tokens, seconds, rounds):
    """Requests per second at 64 connections on the 3,650-night list: one instance, then two on the
    same database with 32 connections each, `rounds` times."""
    enc = [f"Accept-Encoding: {BROWSER_ENCODING}"]
    one, two = [], []
    for _ in range(rounds):
        one.append(run_wrk(f"{services[0].api()}/api/sleep", tokens[0], 64, seconds, headers=enc)["rps"])
        figs = [None, None]

        def load(i):
            figs[i] = run_wrk(f"{services[i].api()}/api/sleep", tokens[i], 32, seconds, headers=enc)
        threads = [threading.Thread(target=load, args=(i,)) for i in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        two.append(figs[0]["rps"] + figs[1]["rps"])
        say(f"  one instance {one[-1]:.0f} req/s, two {two[-1]:.0f} req/s ({figs[0]['rps']:.0f} + {figs[1]['rps']:.0f})")
    return one, two


def bench_postgres(ctx, seconds, load_seconds, rounds=3):
    """The service on PostgreSQL 15 (a server of its own on a Unix socket, started here) beside
    SQLite's in the same run, on copies of the same nights."""
    sys.path.insert(0, str(ROOT / "service" / "tests"))
    from pg_cluster import Account, Cluster, Failed
    binary = ctx.service.binary
    usage = subprocess.run([str(binary), "--help"], capture_output=True, text=True).stdout
    if "--database" not in usage:
        say("skipped: this service build has no PostgreSQL backend (--database)")
        return
    account = Account()
    ctx.work.chmod(0o711)
    pgroot = ctx.work / "pg"
    pgroot.mkdir(mode=0o700)
    account.own(pgroot)
    cluster = Cluster(account, pgroot, "bench")
    services = []
    try:
        cluster.init("local all admin trust\nlocal lunaro lunaro scram-sha-256\n")
        cluster.configure(["max_connections = 100", "shared_buffers = 128MB"])
        cluster.start()
        cluster.service_database(PG_PASSWORD)
        credentials = ctx.work / "credentials"
        credentials.mkdir(mode=0o700)
        (credentials / "database-password").write_text(PG_PASSWORD + "\n")
        database = f"host={cluster.socket} dbname=lunaro user=lunaro"
        pg = Service(binary, ctx.service.client_id, ctx.work, "pg-a", PG_PORTS[0], database, credentials)
        services.append(pg)
        if " migrate" in usage:
            # The SQLite service's nights, as an operator moves up.
            copy = ctx.work / "sqlite-copy"
            shutil.copytree(ctx.service.data, copy)
            pg.cli("migrate", "--from", str(copy), "--to", database)
            say("· nights moved into PostgreSQL with `lunaro-service migrate`")
            pg.start()
        else:
            for user, nights in (("bench", 30), ("decade", 3650)):
                pg.add_user(user, user)
            pg.start()
            for user, nights in (("bench", 30), ("decade", 3650)):
                took = seed_nights(device_flow(pg.client_id, user, pg.issuer())["token"], nights, origin=pg.api())
                say(f"· seeding PostgreSQL: {nights:,} nights took {took:.1f} s")
        tokens = {u: device_flow(pg.client_id, u, pg.issuer())["token"] for u in ("bench", "decade")}
        r = ctx.results["postgres"] = {}

        say(f"GET /api/sleep (3,650 records), 8 connections, {rounds} rounds:")
        lr = r["list"] = list_rounds(ctx, pg, cluster, tokens["decade"], seconds, rounds)
        r["cpu_ratio"] = spread(lr["ratio"], 1, 2)
        r["total_ratio"] = spread(lr["total_ratio"], 1, 2)
        say(f"service CPU per request, PostgreSQL / SQLite: {mmm(r['cpu_ratio'], 1, 2)} (≤ 1.5);"
            f" with PostgreSQL's own CPU {mmm(r['total_ratio'], 1, 2)}")

        api = Client(pg.api())
        newest = api.json("GET", "/api/sleep", headers={"Authorization": f"Bearer {tokens['bench']}"})[0]
        api.close()
        woke = datetime.datetime.fromisoformat(newest["sleep_at"].replace("Z", "+00:00")) + datetime.timedelta(hours=1)
        wake_body = json.dumps({"woke_at": woke.strftime("%Y-%m-%dT%H:%M:%S.000Z"), "notes": ""}).encode()
        f = r["wake_under_load"] = wake_during_reads(ctx, tokens["bench"], f"/api/sleep/{newest['id']}/wakes", wake_body,
                                                     load_seconds, service=pg, reader=tokens["decade"])
        say(f"wake-up POST every 200 ms during {load_seconds} s of 64 connections reading, on PostgreSQL:"
            f" p50 {f['p50_ms']:.1f} ms, p99 {f['p99_ms']:.1f} ms (≤ 100), max {f['max_ms']:.1f} ms,"
            f" {f['errors']} failed; reads {f['read_rps']:.0f} req/s, {f['read_errors']} refused")

        second = Service(binary, ctx.service.client_id, ctx.work, "pg-b", PG_PORTS[1], database, credentials)
        services.append(second)
        second.start()
        say(f"GET /api/sleep (3,650 records), 64 connections, one instance and two on one database, {rounds} rounds:")
        one, two = instances_rounds(services, [tokens["decade"], device_flow(pg.client_id, "decade", second.issuer())["token"]],
                                    seconds, rounds)
        r["one_rps"], r["two_rps"] = spread(one, 1, 0), spread(two, 1, 0)
        r["two_vs_one"] = spread([b / a for a, b in zip(one, two)], 1, 2)
        say(f"two instances / one: {mmm(r['two_vs_one'], 1, 2)}")
    except Failed as e:
        raise BenchError(str(e))
    finally:
        for svc in services:
            svc.stop()
        cluster.stop()


# --- a large POST through the host's bridge ------------------------------------------------------

# The page's side of `bridgeFetch` (web/api/bridge.ts) for a body of `n` bytes: encode, send,
# read the answer to its end flag. Answers the milliseconds it took.
BRIDGE_POST = """
const [url, n, form] = arguments;
const invoke = window.__LUNARO__.invoke;
const text = 'x'.repeat(n);
const started = performance.now();
const bytes = form === 'text' ? null : new TextEncoder().encode(text);
// Sent as the interface sends a body (web/api/bridge.ts), inside the timed span: the text
// itself where the bridge takes it, else encoded.
const base64 = (b) => {
  let binary = '';
  for (let i = 0; i < b.length; i += 0x8000) binary += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
  return btoa(binary);
};
const data = form === 'text' ? { text } : form === 'array' ? Array.from(bytes) : base64(bytes);
const rid = await invoke('plugin:http|fetch', { clientConfig: {
  method: 'POST', url, headers: [['Content-Type', 'application/octet-stream']], data } });
const answer = await invoke('plugin:http|fetch_send', { rid });
for (;;) {
  const chunk = await invoke('plugin:http|fetch_read_body', { rid: answer.rid });
  const b = chunk instanceof Uint8Array ? chunk : Uint8Array.from(chunk);
  if (b.length === 0 || b[b.length - 1] === 1) break;
}
if (answer.status >= 400) throw new Error('status ' + answer.status);
return performance.now() - started;
"""


class Sink:
    """An HTTPS server on the API's port that reads a request's whole body and answers its length:
    the far end of the POSTs, so both sides pay only for moving the bytes."""

    def __init__(self):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                left = int(self.headers.get("Content-Length", 0))
                while left > 0:
                    left -= len(self.rfile.read(min(left, 1 << 20)))
                body = b"{}"
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(TLS / "localhost.pem"), str(TLS / "localhost-key.pem"))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", API_PORT), Handler)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def bench_bridge_post(ctx, runs=5):
    """1 MiB and 8 MiB POSTs from the desktop window's page through the bridge, against the same
    request made by libsoup directly (bench/soup_post.c), to a sink on the API's port."""
    r = ctx.results["bridge_post"] = {}
    url = f"{API}/bench-sink"
    sink = Sink()
    try:
        home = ctx.work / "host-post"
        home.mkdir(parents=True, exist_ok=True)
        with HostSession(ctx.build, home) as host:
            host.start()
            form = None
            for size in (1 << 20, 8 << 20):
                direct = subprocess.run([str(ctx.build / "bench" / "soup_post"), url, str(size), str(runs + 1),
                                         str(TLS / "ca.pem")], capture_output=True, text=True)
                if direct.returncode != 0:
                    raise BenchError(f"soup_post: {direct.stderr.strip()}")
                soup = [float(x) for x in direct.stdout.split()][1:]
                bridge = []
                for i in range(runs + 1):
                    for attempt in ([form] if form else ["text", "base64", "array"]):
                        # The body as the bridge takes it: the text, else base64 text, else an array of numbers.
                        try:
                            ms = host.wait(BRIDGE_POST, url, size, attempt)
                        except BenchError as e:
                            ms = {"error": str(e)}
                        if not (isinstance(ms, dict) and "error" in ms):
                            form = attempt
                            break
                    if isinstance(ms, dict):
                        raise BenchError(f"POST through the bridge: {ms['error']}")
                    if i:
                        bridge.append(ms)
                f = r[size] = {"bridge": spread(bridge, 1, 1), "soup": spread(soup, 1, 1), "form": form}
                f["ratio"] = f["bridge"]["median"] / f["soup"]["median"]
                say(f"POST of {size >> 20} MiB: through the bridge ({form}) {mmm(f['bridge'], 1, 1)} ms,"
                    f" libsoup directly {mmm(f['soup'], 1, 1)} ms; ratio {f['ratio']:.2f} (goal ≤ 3)")
    finally:
        sink.close()


# --- the README ---------------------------------------------------------------------------------

def verdict(value, goal, below=True):
    if value is None:
        return ""
    return "✓" if (value <= goal if below else value < goal) else "✗"


def mmm(f, scale=1.0, digits=0):
    """A figure's cell: min / median / max."""
    if not f:
        return "—"
    return " / ".join(f"{f[k] * scale:,.{digits}f}" for k in ("min", "median", "max"))


def only_steps(r):
    return [k for k, key in (("startup", "startup"), ("history", "history"), ("service", "service")) if key in r]


def summary_lines(ctx):
    """The top of bench/README.md: what a person waits for, in this run, in a few lines."""
    r = ctx.results
    out = [f"Run of {ctx.date} (commit `{ctx.commit}`), medians; goals in brackets.", ""]
    try:
        s30, s3650 = r["startup"][30], r["startup"][3650]
        out.append(f"- **Opening the program**: the home asks for its nights {s30['lunaro']['median'] / 1000:.2f} s after"
                   f" start with 30 nights, {s3650['lunaro']['median'] / 1000:.2f} s with 3,650; the bare WebKitGTK window"
                   f" making the same request takes {s30['bare WebKitGTK']['median'] / 1000:.2f} s and"
                   f" {s3650['bare WebKitGTK']['median'] / 1000:.2f} s ({s30['vs_bare']:.2f}× and {s3650['vs_bare']:.2f}×;"
                   f" ≤ 1.05×), Chromium in app mode {s30['Chromium --app']['median'] / 1000:.2f} s.")
    except KeyError:
        pass
    h = r.get("history", {})
    if "host" in h:
        d, c = h["host"], h["chromium"]
        out.append(f"- **The home with ten years of nights**: its five recent rows are painted"
                   f" {d['home_start']['median'] / 1000:.2f} s after the desktop program starts (≤ 1 s).")
        out.append(f"- **Opening the list of 3,650 nights**: the first screen is painted"
                   f" {c['list']['first_painted']['median']:.0f} ms after the click in Chromium (≤ 300 ms) and"
                   f" {d['list']['first_painted']['median']:.0f} ms in the desktop window; every card is in the page after"
                   f" {c['list']['all_dom']['median'] / 1000:.2f} s and {d['list']['all_dom']['median'] / 1000:.2f} s (≤ 1.5 s);"
                   f" from 10 s after the click the page's main thread is busy"
                   f" {100 * c['list']['busy']['median']:.0f} % and {100 * d['list']['busy']['median']:.0f} % of the time (≤ 10 %).")
    m = r.get("memory")
    if m:
        out.append(f"- **Memory at rest**: {m['lunaro']['unique']['median']:.0f} MiB of physical pages for the desktop"
                   f" program, {m['Chromium --app']['unique']['median']:.0f} MiB for Chromium in app mode"
                   f" ({m['vs_chromium']:.2f}×; ≤ 0.75×); {m['lunaro, acceleration default']['unique']['median']:.0f} MiB"
                   f" if the program let WebKit composite with OpenGL on this software renderer.")
    sv = r.get("service")
    if sv:
        g8 = {f["connections"]: f for f in sv["get_br"]}[8]
        w = sv.get("wake_under_load", {"p99_ms": float("nan")})
        out.append(f"- **The service**: the 3,650-night list at 8 connections with a browser's headers answers in"
                   f" {g8.get('p50_ms', 0):.1f} ms at the median (≤ 10 ms), {g8.get('cpu_ms', 0):.1f} ms of service CPU each (≤ 3);"
                   f" a tap (wake-up POST) while 64 connections read takes {w['p99_ms']:.0f} ms at p99 (≤ 100 ms);"
                   f" a new client's `GET /api/me` beside 64 idle and 64 slow connections"
                   f" {sv.get('me_crowd', {}).get('p50_ms', float('nan')):.0f} ms"
                   f" (max {sv.get('me_crowd', {}).get('max_ms', float('nan')):.0f}; ≤ 50 ms).")
    si = r.get("sleep_import")
    if si:
        out.append(f"- **Sleep from another program**: a {si['bytes'] / 2**20:.0f} MB Apple Health export with ten years of"
                   f" nights is previewed {si['preview_ms']['median'] / 1000:.1f} s after the file is chosen in Chromium"
                   f" (≤ 10 s), the page growing by {si['memory_growth_mib']['median']:.0f} MiB (≤ 150 MiB); its"
                   f" {si['sessions']:,} sessions are committed in {si['commit_ms'] / 1000:.1f} s (≤ 5 s).")
    return "\n".join(out)


def append_rows(ctx):
    r = ctx.results
    readme = BENCH / "README.md"
    text = readme.read_text()
    stamp = f"{ctx.date} `{ctx.commit}`"
    rows = {}
    for nights, s in sorted(r.get("startup", {}).items()):
        rows.setdefault("startup", []).append(
            f"| {stamp} | {nights:,} | {mmm(s['lunaro'])} | {mmm(s['bare WebKitGTK'])} | {mmm(s['Chromium --app'])}"
            f" | {s['vs_bare']:.2f} {verdict(s['vs_bare'], GOALS['startup_vs_bare'])}"
            f" | {s['vs_chromium']:.2f} |")
    if "memory" in r:
        m = r["memory"]
        cell = lambda k: f"{mmm(m[k]['unique'])} ({m[k]['pss']['median']:.0f})"
        rows["memory"] = [f"| {stamp} | {cell('lunaro')} | {cell('lunaro, acceleration default')}"
                          f" | {cell('bare WebKitGTK')} | {cell('Chromium --app')}"
                          f" | {m['vs_chromium']:.2f} {verdict(m['vs_chromium'], GOALS['memory_vs_chromium'])}"
                          f" ({m['pss_vs_chromium']:.2f}) |"]
    if "stripped_bytes" in r:
        rows["size"] = [f"| {stamp} | {r['stripped_bytes']:,} {verdict(r['stripped_bytes'], GOALS['stripped_bytes'])}"
                        f" | {r['entry_raw']:,} {verdict(r['entry_raw'], GOALS['entry_raw'], False)}"
                        f" | {r['entry_br']:,} {verdict(r['entry_br'], GOALS['entry_br'], False)}"
                        f" | {r['asset_count']} | {r['assets_raw']:,} | {r['assets_br']:,} |"]
    if "entry_script_us" in r:
        rows["assets"] = [f"| {stamp} | {r.get('entry_document_us', 0):.1f}"
                          f" | {r['entry_script_us']:.1f} {verdict(r['entry_script_us'], GOALS['entry_script_us'])}"
                          f" | {r.get('entry_script_decoder_us', 0):.1f}"
                          f" | {r['entry_script_us'] / max(r.get('entry_script_decoder_us', 1), 1e-9):.2f}"
                          f" | {r.get('entry_script_default_malloc_us', 0):.1f}"
                          f" | {r.get('entry_script_wall_us', 0):.1f} |"]
    if "history" in r:
        h = r["history"]
        out = []
        for who, label in (("chromium", "Chromium"), ("host", "desktop window")):
            if who not in h:
                out.append(f"| {stamp} | {label} | failed: {h.get('host_error', '?')[:120]} | | | | | |")
                continue
            d = h[who]
            lst = d["list"]
            goal_first = GOALS["list_first_ms"] if who == "chromium" else None
            out.append(f"| {stamp} | {label} | {mmm(lst['first_painted'])}"
                       + (f" {verdict(lst['first_painted']['median'], goal_first)}" if goal_first else "")
                       + f" | {mmm(lst['all_dom'])}"
                       + (f" {verdict(lst['all_dom']['median'], GOALS['list_all_ms'])}" if who == "chromium" else "")
                       + f" | {mmm(lst['all_painted'])} | {mmm(lst.get('busy'), 100)}"
                       + (f" {verdict(lst['busy']['median'], GOALS['busy'])}" if who == "chromium" and lst.get('busy') else "")
                       + f" | {mmm(d['home']['all_painted'])}"
                       + (f" | {mmm(d['home_start'])} {verdict(d['home_start']['median'], GOALS['home_ms'])}"
                          if "home_start" in d else " | —") + " |")
        q = h.get("ratio")
        if q:
                out.append(f"| {stamp} | desktop / Chromium | {q['first_painted']:.2f} {verdict(q['first_painted'], 1.5)}"
                       f" | {q['all_dom']:.2f} {verdict(q['all_dom'], 1.5)} | {q['all_painted']:.2f} {verdict(q['all_painted'], 1.5)}"
                       f" | | {q['home']:.2f} {verdict(q['home'], 1.5)} | |")
        rows["history"] = out
    if "service" in r:
        sv = r["service"]
        cell = lambda f: (f"{f['rps']:.0f} / {f.get('p50_ms', 0):.2f} / {f.get('p99_ms', 0):.1f} / {f.get('cpu_ms', 0):.2f}"
                          + (f" ({f['non_2xx']} refused)" if f["non_2xx"] else ""))
        out = []
        for key, label in (("get", "none"), ("get_br", BROWSER_ENCODING)):
            g = {f["connections"]: f for f in sv[key]}
            out.append(f"| {stamp} | {label} | {cell(g[1])} | {cell(g[8])}"
                       f" (p50 {verdict(g[8].get('p50_ms'), GOALS['service_p50_ms'])}, CPU {verdict(g[8].get('cpu_ms'), GOALS['service_cpu_ms'])})"
                       f" | {cell(g[64])} |")
        if "not_modified" in sv:
            f = sv["not_modified"]
            out.append(f"| {stamp} | 304 (If-None-Match) | | {cell(f)} {verdict(f.get('cpu_ms'), GOALS['service_304_cpu_ms'])} | |")
        p = {f["connections"]: f for f in sv["post"]}
        out.append(f"| {stamp} | POST wake-up | {cell(p[1])} | {cell(p[8])} | {cell(p[64])} |")
        rows["service"] = out
    if "service" in r and "me_alone" in r["service"]:
        sv = r["service"]
        w, c, me = sv["wake_under_load"], sv["wake_under_load_crowd"], sv["me_crowd"]
        lat = lambda f: f"{f['p50_ms']:.1f} / {f['p99_ms']:.1f} / {f['max_ms']:.1f}" + (f" ({f['errors']} failed)" if f["errors"] else "")
        rows["load"] = [f"| {stamp} | {lat(w)} {verdict(w['p99_ms'], GOALS['wake_p99_ms'])}"
                        f" | {w['read_rps']:.0f}, {w['read_errors']} {verdict(w['read_errors'], 0)}"
                        f" | {lat(c)} {verdict(c['p99_ms'], GOALS['wake_p99_ms'])} | {c['read_rps']:.0f}, {c['read_errors']}"
                        f" | {lat(me)} {verdict(me['max_ms'], GOALS['me_ms'])} | {lat(sv['me_alone'])} |"]
    if "trends" in r or "stats" in r.get("service", {}):
        st = {f["connections"]: f for f in r.get("service", {}).get("stats", [])}
        t = r.get("trends") or {}
        year, decade = t.get("year"), t.get("decade")
        rows["trends"] = [f"| {stamp} | " + (f"{st[1].get('p50_ms', 0):.2f} {verdict(st[1].get('p50_ms'), 20.0)} | {st[1].get('cpu_ms', 0):.2f}"
                                              f" | {st[8].get('p50_ms', 0):.2f}" if st else "— | — | —")
                          + f" | {mmm(year['all_painted']) + ' ' + verdict(year['all_painted']['median'], 300.0) if year else '—'}"
                          + f" | {mmm(decade['all_painted']) if decade else '—'} |"]
    if "postgres" in r and "two_vs_one" in r["postgres"]:
        q = r["postgres"]
        w = q["wake_under_load"]
        rows["postgres"] = [f"| {stamp} | {mmm(q['cpu_ratio'], 1, 2)} {verdict(q['cpu_ratio']['median'], GOALS['pg_cpu_ratio'])}"
                            f" | {mmm(q['total_ratio'], 1, 2)}"
                            f" | {w['p50_ms']:.1f} / {w['p99_ms']:.1f} / {w['max_ms']:.1f} {verdict(w['p99_ms'], GOALS['wake_p99_ms'])}"
                            f" | {mmm(q['one_rps'])} | {mmm(q['two_rps'])} | {mmm(q['two_vs_one'], 1, 2)} |"]
    if "bridge_post" in r and r["bridge_post"]:
        b = r["bridge_post"]
        rows["bridge"] = [f"| {stamp} | " + " | ".join(
            f"{mmm(b[z]['bridge'], 1, 1)} | {mmm(b[z]['soup'], 1, 1)} | {b[z]['ratio']:.2f} {verdict(b[z]['ratio'], 3.0)}"
            for z in (1 << 20, 8 << 20)) + " |"]
    if "offline" in r:
        o = r["offline"]
        def taps(mode):
            t = o[f"tap_{mode}"]
            each = ", ".join(f"{k} {v['median']:.0f}" for k, v in t.items() if k != "all")
            return f"{mmm(t['all'])} {verdict(t['all']['median'], GOALS['tap_ms'])} ({each})"

        rows["offline"] = [f"| {stamp} | {mmm(o['rows_painted'])} | {mmm(o['own_answer'])} ({o['before_answer']} of"
                           f" {len(o['rows_painted']['runs'])} before it) | {mmm(o['bare'])}"
                           f" | {o['vs_bare']:.2f} {verdict(o['vs_bare'], GOALS['kept_home_vs_bare'])}"
                           f" | {taps('online')} | {taps('offline')} | {mmm(o.get('tap_floor'))} |"]
    summary = summary_lines(ctx)
    if summary and "<!-- summary -->" in text and set(only_steps(r)) >= {"startup", "history", "service"}:
        a, b = text.index("<!-- summary -->"), text.index("<!-- /summary -->")
        text = text[:a] + "<!-- summary -->\n" + summary + "\n" + text[b:]
    for name, new_rows in rows.items():
        marker = f"<!-- rows:{name} -->"
        if marker not in text:
            raise BenchError(f"bench/README.md lacks the marker {marker}")
        text = text.replace(marker, "\n".join(new_rows) + f"\n{marker}")
    readme.write_text(text)
    say(f"appended rows to {len(rows)} tables of bench/README.md")


# --- driver ---------------------------------------------------------------------------------------

class Context:
    pass


def client_id_of(build):
    cache = (build / "CMakeCache.txt").read_text()
    m = re.search(r"^LUNARO_OIDC_CLIENT_ID:STRING=(.*)$", cache, re.M)
    if not m:
        raise BenchError(f"no LUNARO_OIDC_CLIENT_ID in {build}/CMakeCache.txt")
    return m.group(1).strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=str(ROOT / "build-bench"))
    ap.add_argument("--only", default="startup,size,assets,history,offline,trends,service,postgres,bridge,imports,import-memory",
                    help="comma-separated: startup (with memory), size, assets, history, offline (the kept nights"
                         " at start, taps online and offline), trends, service, postgres (the service on PostgreSQL"
                         " beside SQLite), bridge,"
                         " imports (another program's sleep export), import-memory (reading an 8 MiB import)")
    ap.add_argument("--runs", type=int, default=24, help="start-up rounds, rounded up to a multiple of 6")
    ap.add_argument("--wrk-seconds", type=int, default=8)
    ap.add_argument("--load-seconds", type=int, default=60, help="the wake-up POSTs during 64 connections of reads")
    ap.add_argument("--history-runs", type=int, default=6)
    ap.add_argument("--trends-runs", type=int, default=5)
    ap.add_argument("--offline-runs", type=int, default=8)
    ap.add_argument("--startup-nights", default="30,3650", help="the histories start-up is timed with")
    ap.add_argument("--no-readme", action="store_true", help="print only; leave bench/README.md alone")
    args = ap.parse_args()
    only = set(args.only.split(","))

    ctx = Context()
    ctx.build = Path(args.build).resolve()
    global UNIQUE_MEMORY
    UNIQUE_MEMORY = ctx.build / "bench" / "unique_memory"
    ctx.results = {}
    ctx.date = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    ctx.commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                                text=True).stdout.strip() or "?"
    ctx.work = Path(tempfile.mkdtemp(prefix="lunaro-bench-"))
    started = time.monotonic()
    failures = []
    service = None
    try:
        if only & {"size"}:
            run_step("size", bench_size, ctx, failures=failures)
        if only & {"assets"}:
            run_step("asset serving", bench_assets, ctx, failures=failures)
        if only & {"startup", "history", "offline", "trends", "service", "postgres", "imports"}:
            service = Service(ctx.build / "service" / "lunaro-service", client_id_of(ctx.build), ctx.work)
            ctx.service = service
            seed_data(service, full=True)
            service.start()
            ctx.tokens = {u: device_flow(service.client_id, u) for u in USERS}
            if "startup" in only:
                run_step("start-up and memory", bench_startup_and_memory, ctx, args.runs,
                         tuple(int(n) for n in args.startup_nights.split(",")), failures=failures)
            if "history" in only:
                run_step("long history", bench_history, ctx, args.history_runs, failures=failures)
            if "offline" in only:
                run_step("kept nights and taps", bench_offline, ctx, args.offline_runs, failures=failures)
            if "trends" in only:
                run_step("trends screen", bench_trends, ctx, args.trends_runs, failures=failures)
            if "service" in only:
                run_step("companion service", bench_service, ctx, args.wrk_seconds, args.load_seconds, failures=failures)
            if "postgres" in only:
                run_step("companion service on PostgreSQL", bench_postgres, ctx, args.wrk_seconds, args.load_seconds,
                         failures=failures)
            if "imports" in only:
                run_step("sleep import", bench_sleep_import, ctx, failures=failures)
    except BenchError as e:
        failures.append(str(e))
        say(f"✗ {e}")
    finally:
        if service:
            service.stop()
    if "bridge" in only:
        run_step("POST through the bridge", bench_bridge_post, ctx, failures=failures)
    if "import-memory" in only:
        run_step("import memory", bench_import_memory, ctx, failures=failures)
    if not args.no_readme and ctx.results:
        append_rows(ctx)
    (ROOT / "build-bench").mkdir(exist_ok=True)
    (ROOT / "build-bench" / "bench-results.json").write_text(json.dumps(ctx.results, indent=2, ensure_ascii=False))
    say(f"done in {time.monotonic() - started:.0f} s; figures in build-bench/bench-results.json")
    if failures:
        say("failed: " + "; ".join(failures))
        say(f"work folder kept for a look: {ctx.work}")
        return 1
    shutil.rmtree(ctx.work, ignore_errors=True)
    return 0


def run_step(title, fn, ctx, *args, failures):
    say(f"\n== {title} ==")
    try:
        if hasattr(ctx, "service"):
            check_ports_alone()
        fn(ctx, *args)
    except (BenchError, subprocess.CalledProcessError, OSError, KeyError, ValueError) as e:
        failures.append(f"{title}: {e}")
        say(f"✗ {title}: {e}")


if __name__ == "__main__":
    sys.exit(main())
