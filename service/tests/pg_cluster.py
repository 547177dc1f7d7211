"""PostgreSQL 15 servers of the service's own tests and benchmarks: a cluster made with initdb
in a folder of the caller's, run by an unprivileged account (initdb refuses root) and reached
only through a Unix socket in that folder, so nothing listens on a port."""

import os
import pwd
import shutil
import signal
import subprocess
import time
from pathlib import Path


class Failed(Exception):
    pass


def pg_bin(name):
    for d in (os.environ.get("PG_BINDIR", ""), "/usr/lib/postgresql/15/bin"):
        if d and Path(d, name).exists():
            return str(Path(d, name))
    found = shutil.which(name)
    if not found:
        raise Failed(f"{name} not found: install postgresql-15")
    return found


class Account:
    """Who runs the servers: this user, or `nobody` when this is root."""

    def __init__(self):
        self.switch = os.geteuid() == 0
        self.uid, self.gid = (pwd.getpwnam("nobody")[2:4]) if self.switch else (os.getuid(), os.getgid())

    def argv(self, *cmd):
        if not self.switch:
            return list(cmd)
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", "--", *cmd]

    def run(self, *cmd, input=None, check=True):
        r = subprocess.run(self.argv(*cmd), input=input, capture_output=True, text=True, cwd="/")
        if check and r.returncode != 0:
            raise Failed(f"{Path(cmd[0]).name} failed ({r.returncode}): {(r.stderr or r.stdout).strip()[-600:]}")
        return r

    def own(self, path):
        os.chown(path, self.uid, self.gid)


class Cluster:
    def __init__(self, account, root, name):
        self.account, self.name = account, name
        self.data = root / name
        self.socket = root / f"{name}-socket"
        self.log = root / f"{name}.log"
        self.socket.mkdir(mode=0o700)
        account.own(self.socket)

    def init(self, hba):
        """initdb with the superuser `admin`, and `hba` as the whole of pg_hba.conf."""
        self.account.run(pg_bin("initdb"), "-D", str(self.data), "-U", "admin", "--auth-local=trust",
                         "--auth-host=reject", "-E", "UTF8", "--locale=C.UTF-8")
        (self.data / "pg_hba.conf").write_text(hba)
        self.configure(["listen_addresses = ''", f"unix_socket_directories = '{self.socket}'"])

    def configure(self, lines):
        with open(self.data / "postgresql.conf", "a") as f:
            f.write("".join(f"{line}\n" for line in lines))

    def start(self):
        self.account.run(pg_bin("pg_ctl"), "start", "-w", "-t", "30", "-D", str(self.data), "-l", str(self.log))

    def stop(self):
        if (self.data / "postmaster.pid").exists():
            self.account.run(pg_bin("pg_ctl"), "stop", "-m", "immediate", "-D", str(self.data), check=False)

    def psql(self, sql, db="postgres", user="admin"):
        return self.account.run(pg_bin("psql"), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", str(self.socket),
                                "-U", user, "-d", db, "-c", sql).stdout.strip()

    def service_database(self, password):
        """The role `lunaro` and its database as service/README.md sets them up."""
        self.psql(f"CREATE ROLE lunaro LOGIN PASSWORD '{password}'")
        self.psql("CREATE DATABASE lunaro")
        self.psql("REVOKE ALL ON DATABASE lunaro FROM PUBLIC; GRANT CONNECT ON DATABASE lunaro TO lunaro;"
                  "CREATE SCHEMA lunaro AUTHORIZATION lunaro;", db="lunaro")

    def postmaster(self):
        return int((self.data / "postmaster.pid").read_text().split()[0])

    def processes(self):
        root = self.postmaster()
        return [root] + descendants(root)

    def cpu_seconds(self):
        """CPU the server has used so far, every process of it, ended backends included."""
        return sum(process_cpu(p, children=True) for p in [self.postmaster()]) + \
            sum(process_cpu(p) for p in descendants(self.postmaster()))

    def kill(self):
        """The host dies: the postmaster and every backend at once, nothing flushed or said."""
        pids = self.processes()
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while any(alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.02)
        return len(pids)


def process_cpu(pid, children=False):
    """CPU seconds of a process; with `children`, also of its ended and reaped children."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return 0.0
    rest = stat[stat.rfind(")") + 2:].split()
    ticks = int(rest[11]) + int(rest[12]) + ((int(rest[13]) + int(rest[14])) if children else 0)
    return ticks / os.sysconf("SC_CLK_TCK")


def descendants(pid):
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry.name))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def alive(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
