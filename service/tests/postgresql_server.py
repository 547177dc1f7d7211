#!/usr/bin/env python3
"""The PostgreSQL 15 server of the service's ctest run.

    postgresql_server.py start DIR    a fresh cluster in DIR, started; the role `lunaro` may create
                                      databases (each test makes its own) and owns `lunaro_test`
    postgresql_server.py stop DIR     stops it and removes DIR

ctest runs them as the setup and the cleanup of the `postgresql` fixture. The cluster is made by
initdb as an unprivileged account (`nobody` when this is root) and listens only on a Unix socket
in DIR/cluster-socket. Durability is off: the tests never crash the server, and it is thrown away.
"""

import shutil
import sys
from pathlib import Path

from pg_cluster import Account, Cluster, Failed, pg_bin


def stop(account, root):
    data = root / "cluster"
    if (data / "postmaster.pid").exists():
        account.run(pg_bin("pg_ctl"), "stop", "-m", "fast", "-D", str(data), check=False)
    shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    action, root = sys.argv[1], Path(sys.argv[2]).resolve()
    account = Account()
    stop(account, root)  # whatever an interrupted run left behind
    if action == "stop":
        return
    root.mkdir(parents=True)
    account.own(root)
    cluster = Cluster(account, root, "cluster")
    cluster.init("local all all trust\n")
    # A synchronous standby is named that never comes: a test that turns synchronous_commit on
    # for its own connection sees a COMMIT that no standby confirms.
    cluster.configure(["max_connections = 300", "shared_buffers = 32MB", "fsync = off",
                       "synchronous_commit = off", "full_page_writes = off",
                       "synchronous_standby_names = 'absent_standby'"])
    cluster.start()
    cluster.psql("CREATE ROLE lunaro LOGIN CREATEDB")
    cluster.psql("CREATE DATABASE lunaro_test OWNER lunaro")
    print(f"PostgreSQL on {cluster.socket}")


if __name__ == "__main__":
    try:
        main()
    except Failed as e:
        sys.exit(f"postgresql_server: {e}")
