"""Two servers on one PostgreSQL with 1 000 simulated agents while PostgreSQL is restarted (fast and
immediate) and its postmaster killed: both servers stay up, no connected device is ever shown
offline, no offline alert opens, every action the API accepted reaches its device once, each server
takes its lock again, and a third server with a running server's id is still refused."""
import os
import time

import pytest

from cluster_harness import deliveries, held, online
from console_harness import Api, ApiError, Console, wait_for

AGENTS = 1000
LOCK_CLASS = 0x48584331  # the advisory lock class that names running servers


def server_locks(c):
    return int(c.pg.query("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = %d "
                          "AND objsubid = 2" % LOCK_CLASS)[0][0])


def login(server):
    api = Api(server.base, server.ca_file)
    api.login("admin", "correct horse battery")
    return api


def try_create(api, device_ids):
    """remote_desktop_start to the devices: the connection id by action id when accepted, None when
    refused with 503 (anything else fails the test)."""
    try:
        batch = api.post("/actions", {"type": "remote_desktop_start", "devices": device_ids,
                                      "params": {"user": "tester", "port": 3390}})
    except ApiError as e:
        assert e.status == 503, e
        return None
    except OSError:
        return None  # the answer was lost on the way: not counted as accepted
    listed = None
    while listed is None:
        try:
            listed = api.get("/actions?batch=%s&limit=1000" % batch["batch"])["actions"]
        except ApiError as e:
            assert e.status == 503, e
            time.sleep(0.5)
    return {a["id"]: a["params"]["connection_id"] for a in listed}


def answered(c, actions):
    ids = ",".join(str(i) for i in actions)
    states = dict(c.pg.query("SELECT state, COUNT(*) FROM actions WHERE id IN (%s) GROUP BY state" % ids))
    return states == {"answered": str(len(actions))}


def test_postgres_restarted_and_killed_under_agents_loses_no_device_lock_or_action(cluster):
    a, b = cluster.servers["a"], cluster.servers["b"]
    on_a, on_b = login(a), login(b)
    on_a.post("/alert-rules", {"name": "gone", "kind": "offline", "threshold": 0, "count": 1})
    lg = cluster.loadgen(AGENTS, "PF-", "received.log")
    wait_for(lambda: online(cluster) == AGENTS, timeout=180, what=lambda: "agents online: %d" % online(cluster))
    before = held(cluster)
    assert set(before) == {"a", "b"}, {k: len(v) for k, v in before.items()}
    assert server_locks(cluster) == 2
    accepted = {}

    faults = [("restart fast", lambda: cluster.pg.restart("fast")),
              ("restart immediate", lambda: cluster.pg.restart("immediate")),
              ("kill -9 of the postmaster", None)]
    for n, (what, fault) in enumerate(faults):
        # Devices of their own for each fault: an answer lost while the database is away leaves its
        # action waiting for the answer timeout, and the next request of its kind waits behind it.
        devices = {holder: ids[n * 60:(n + 1) * 60] for holder, ids in before.items()}
        # Actions in flight as the database goes: those accepted must arrive once.
        for api, holder in ((on_a, "b"), (on_b, "a")):
            got = try_create(api, devices[holder][:20])
            accepted.update(got or {})
        if fault:
            fault()
        else:
            cluster.pg.kill_postmaster()
            for api, holder in ((on_a, "b"), (on_b, "a")):
                got = try_create(api, devices[holder][20:40])  # refused or accepted, never a 500
                accepted.update(got or {})
            time.sleep(3)
            cluster.pg.start_again()

        # Each server takes its lock again, on its own.
        wait_for(lambda: server_locks(cluster) == 2, timeout=60, what="%s: both server locks taken again" % what)
        # For longer than the time a server gives another to take its lock again: every connected
        # device stays online on the server that holds it.
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            assert a.proc.poll() is None and b.proc.poll() is None, "%s: a server ended" % what
            assert held(cluster) == before, "%s: devices shown offline or moved: %s" % (
                what, {k: len(v) for k, v in held(cluster).items()})
            time.sleep(1)
        fresh = {}
        for api, holder in ((on_a, "b"), (on_b, "a")):
            got = wait_for(lambda: try_create(api, devices[holder][40:60]), timeout=60,
                           what="%s: actions accepted again" % what)
            fresh.update(got)
        wait_for(lambda: answered(cluster, fresh), timeout=60, what="%s: actions answered" % what)
        accepted.update(fresh)

    got = deliveries(lg)
    missing = [i for i, tie in accepted.items() if got[tie] != 1]
    assert not missing, "actions not received once: %s; states: %s" % (
        [(i, got[accepted[i]]) for i in missing],
        cluster.pg.query("SELECT a.id, a.state, a.sent_at, a.created_at, a.error, d.holder FROM actions a JOIN devices d "
                         "ON d.id = a.device_id WHERE a.id IN (%s)" % ",".join(str(i) for i in missing)))
    assert cluster.pg.query("SELECT COUNT(*) FROM alerts")[0][0] == "0", "a false offline alert"
    for server in (a, b):
        assert "of its devices marked offline" not in server.log(), server.log()[-3000:]

    # The lock is held again: a third server with a's id is refused.
    third = Console(os.path.join(cluster.root, "a2"), extra_conf={"server_id": "a"}, copy_of=a)
    with pytest.raises(RuntimeError) as refused:
        third.start()
    third.stop()
    assert "a running server already uses the server id 'a'" in str(refused.value)
    assert held(cluster) == before
