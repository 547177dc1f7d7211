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
    "startup_vs_bare": 1.15,
    "startup_vs_chromium": 0.6,
    "memory_vs_chromium": 0.5,
    "stripped_bytes": 1.5 * 1024 * 1024,
    "entry_raw": 159_082,
    "entry_br": 55_928,
    "entry_script_us": 200.0,
    "list_ms": 300.0,
    "service_p50_ms": 10.0,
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


def check_ports_alone():
    for port in (API_PORT, IDP_PORT):
        if listeners(port) > 1:
            raise BenchError(f"another program listens on port {port} beside our service "
                             "(the end-to-end tests?); the figures would be mixed: run again when it has ended")


class Service:
    def __init__(self, binary, client_id, work):
        self.binary, self.client_id, self.work = binary, client_id, work
        self.data = work / "service-data"
        self.log = work / "service.log"
        self.proc = None

    def cli(self, *args, stdin=None):
        r = subprocess.run([str(self.binary), *args], input=stdin, capture_output=True, text=True, cwd=ROOT)
        if r.returncode != 0:
            raise BenchError(f"lunaro-service {' '.join(args[:2])} failed: {r.stderr.strip() or r.stdout.strip()}")
        return r.stdout

    def add_user(self, name, display):
        self.cli("user", "add", name, "--data", str(self.data), "--display-name", display,
                 stdin=f"{PASSWORD}\n{PASSWORD}\n")

    def start(self, nosync=False):
        """`nosync` runs the service with fsync turned into a no-op (eatmydata), for seeding only:
        thousands of durable commits would otherwise take minutes on this disk."""
        for port in (API_PORT, IDP_PORT):
            if listeners(port):
                raise BenchError(f"port {port} is in use (the end-to-end tests or `make run`?): stop that first")
        self.data.mkdir(parents=True, exist_ok=True)
        self.log.touch()
        self.stderr = open(self.work / "service.stderr", "w")
        self.proc = subprocess.Popen(
            [*(["eatmydata"] if nosync else []), str(self.binary), "serve", "--data", str(self.data),
             "--api-listen", f"127.0.0.1:{API_PORT}", "--idp-listen", f"127.0.0.1:{IDP_PORT}",
             "--tls-cert", str(TLS / "localhost.pem"), "--tls-key", str(TLS / "localhost-key.pem"),
             "--client-id", self.client_id, "--web-root", str(ROOT / "dist"),
             "--id-token-ttl", "86400", "--log", str(self.log)],
            cwd=ROOT, stdout=self.stderr, stderr=self.stderr, start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BenchError(f"lunaro-service exited with {self.proc.returncode}: "
                                 + (self.work / "service.stderr").read_text()[-400:])
            try:
                c = Client(ISSUER)
                status, _, _ = c.request("GET", urllib.parse.urlsplit(ISSUER).path + ".well-known/openid-configuration")
                c.close()
                if status == 200:
                    check_ports_alone()
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise BenchError("lunaro-service did not answer on its ports within 20 s")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def device_flow(client_id, username):
    """Signs in the way the desktop program does, approving through the verification page."""
    idp = Client(ISSUER)
    disco = idp.json("GET", urllib.parse.urlsplit(ISSUER).path + ".well-known/openid-configuration")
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


def seed_nights(token, nights, wake_every=5):
    """`nights` finished nights ending last night, oldest first, as the interface would write them."""
    api = Client(API)
    auth = {"Authorization": f"Bearer {token}"}
    midnight = datetime.datetime.now().replace(hour=0, minute=0, second=0, microsecond=0).timestamp()
    started = time.monotonic()
    for n in range(nights, 0, -1):
        base = midnight - n * 86400
        med = base - 3600 + (n * 37 % 50) * 60          # 23:00 give or take
        asleep = med + (15 + n * 13 % 40) * 60
        woke = asleep + (6 * 3600 + (n * 53 % 120) * 60)
        created = api.json("POST", "/api/sleep", {"medication_at": iso(med), "sleep_at": iso(asleep),
                                                  "wake_at": iso(woke), "notes": "" if n % 3 else "睡前读书半小时"}, auth)
        rid = created["id"]
        if n % wake_every == 0:
            api.json("POST", f"/api/sleep/{rid}/wakes", {"woke_at": iso(asleep + 3 * 3600)}, auth)
    api.close()
    return time.monotonic() - started


def seed_data(service, full):
    """Users and nights, written once per service build and copied from then on: each write
    costs the service more as the history grows, so ten years take minutes to write."""
    import hashlib
    digest = hashlib.sha256(service.binary.read_bytes()).hexdigest()[:16]
    cache = service.binary.parent.parent / "bench-seed" / f"{digest}-{'full' if full else 'small'}"
    if not full and cache.with_name(f"{digest}-full").is_dir():
        cache = cache.with_name(f"{digest}-full")
    if cache.is_dir():
        shutil.copytree(cache, service.data)
        say(f"· nights copied from {cache.relative_to(cache.parent.parent)}")
        return
    service.add_user("bench", "Bench")
    service.add_user("decade", "Ten Years")
    service.start(nosync=True)
    try:
        tokens = {u: device_flow(service.client_id, u) for u in ("bench", "decade")}
        say(f"· seeding: 30 nights took {seed_nights(tokens['bench']['token'], 30):.1f} s")
        if full:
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
    watch.mark()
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
        return seen - started, pss
    finally:
        end_tree(proc, contestant.marker)


def env_with(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"))}
    env.update(extra)
    return env


def prepare_lunaro_home(build, home, tokens):
    """Puts the tokens into the web view's persistent localStorage through one WebDriver session
    against the automation build, so the release build starts signed in."""
    automation = build / "src-host" / "lunaro-automation"
    if not automation.exists():
        raise BenchError(f"{automation} is missing: build with -DLUNARO_BUILD_TESTS=ON")
    env = env_with(HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"),
                   XDG_CONFIG_HOME=str(home / ".config"), XDG_CACHE_HOME=str(home / ".cache"))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        conn = None
        for _ in range(100):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                conn.request("GET", "/status")
                conn.getresponse().read()
                break
            except OSError:
                conn = None
                time.sleep(0.1)
        if conn is None:
            raise BenchError("WebKitWebDriver did not start")

        def call(method, path, body=None):
            conn.request(method, path, body=json.dumps(body) if body is not None else None,
                         headers={"Content-Type": "application/json"})
            answer = json.loads(conn.getresponse().read() or b"{}")
            value = answer.get("value")
            if isinstance(value, dict) and "error" in value:
                raise BenchError(f"WebDriver {path}: {value.get('error')}: {value.get('message')}")
            return value

        session = call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": str(automation), "args": []}}}})["sessionId"]
        try:
            call("POST", f"/session/{session}/execute/sync", {
                "script": "localStorage.setItem('lunaro-token', arguments[0]);"
                          "localStorage.setItem('lunaro-refresh-token', arguments[1]);"
                          "return location.origin;",
                "args": [tokens["token"], tokens["refresh"]]})
            # localStorage reaches the disk shortly after the write, not at once.
            time.sleep(2)
        finally:
            call("DELETE", f"/session/{session}")
    finally:
        driver.terminate()
        try:
            driver.wait(5)
        except subprocess.TimeoutExpired:
            driver.kill()


def prepare_chromium_profile(home, profile):
    """A user-data-dir signed in to browser mode, and a home whose NSS store trusts the local CA."""
    nssdb = home / ".pki" / "nssdb"
    nssdb.mkdir(parents=True, exist_ok=True)
    subprocess.run(["certutil", "-d", f"sql:{nssdb}", "-N", "--empty-password"], check=True, capture_output=True)
    subprocess.run(["certutil", "-d", f"sql:{nssdb}", "-A", "-n", "lunaro-local-ca", "-t", "C,,",
                    "-i", str(TLS / "ca.pem")], check=True, capture_output=True)
    env = env_with(HOME=str(home))
    r = subprocess.run(["node", str(BENCH / "browser_bench.mjs"), "prepare", "--origin", API,
                        "--profile", str(profile), "--user", "bench", "--password", PASSWORD,
                        "--flags", json.dumps(CHROMIUM_FLAGS)],
                       env=env, capture_output=True, text=True, cwd=ROOT)
    if r.returncode != 0:
        raise BenchError(f"preparing the Chromium profile failed: {r.stderr.strip()[-600:]}")


# --- the benchmarks -----------------------------------------------------------------------------

def fmt_ms(s):
    return f"{s * 1000:.0f}"


def bench_startup_and_memory(ctx, runs):
    home_l, home_b, home_c = (ctx.work / n for n in ("home-lunaro", "home-bare", "home-chromium"))
    for h in (home_l, home_b, home_c):
        h.mkdir(parents=True, exist_ok=True)
    say("· signing the desktop program in (device flow, then localStorage through WebDriver)")
    prepare_lunaro_home(ctx.build, home_l, ctx.tokens["bench"])
    say("· preparing a signed-in Chromium profile")
    profile = ctx.work / "chromium-profile"
    prepare_chromium_profile(home_c, profile)

    xdg = lambda h: dict(HOME=str(h), XDG_DATA_HOME=str(h / ".local/share"),
                         XDG_CONFIG_HOME=str(h / ".config"), XDG_CACHE_HOME=str(h / ".cache"))
    contestants = [
        Contestant("lunaro", [str(ctx.build / "src-host" / "lunaro")], env_with(**xdg(home_l))),
        Contestant("bare WebKitGTK", [str(ctx.build / "bench" / "bare_window"), f"{API}/api/sleep",
                                      str(TLS / "localhost.pem")], env_with(**xdg(home_b))),
        Contestant("Chromium --app", ["chromium", *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                                      f"--app={API}/"], env_with(HOME=str(home_c)), marker=str(profile)),
    ]
    watch = LogWatch(ctx.service.log)
    say("· warming up (one run each, not counted)")
    for c in contestants:
        time_to_home(c, watch)
    times = {c.name: [] for c in contestants}
    for i in range(runs):
        # Interleaved, so a noisy stretch of the machine hits all three alike.
        for c in contestants:
            t, _ = time_to_home(c, watch)
            times[c.name].append(t)
        say(f"  run {i + 1:2}/{runs}: " + "  ".join(f"{c.name} {fmt_ms(times[c.name][-1])} ms" for c in contestants))
    med = {name: statistics.median(v) for name, v in times.items()}
    r = ctx.results
    r["startup_ms"] = {k: round(v * 1000, 1) for k, v in med.items()}
    r["startup_vs_bare"] = med["lunaro"] / med["bare WebKitGTK"]
    r["startup_vs_chromium"] = med["lunaro"] / med["Chromium --app"]
    say(f"start-up to the first GET /api/sleep, median of {runs}: "
        + ", ".join(f"{k} {fmt_ms(v)} ms" for k, v in med.items()))
    say(f"  lunaro / bare = {r['startup_vs_bare']:.2f} (goal ≤ {GOALS['startup_vs_bare']}),"
        f" lunaro / Chromium = {r['startup_vs_chromium']:.2f} (goal ≤ {GOALS['startup_vs_chromium']})")

    mem = {}
    for c in contestants:
        samples, detail = [], None
        for _ in range(3):
            _, pss = time_to_home(c, watch, hold=10.0, memory=True)
            mappings = pss.pop("mappings")
            samples.append(sum(k for _, k in pss.values()))
            detail = pss
        mem[c.name] = statistics.median(samples)
        by_name = {}
        for name, kib in detail.values():
            by_name[name] = by_name.get(name, 0) + kib
        say(f"memory at rest, {c.name}: {mem[c.name] / 1024:.1f} MiB Pss over {len(detail)} processes ("
            + ", ".join(f"{n} {k / 1024:.1f}" for n, k in sorted(by_name.items(), key=lambda x: -x[1])) + ")")
        top = sorted(mappings.items(), key=lambda x: -x[1])[:6]
        say("    by mapping: " + ", ".join(f"{n} {k / 1024:.1f}" for n, k in top))
    r["memory_mib"] = {k: round(v / 1024, 1) for k, v in mem.items()}
    r["memory_vs_chromium"] = mem["lunaro"] / mem["Chromium --app"]
    say(f"  lunaro / Chromium = {r['memory_vs_chromium']:.2f} (goal ≤ {GOALS['memory_vs_chromium']})")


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


def bench_assets(ctx):
    exe = ctx.build / "bench" / "asset_serving"
    if not exe.exists():
        raise BenchError(f"{exe} is missing (the host's asset library was not found at configure time)")
    out = ctx.work / "asset_serving.json"
    subprocess.run([str(exe), f"--benchmark_out={out}", "--benchmark_out_format=json",
                    "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
                    "--benchmark_min_time=0.2"], check=True, stdout=sys.stdout)
    data = json.loads(out.read_text())
    r = ctx.results
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        # CPU time: on this shared machine wall time mostly measures the neighbours.
        us, wall = b["cpu_time"] * scale, b["real_time"] * scale
        name = b["run_name"]
        if name.startswith("BM_EntryDocument"):
            r["entry_document_us"], r["entry_document_wall_us"] = us, wall
        elif name.startswith("BM_EntryScriptDecoderOnly"):
            r["entry_script_decoder_us"] = us
        elif name.startswith("BM_EntryScript"):
            r["entry_script_us"], r["entry_script_wall_us"] = us, wall
    say(f"asset lookup + decompression per request (CPU): entry document {r.get('entry_document_us', 0):.1f} µs,"
        f" entry script {r.get('entry_script_us', 0):.1f} µs (goal ≤ {GOALS['entry_script_us']:.0f});"
        f" the Brotli decoder alone on the entry script {r.get('entry_script_decoder_us', 0):.1f} µs")


def bench_history(ctx):
    token = ctx.tokens["decade"]["token"]
    api = Client(API)
    status, resp, body = api.request("GET", "/api/sleep", headers={"Authorization": f"Bearer {token}",
                                                                   "Accept-Encoding": "identity"})
    api.close()
    records = json.loads(body)
    r = ctx.results
    r["history_records"] = len(records)
    r["history_bytes"] = len(body)
    say(f"GET /api/sleep with {len(records)} records: {len(body):,} bytes")
    env = env_with(HOME=str(ctx.work / "home-chromium"))
    proc = subprocess.run(["node", str(BENCH / "browser_bench.mjs"), "history", "--origin", API,
                           "--user", "decade", "--password", PASSWORD, "--runs", "3",
                           "--flags", json.dumps(CHROMIUM_FLAGS)],
                          env=env, capture_output=True, text=True, cwd=ROOT)
    if proc.returncode != 0:
        raise BenchError(f"long history in Chromium failed: {proc.stderr.strip()[-600:]}")
    figures = json.loads(proc.stdout.strip().splitlines()[-1])
    r.update(figures)
    say(f"list screen, {figures.get('list_cards')} cards: {figures['list_ms']:.0f} ms after an in-app navigation,"
        f" {figures['list_load_ms']:.0f} ms after loading /sleep (goal ≤ {GOALS['list_ms']:.0f})")
    say(f"desktop home with the long history: {figures['home_ms']:.0f} ms after loading /")


WAKE_LUA = """
wrk.method = "POST"
wrk.body = '{"woke_at":"%s","notes":""}'
wrk.headers["Content-Type"] = "application/json"
"""


def run_wrk(url, token, connections, seconds, script=None):
    threads = min(connections, 2)
    argv = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
            "--timeout", "10s", "-H", f"Authorization: Bearer {token}"]
    if script:
        argv += ["-s", str(script)]
    out = subprocess.run([*argv, url], check=True, capture_output=True, text=True).stdout
    fig = {"connections": connections}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    fig["rps"] = float(m.group(1)) if m else 0.0
    for pct, value, unit in re.findall(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M):
        fig[f"p{pct}_ms"] = float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    fig["non_2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors:(.*)", out)
    fig["socket_errors"] = m.group(1).strip() if m else ""
    return fig


def bench_service(ctx, seconds):
    token = ctx.tokens["decade"]["token"]
    api = Client(API)
    newest = api.json("GET", "/api/sleep", headers={"Authorization": f"Bearer {token}"})[0]
    api.close()
    # A wake-up inside that night, or the service rightly refuses it.
    woke = datetime.datetime.fromisoformat(newest["sleep_at"].replace("Z", "+00:00")) + datetime.timedelta(hours=1)
    lua = ctx.work / "wake.lua"
    lua.write_text(WAKE_LUA % woke.strftime("%Y-%m-%dT%H:%M:%S.000Z"))
    newest = newest["id"]
    r = ctx.results
    r["service"] = {"get": [], "post": []}
    for c in (1, 8, 64):
        f = run_wrk(f"{API}/api/sleep", token, c, seconds)
        r["service"]["get"].append(f)
        say(f"GET /api/sleep (3,650 records), {c:2} connections: {f['rps']:.0f} req/s,"
            f" p50 {f.get('p50_ms', 0):.2f} ms, p90 {f.get('p90_ms', 0):.2f} ms, p99 {f.get('p99_ms', 0):.2f} ms"
            + (f", {f['non_2xx']} non-2xx" if f["non_2xx"] else "")
            + (f", socket errors {f['socket_errors']}" if f["socket_errors"] else ""))
    # Wake events go to a record of its own, so the list above is measured at exactly 3,650 nights.
    for c in (1, 8, 64):
        f = run_wrk(f"{API}/api/sleep/{newest}/wakes", token, c, seconds, lua)
        r["service"]["post"].append(f)
        say(f"POST /api/sleep/{{id}}/wakes, {c:2} connections: {f['rps']:.0f} req/s,"
            f" p50 {f.get('p50_ms', 0):.2f} ms, p90 {f.get('p90_ms', 0):.2f} ms, p99 {f.get('p99_ms', 0):.2f} ms"
            + (f", {f['non_2xx']} non-2xx" if f["non_2xx"] else ""))


# --- the README ---------------------------------------------------------------------------------

def verdict(value, goal, below=True):
    if value is None:
        return "—"
    return "✓" if (value <= goal if below else value < goal) else "✗"


def append_rows(ctx):
    r = ctx.results
    readme = BENCH / "README.md"
    text = readme.read_text()
    stamp = f"{ctx.date} `{ctx.commit}`"
    rows = {}
    if "startup_ms" in r:
        s, m = r["startup_ms"], r["memory_mib"]
        rows["startup"] = (f"| {stamp} | {s['lunaro']:.0f} | {s['bare WebKitGTK']:.0f} | {s['Chromium --app']:.0f}"
                           f" | {r['startup_vs_bare']:.2f} {verdict(r['startup_vs_bare'], GOALS['startup_vs_bare'])}"
                           f" | {r['startup_vs_chromium']:.2f} {verdict(r['startup_vs_chromium'], GOALS['startup_vs_chromium'])}"
                           f" | {m['lunaro']:.1f} | {m['bare WebKitGTK']:.1f} | {m['Chromium --app']:.1f}"
                           f" | {r['memory_vs_chromium']:.2f} {verdict(r['memory_vs_chromium'], GOALS['memory_vs_chromium'])} |")
    if "stripped_bytes" in r:
        rows["size"] = (f"| {stamp} | {r['stripped_bytes']:,} {verdict(r['stripped_bytes'], GOALS['stripped_bytes'])}"
                        f" | {r['entry_raw']:,} {verdict(r['entry_raw'], GOALS['entry_raw'], False)}"
                        f" | {r['entry_br']:,} {verdict(r['entry_br'], GOALS['entry_br'], False)}"
                        f" | {r['asset_count']} | {r['assets_raw']:,} | {r['assets_br']:,} |")
    if "entry_script_us" in r:
        rows["assets"] = (f"| {stamp} | {r.get('entry_document_us', 0):.1f}"
                          f" | {r['entry_script_us']:.1f} {verdict(r['entry_script_us'], GOALS['entry_script_us'])}"
                          f" | {r.get('entry_script_decoder_us', 0):.1f} | {r.get('entry_script_wall_us', 0):.1f} |")
    if "list_ms" in r:
        rows["history"] = (f"| {stamp} | {r['history_records']:,} | {r['history_bytes']:,}"
                           f" | {r['list_ms']:.0f} {verdict(r['list_ms'], GOALS['list_ms'])}"
                           f" | {r['list_load_ms']:.0f} | {r['home_ms']:.0f} |")
    if "service" in r:
        g = {f["connections"]: f for f in r["service"]["get"]}
        p = {f["connections"]: f for f in r["service"]["post"]}
        cell = lambda f: (f"{f['rps']:.0f} / {f.get('p50_ms', 0):.2f} / {f.get('p99_ms', 0):.1f}"
                          + (f" ({f['non_2xx']} refused)" if f["non_2xx"] else ""))
        rows["service"] = (f"| {stamp} | {cell(g[1])} | {cell(g[8])} {verdict(g[8].get('p50_ms'), GOALS['service_p50_ms'])}"
                           f" | {cell(g[64])} | {cell(p[1])} | {cell(p[8])} | {cell(p[64])} |")
    for name, row in rows.items():
        marker = f"<!-- rows:{name} -->"
        if marker not in text:
            raise BenchError(f"bench/README.md lacks the marker {marker}")
        text = text.replace(marker, f"{row}\n{marker}")
    readme.write_text(text)
    say(f"appended {len(rows)} rows to bench/README.md")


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
    ap.add_argument("--only", default="startup,size,assets,history,service",
                    help="comma-separated: startup (with memory), size, assets, history, service")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--wrk-seconds", type=int, default=8)
    ap.add_argument("--no-readme", action="store_true", help="print only; leave bench/README.md alone")
    args = ap.parse_args()
    only = set(args.only.split(","))

    ctx = Context()
    ctx.build = Path(args.build).resolve()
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
        if only & {"startup", "history", "service"}:
            service = Service(ctx.build / "service" / "lunaro-service", client_id_of(ctx.build), ctx.work)
            ctx.service = service
            seed_data(service, full=bool(only & {"history", "service"}))
            service.start()
            ctx.tokens = {u: device_flow(service.client_id, u) for u in ("bench", "decade")}
            if "startup" in only:
                run_step("start-up and memory", bench_startup_and_memory, ctx, args.runs, failures=failures)
            if "history" in only:
                run_step("long history", bench_history, ctx, failures=failures)
            if "service" in only:
                run_step("companion service", bench_service, ctx, args.wrk_seconds, failures=failures)
    except BenchError as e:
        failures.append(str(e))
        say(f"✗ {e}")
    finally:
        if service:
            service.stop()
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
