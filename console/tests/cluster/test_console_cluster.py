"""Two halvex-console servers on one PostgreSQL behind HAProxy, with 2 000 simulated agents: actions
cross from the server that accepts them to the one that holds the device, a server killed with
SIGKILL hands its agents to the other without losing an action or a report, and comes back."""
import base64
import hashlib
import hmac
import json
import signal
import struct
import time

from cluster_harness import deliveries, held, online
from console_harness import Api, ApiError, RawAgent, wait_for
from live_socket import LiveSocket

AGENTS = 2000


def create(api, device_ids):
    """remote_desktop_start to each device (one batch); the connection id of each action, by action id."""
    batch = api.post("/actions", {"type": "remote_desktop_start", "devices": device_ids,
                                  "params": {"user": "tester", "port": 3390}})
    assert batch["count"] == len(device_ids)
    listed = api.get("/actions?batch=%s&limit=1000" % batch["batch"])["actions"]
    return {a["id"]: a["params"]["connection_id"] for a in listed}


def states(c, action_ids):
    ids = ",".join(str(i) for i in action_ids)
    return dict(c.pg.query("SELECT state, COUNT(*) FROM actions WHERE id IN (%s) GROUP BY state" % ids))


def answered(c, actions):
    return states(c, actions) == {"answered": str(len(actions))}


def summary(lg):
    for line in lg.output().splitlines():
        if line.startswith('{"agents"'):
            return json.loads(line)
    raise AssertionError("no summary from the load tool:\n" + lg.output()[-2000:])


def login(base, ca_file):
    api = Api(base, ca_file)
    api.login("admin", "correct horse battery")
    return api


def test_actions_cross_servers_and_a_killed_server_loses_nothing(cluster):
    a, b = cluster.servers["a"], cluster.servers["b"]
    lg = cluster.loadgen(AGENTS, "CL-", "received.log")
    wait_for(lambda: online(cluster) == AGENTS, timeout=180, what=lambda: "agents online: %d" % online(cluster))
    holders = held(cluster)
    assert set(holders) == {"a", "b"} and len(holders["a"]) > 300 and len(holders["b"]) > 300, holders
    # HAProxy connects from 127.0.0.2 and names each agent (127.0.0.1) in a PROXY header.
    assert cluster.pg.query("SELECT DISTINCT split_part(address, ':', 1) FROM devices") == [["127.0.0.1"]]

    # Sessions live in the database: a login through HAProxy works on whichever server each request meets.
    through = login(cluster.base, cluster.ca_file)
    for _ in range(6):
        assert through.get("/session")["name"] == "admin"
    on_a, on_b = login(a.base, a.ca_file), login(b.base, b.ca_file)

    # Each server accepts actions for devices the other holds.
    first = {}
    first.update(create(on_b, holders["a"][:100]))
    first.update(create(on_a, holders["b"][:100]))
    first.update(create(through, holders["a"][100:150] + holders["b"][100:150]))
    wait_for(lambda: answered(cluster, first), timeout=120, what=lambda: "answers: %s" % states(cluster, first))
    got = deliveries(lg)
    assert all(got[tie] == 1 for tie in first.values()), "an action not sent exactly once"

    reports = {(r[0], r[1]): int(r[2]) for r in cluster.pg.query("SELECT device_id, kind, received_at FROM reports")}
    assert len(reports) >= AGENTS

    # Server a stops dead with actions for its devices just accepted by b: they wait in the queue (a
    # was woken but cannot send), then a is killed.
    a.proc.send_signal(signal.SIGSTOP)
    victims = held(cluster)["a"]
    pending = create(on_b, victims[150:350])
    assert states(cluster, pending) == {"queued": str(len(pending))}
    a.stop(kill=True)

    # Its agents come back through HAProxy to b, each on its first try after its own delay.
    wait_for(lambda: held(cluster).keys() == {"b"} and online(cluster) == AGENTS, timeout=150,
             what=lambda: "takeover: %s" % {k: len(v) for k, v in held(cluster).items()})
    wait_for(lambda: answered(cluster, pending), timeout=60, what=lambda: "answers: %s" % states(cluster, pending))
    got = deliveries(lg)
    for tie in list(first.values()) + list(pending.values()):
        assert got[tie] == 1, "connection id %s received %d times" % (tie, got[tie])

    # Listed once each: every name once, every one online.
    names = []
    for offset in (0, 1000):
        names += [d["name"] for d in through.get("/devices?limit=1000&offset=%d" % offset)["devices"] if d["online"]]
    assert len(names) == AGENTS and len(set(names)) == AGENTS

    # No stored report was lost.
    after = {(r[0], r[1]): int(r[2]) for r in cluster.pg.query("SELECT device_id, kind, received_at FROM reports")}
    assert all(key in after and after[key] >= at for key, at in reports.items())

    # The killed server, started again, takes new agents and sends actions to them.
    a.start()
    wait_for(lambda: cluster.balancer.up("a"), timeout=30, what="HAProxy to find a up again")
    fresh = cluster.loadgen(100, "CL2-", "received2.log")
    wait_for(lambda: online(cluster) == AGENTS + 100, timeout=120, what=lambda: "agents: %d" % online(cluster))
    back = held(cluster)["a"]
    assert back, "the restarted server holds no agent"
    again = create(on_b, back)
    wait_for(lambda: answered(cluster, again), timeout=60, what=lambda: "answers: %s" % states(cluster, again))
    assert all(deliveries(fresh)[tie] == 1 for tie in again.values())

    lg.close()
    s = summary(lg)
    assert s["reconnects"] == len(victims), s  # one reconnect per agent of a: none was turned away
    assert s["handshakes_failed"] == 0 and s["connect_failed"] == 0, s


