"""The console server against agents played over TLS: admission, presence, the action queue
across a kill of the server, and every kind of bad input an agent can send."""
import socket
import ssl
import time

import pytest

from console_harness import Console, RawAgent, wait_for

PROCESS_ROWS = '[{"processName": "svchost.exe", "PercentProcessorTime": "3", "CompanyName": "Maker \\"Q\\" <b>"}]'


@pytest.fixture
def console(tmp_path):
    c = Console(str(tmp_path / "data"), extra_conf={
        "handshake_timeout_seconds": 2, "idle_timeout_seconds": 5, "offline_after_seconds": 5,
        "bad_packets_to_close": 3, "max_packet_bytes": 4096})
    c.start()
    yield c
    c.stop()


def answer_process_list(agent, name):
    request = agent.receive()
    assert '"PacketType": "5"' in request, request
    agent.send({"PacketType": 5, "MachineName": name, "ProcessList": PROCESS_ROWS})


def admitted_agent(console, api, name):
    agent = RawAgent(console, name)
    device = wait_for(lambda: console.device(api, name), what="the device to appear")
    api.post("/devices/%d/admit" % device["id"])
    return agent, device


def round_trip(console, api, agent, device):
    action = api.post("/actions", {"type": "process_list", "devices": [device["id"]]})["actions"][0]
    answer_process_list(agent, device["name"])
    return wait_for(lambda: (lambda a: a if a["state"] == "answered" else None)(
        api.get("/actions/%d" % action)), what="the answer")


def test_a_pending_device_gets_no_request_until_admitted(console):
    api = console.admin()
    agent = RawAgent(console, "PC-PENDING")
    device = wait_for(lambda: console.device(api, "PC-PENDING"), what="the device")
    assert device["admission"] == "pending" and device["online"]
    action = api.post("/actions", {"type": "process_list", "devices": [device["id"]]})["actions"][0]
    assert api.get("/actions/%d" % action)["state"] == "queued"
    with pytest.raises(TimeoutError):
        agent.receive(timeout=1.5)
    api.post("/devices/%d/admit" % device["id"])
    answer_process_list(agent, "PC-PENDING")
    done = wait_for(lambda: (lambda a: a if a["state"] == "answered" else None)(
        api.get("/actions/%d" % action)), what="the answer")
    assert done["answer"]["ProcessList"][0]["CompanyName"] == 'Maker \\"Q\\" <b>'
    reports = api.get("/devices/%d/reports?kind=process_list" % device["id"])
    assert reports["reports"][0]["body"]["ProcessList"][0]["processName"] == "svchost.exe"
    audit = api.get("/audit")
    assert any(e["action"] == "device.admit" and e["target"] == "PC-PENDING" for e in audit["entries"])


def test_a_second_connection_claiming_an_online_name_is_refused(console):
    api = console.admin()
    first, device = admitted_agent(console, api, "PC-TWIN")
    second = RawAgent(console, "PC-TWIN")
    assert second.closed_by_server(timeout=5)
    assert round_trip(console, api, first, device)["state"] == "answered"
    assert "refused a second connection" in console.log()


def plain_tcp_silent(console):
    s = socket.create_connection(("127.0.0.1", console.agent_port))
    s.settimeout(10)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    finally:
        s.close()


def tls_silent(console):
    agent = RawAgent(console, None)
    return agent.closed_by_server(timeout=10)


def unreadable_packets(console, packets):
    agent = RawAgent(console, "PC-BAD")
    for p in packets:
        agent.send(p)
    return agent.closed_by_server(timeout=3)


def before_the_hello(console, packets):
    agent = RawAgent(console, None)
    for p in packets:
        agent.send(p)
    closed = agent.closed_by_server(timeout=3)
    # Read as packets (not as unreadable bytes) and dropped for coming first.
    assert "dropped a packet before the hello" in console.log()
    return closed


