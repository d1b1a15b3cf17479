#!/usr/bin/python3
"""Demo step for several console servers: PostgreSQL in a temporary folder, two servers on its
database, HAProxy in front of them, a few simulated agents spread over both, and an action accepted
by one server for a device the other holds.

Usage: demo-cluster.py SCRATCH_FOLDER SUMMARY_FILE   (KZ_BUILD_DIR set by the caller)
"""
import os
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(os.environ.get("KZ_SOURCE_DIR", ROOT), "build", "console", "console")
os.environ.setdefault("KZ_CONSOLE_BIN", os.path.join(BUILD, "app", "halvex-console"))
os.environ.setdefault("KZ_LOADGEN_BIN", os.path.join(BUILD, "loadgen", "halvex-loadgen"))
sys.path.insert(0, os.path.join(ROOT, "console", "tests", "system"))

from cluster_harness import Cluster  # noqa: E402
from console_harness import ADMIN_PASSWORD, Api, wait_for  # noqa: E402

AGENTS = 20


def show(text):
    print("   | " + text, flush=True)


def note(text):
    print("   " + text, flush=True)


def main():
    scratch, results = sys.argv[1], sys.argv[2]
    root = os.path.join(scratch, "cluster")
    os.makedirs(root)
    started = time.monotonic()
    cluster = Cluster(root)
    try:
        note("PostgreSQL on a Unix socket in %s, servers a and b on its database, HAProxy on 127.0.0.1:%d "
             "(agents) and :%d (HTTPS):" % (cluster.pg.folder, cluster.balancer.agent_port, cluster.balancer.http_port))
        with open(cluster.balancer.config_path) as f:
            for line in f.read().splitlines():
                if line.strip():
                    show(line)
        cluster.loadgen(AGENTS, "DEMO-", "received.log")

        def online():
            return int(cluster.pg.query("SELECT COUNT(*) FROM devices WHERE online = 1")[0][0])

        wait_for(lambda: online() == AGENTS, timeout=60, what="the simulated agents")
        holders = cluster.holders()
        note("%d simulated agents connected through HAProxy; devices held per server: %s" % (AGENTS, holders))
        device_id, name = cluster.pg.query("SELECT id, name FROM devices WHERE holder = 'b' ORDER BY id LIMIT 1")[0]
        a = cluster.servers["a"]
        api = Api(a.base, a.ca_file)
        api.login("admin", ADMIN_PASSWORD)
        action = api.post("/actions", {"type": "system_info", "devices": [int(device_id)]})["actions"][0]
        note("POST /api/v1/actions to server a for %s, which server b holds: action %d" % (name, action))
        done = wait_for(lambda: (lambda x: x if x["state"] == "answered" else None)(api.get("/actions/%d" % action)),
                        timeout=30, what="the answer")
        show("state %s, created %d, answered %d (%d ms later), through server b" %
             (done["state"], done["created_at"], done["finished_at"], done["finished_at"] - done["created_at"]))
        with_login = Api(cluster.base, cluster.ca_file)
        with_login.login("admin", ADMIN_PASSWORD)
        total = with_login.get("/devices?online=true&limit=1")["total"]
        note("through HAProxy (no sticky sessions; the session is in the database): %d devices online" % total)
        with open(results, "a") as f:
            f.write("cluster: two servers on PostgreSQL behind HAProxy held %s; an action accepted by a was answered "
                    "through b in %d ms (%.0f s in all)\n" % (holders, done["finished_at"] - done["created_at"],
                                                             time.monotonic() - started))
    finally:
        cluster.close()


if __name__ == "__main__":
    main()