def totp(secret, step):
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    digest = hmac.new(key, struct.pack(">Q", step), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    return "%06d" % ((struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000)


def test_a_one_time_code_used_on_one_server_is_refused_on_the_other(cluster):
    a, b = cluster.servers["a"], cluster.servers["b"]
    on_a = login(a.base, a.ca_file)
    secret = on_a.post("/account/totp")["secret"]
    step = int(time.time()) // 30
    on_a.post("/account/totp/confirm", {"code": totp(secret, step - 1)})  # one step of drift is allowed
    code = totp(secret, step)
    Api(b.base, b.ca_file).login("admin", "correct horse battery", code)  # good on b
    replay = Api(a.base, a.ca_file)
    try:
        replay.login("admin", "correct horse battery", code)
    except ApiError as e:
        assert e.status in (400, 401), e
    else:
        raise AssertionError("the code used on b was taken again on a")


def test_a_live_device_is_not_taken_by_another_server_and_a_dead_servers_devices_go_offline(cluster):
    a, b = cluster.servers["a"], cluster.servers["b"]

    def row(name):
        rows = cluster.pg.query("SELECT online, holder FROM devices WHERE name = '%s'" % name)
        return rows[0] if rows else None

    held = RawAgent(a, "PC-HELD")
    wait_for(lambda: row("PC-HELD") == ["1", "a"], what="the device online on a")
    # Its name from another connection on the other server: refused while a lives.
    thief = RawAgent(b, "PC-HELD")
    assert thief.closed_by_server(), "a second connection took a live device"
    assert row("PC-HELD") == ["1", "a"]

    # a dies; the device never comes back: b's sweep marks it offline (within the lease and sweep times).
    a.stop(kill=True)
    wait_for(lambda: row("PC-HELD") == ["0", ""], timeout=130, what=lambda: "offline: %s" % row("PC-HELD"))
    back = RawAgent(b, "PC-HELD")
    wait_for(lambda: row("PC-HELD") == ["1", "b"], what="the device online on b")
    held.close()
    thief.close()
    back.close()


def test_a_page_on_one_server_sees_live_events_of_a_device_held_by_the_other(cluster):
    a, b = cluster.servers["a"], cluster.servers["b"]
    on_b = login(b.base, b.ca_file)
    cookie = "hx_session=" + next(c.value for c in on_b.jar if c.name == "hx_session")
    agent = RawAgent(a, "PC-SEEN")
    wait_for(lambda: on_b.get("/devices?q=PC-SEEN")["devices"], what="the device listed on b")
    device = on_b.get("/devices?q=PC-SEEN")["devices"][0]["id"]

    live = LiveSocket(b.http_port, b.ca_file, cookie=cookie, origin="https://127.0.0.1:%d" % b.http_port)
    try:
        assert live.status == 101
        assert json.loads(live.receive())["type"] == "hello"
        live.send(json.dumps({"watch": [device]}))

        def next_of(kind, timeout=10.0):
            def look():
                message = json.loads(live.receive(timeout=timeout))
                return message if message.get("type") == kind and message.get("device") == device else None
            return look

        # The watch list may reach b after a first report: send until b relays one from a.
        def report_seen():
            agent.send({"PacketType": 3, "MachineName": "PC-SEEN", "AverageProcessorUsage": "41.00",
                        "AverageMemoryUsage": "17.00"})
            try:
                return next_of("report", timeout=2.0)()
            except TimeoutError:
                return None
        event = wait_for(report_seen, what="a report made on a, shown on b's live socket")
        assert event["kind"] == "utilization" and event["cpu"] == 41.0 and event["memory"] == 17.0
        agent.close()
        wait_for(next_of("device.offline"), what="the device going offline on a, shown on b")
        agent = RawAgent(a, "PC-SEEN")
        wait_for(next_of("device.online"), what="the device back online on a, shown on b")
    finally:
        agent.close()
        live.close()