BAD = b'{"no type here": "x"}\n'
EARLY = b'{"PacketType": "5", "MachineName": "PC-EARLY", "ProcessList": []}\n'
HELLO_EARLY = b'{"PacketType": "0", "MachineName": "PC-EARLY", "IpAddress": "10.0.0.9"}\n'
GOOD_HEARTBEAT = b'{"MachineName": "PC-BAD", "PacketType": "0"}\n'
HUGE = b"{" + b"x" * 10000 + b"}\n"


@pytest.mark.parametrize("case,closes", [
    (lambda c: plain_tcp_silent(c), True),                                    # no TLS handshake
    (lambda c: tls_silent(c), True),                                          # TLS, then no packet
    (lambda c: unreadable_packets(c, [BAD, BAD, BAD]), True),                 # three unreadable in a row
    (lambda c: unreadable_packets(c, [BAD, BAD, GOOD_HEARTBEAT, BAD, BAD]), False),  # not in a row
    (lambda c: unreadable_packets(c, [HUGE, HUGE, HUGE]), True),              # oversized packets
    (lambda c: unreadable_packets(c, [b'{"PacketType": "99"}\n'] * 3), True),  # unknown types
    (lambda c: unreadable_packets(c, [b"\xff\x00garbage}\n"] * 3), True),     # not a packet at all
    (lambda c: before_the_hello(c, [EARLY] * 3), True),                       # readable, but before the hello
    (lambda c: before_the_hello(c, [EARLY, EARLY, HELLO_EARLY, BAD, BAD]), False),  # the hello ends the run
], ids=["no-handshake", "silent", "unreadable", "not-in-a-row", "oversized", "unknown-type", "garbage",
        "before-hello", "before-hello-not-in-a-row"])
def test_bad_input_closes_or_drops_and_others_are_served(console, case, closes):
    api = console.admin()
    healthy, device = admitted_agent(console, api, "PC-HEALTHY")
    assert case(console) == closes
    # The healthy agent may have been closed for its own silence meanwhile: connect it anew.
    healthy.close()
    wait_for(lambda: not console.device(api, "PC-HEALTHY")["online"], what="the old connection to end")
    healthy = RawAgent(console, "PC-HEALTHY")
    assert round_trip(console, api, healthy, device)["state"] == "answered"
    assert console.proc.poll() is None


def test_a_silent_device_goes_offline_and_its_last_contact_is_kept(console):
    api = console.admin()
    agent, device = admitted_agent(console, api, "PC-QUIET")
    agent.send({"PacketType": 0, "MachineName": "PC-QUIET"})
    wait_for(lambda: not console.device(api, "PC-QUIET")["online"], timeout=20, what="offline")
    assert console.device(api, "PC-QUIET")["last_seen"] > 0
    assert agent.closed_by_server(timeout=5)


def test_an_action_for_an_offline_device_survives_a_kill_and_is_sent_when_it_returns(console):
    api = console.admin()
    agent, device = admitted_agent(console, api, "PC-AWAY")
    agent.close()
    wait_for(lambda: not console.device(api, "PC-AWAY")["online"], what="offline")
    action = api.post("/actions", {"type": "drive_list", "devices": [device["id"]]})["actions"][0]
    assert api.get("/actions/%d" % action)["state"] == "queued"
    console.stop(kill=True)
    console.start()
    api = console.admin()
    assert api.get("/actions/%d" % action)["state"] == "queued"
    agent = RawAgent(console, "PC-AWAY")
    request = agent.receive()
    assert '"PacketType": "6"' in request
    agent.send({"PacketType": 6, "Timestamp": "", "MachineName": "PC-AWAY",
                "DriveList": '[{"DriveName": "C:\\\\", "Size": "100", "FreeSpace": "5"}]'})
    wait_for(lambda: api.get("/actions/%d" % action)["state"] == "answered", what="the answer")


def test_unasked_reports_are_stored_as_reports_and_samples(console):
    api = console.admin()
    agent, device = admitted_agent(console, api, "PC-REPORTS")
    agent.send({"PacketType": 3, "MachineName": "PC-REPORTS", "AverageProcessorUsage": "42.50",
                "PeakProcessorUsage": "90.00", "AverageMemoryUsage": "61.25", "PeakMemoryUsage": "70.00",
                "PercentProcessorTime": "40", "VisibleMemory": "8000", "AvailableMemory": "3000",
                "Timestamp": "2026-12-18 10:00:00"})
    wait_for(lambda: console.device(api, "PC-REPORTS")["cpu"] == 42.5, what="the sample")
    series = api.get("/devices/%d/utilization" % device["id"])
    assert series["points"][-1]["cpu_average"] == 42.5
    assert api.get("/actions?device=%d" % device["id"])["total"] == 0


def test_a_flood_of_utilization_reports_keeps_the_latest_but_adds_one_sample(console):
    api = console.admin()
    agent, device = admitted_agent(console, api, "PC-FLOOD")
    for i in range(200):
        agent.send({"PacketType": 3, "MachineName": "PC-FLOOD", "AverageProcessorUsage": "%d.00" % (i % 100),
                    "AverageMemoryUsage": "10.00"})
    agent.send({"PacketType": 5, "MachineName": "PC-FLOOD", "ProcessList": "[]"})
    wait_for(lambda: api.get("/devices/%d/reports?kind=process_list" % device["id"])["reports"],
             what="the packet after the flood")
    latest = api.get("/devices/%d/reports?kind=utilization" % device["id"])["reports"][0]["body"]
    assert latest["AverageProcessorUsage"] == "99.00"
    assert len(api.get("/devices/%d/utilization" % device["id"])["points"]) == 1


def test_a_stop_closes_the_ports_then_the_sessions_and_leaves_the_devices_offline(console):
    import json
    import os
    api = console.admin()
    agent, device = admitted_agent(console, api, "PC-STOPPING")
    ports = open(os.path.join(console.folder, "ports")).read().split()
    assert ports == ["agents", str(console.agent_port), "api", str(console.http_port)]
    assert console.stop() == 0
    log = console.log()
    stopping, offline, stopped = (log.index(s) for s in ("stopping on SIGTERM", "device PC-STOPPING offline",
                                                            "server: stopped"))
    assert stopping < offline < stopped
    assert agent.closed_by_server(timeout=5)
    assert not os.path.exists(os.path.join(console.folder, "ports"))
    listed = json.loads(console.cli("devices", console.folder, "--json").stdout)
    assert [d["online"] for d in listed["devices"] if d["name"] == "PC-STOPPING"] == [False]


def test_a_report_the_live_socket_cannot_serialise_ends_neither_the_server_nor_the_agent(console):
    import json
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "browser"))
    from live_socket import LiveSocket
    api = console.admin()
    agent, device = admitted_agent(console, api, "PC-DRIVES")
    cookie = "hx_session=" + next(c.value for c in api.jar if c.name == "hx_session")
    live = LiveSocket(console.http_port, console.ca_file, cookie=cookie,
                      origin="https://127.0.0.1:%d" % console.http_port)
    try:
        assert live.status == 101 and json.loads(live.receive())["type"] == "hello"
        live.send(json.dumps({"watch": [device["id"]]}))

        def watched():  # reports until one shows: the watch list is in place
            agent.send({"PacketType": 3, "MachineName": "PC-DRIVES", "AverageProcessorUsage": "5.00"})
            try:
                return json.loads(live.receive(timeout=1.0)).get("type") == "report"
            except TimeoutError:
                return False
        wait_for(watched, what="a report on the live socket")
        # A drive name that starts with a character of more than one byte in UTF-8.
        agent.send({"PacketType": 10, "MachineName": "PC-DRIVES", "DriveName": "\u00c9:\\",
                    "Timestamp": "2027-01-04 03:00:00"})
        assert round_trip(console, api, agent, device)["state"] == "answered"
        assert console.proc.poll() is None
    finally:
        live.close()
