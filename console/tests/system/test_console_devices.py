"""What agents can do to the device road of a running console: text that is not what it should
be, report kinds the agent does not have, a flood of new names, and names that would drive a
terminal."""
import json
import os
import re
import sqlite3
import sys
import time

import pytest

from console_harness import Console, RawAgent, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "browser"))
from live_socket import LiveSocket  # noqa: E402


def hello_bytes(name_bytes):
    return b'{"PacketType": "0", "MachineName": "' + name_bytes + b'", "IpAddress": "10.0.0.9"}\n'


def pending_total(api):
    return api.get("/devices?admission=pending&limit=1")["total"]


def test_a_non_ascii_drive_name_while_a_browser_watches_the_device(tmp_path):
    c = Console(str(tmp_path / "data"), admission="open").start()
    try:
        api = c.admin()
        agent = RawAgent(c, "PC-DRIVES")
        device = wait_for(lambda: c.device(api, "PC-DRIVES"), what="the device")
        port = int(c.base.rsplit(":", 1)[1])
        cookie = "hx_session=" + next(k.value for k in api.jar if k.name == "hx_session")
        live = LiveSocket(port, c.ca_file, cookie=cookie, origin="https://127.0.0.1:%d" % port)
        assert live.status == 101 and json.loads(live.receive())["type"] == "hello"
        live.send(json.dumps({"watch": [device["id"]]}))
        time.sleep(0.3)
        # "Ü:" and "€": the first byte of each alone is not UTF-8.
        for drive in ("\u00dc:", "\u20ac", "\u00e9t\u00e9"):
            agent.send({"PacketType": 10, "MachineName": "PC-DRIVES", "DriveName": drive,
                        "Timestamp": "2027-01-04 10:00:00"})
        agent.send({"PacketType": 10, "MachineName": "PC-DRIVES", "DriveName": "D:",
                    "Timestamp": "2027-01-04 10:00:00"})
        event = wait_for(lambda: (lambda m: m if m and m.get("type") == "report" else None)(
            json.loads(live.receive() or "null")), what="a report on the live socket")
        assert event["kind"] == "defrag_completed/D"
        assert c.proc.poll() is None
        kinds = [r["kind"] for r in api.get("/devices/%d/reports" % device["id"])["reports"]]
        assert [k for k in kinds if k.startswith("defrag_completed/")] == ["defrag_completed/D"]
        live.close()
        agent.close()
    finally:
        c.stop()


def test_a_pending_device_sending_a_thousand_scan_types_stores_none(tmp_path):
    c = Console(str(tmp_path / "data")).start()
    try:
        api = c.admin()
        agent = RawAgent(c, "PC-STRANGER")
        device = wait_for(lambda: c.device(api, "PC-STRANGER"), what="the device")
        assert device["admission"] == "pending"
        body = "x" * 2000
        for i in range(1000):
            agent.send({"PacketType": 19, "MachineName": "PC-STRANGER", "ScanType": "Type %d" % i,
                        "ScanUuid": "u", "Found": body})
        agent.send({"PacketType": 19, "MachineName": "PC-STRANGER", "ScanType": "Net Boost", "ScanUuid": "u"})
        agent.send({"PacketType": 4, "MachineName": "PC-STRANGER", "OsName": "Windows XP", "Processor": "x86"})
        # One connection's packets are stored in order: once the system information is there, the
        # scan responses before it have been handled.
        reports = wait_for(lambda: api.get("/devices/%d/reports" % device["id"])["reports"] or None,
                           what="the system information")
        assert [r["kind"] for r in reports] == ["system_info"]
        assert c.device(api, "PC-STRANGER")["os"] == "Windows XP"
        agent.close()
    finally:
        c.stop()


def send_names(c, count, prefix):
    for i in range(count):
        agent = RawAgent(c)
        agent.send(hello_bytes(("%s-%04d" % (prefix, i)).encode()))
        agent.close()


@pytest.mark.parametrize("per_minute,cap,names,expected", [
    (20, 10000, 1000, 20),   # one address: its rate
    (1000, 50, 200, 50),     # the total cap
])
def test_a_flood_of_new_pending_names_from_one_address(tmp_path, per_minute, cap, names, expected):
    c = Console(str(tmp_path / "data"), extra_conf={
        "pending_names_per_minute": per_minute, "max_pending_devices": cap}).start()
    try:
        api = c.admin()
        send_names(c, names, "FLOOD")
        wait_for(lambda: pending_total(api) >= expected, what="the accepted names")
        # A known name still gets in, whatever the limits.
        known = RawAgent(c, "FLOOD-0000")
        wait_for(lambda: (c.device(api, "FLOOD-0000") or {}).get("online"), what="a known name back online")
        known.close()
    finally:
        assert c.stop() == 0
    db = sqlite3.connect(os.path.join(c.folder, "console.db"))
    rows = db.execute("SELECT target, detail FROM audit WHERE action = 'device.pending'").fetchall()
    devices = db.execute("SELECT COUNT(*) FROM devices").fetchone()[0]
    db.close()
    assert devices == expected
    assert len(rows) == 1, rows
    detail = json.loads(rows[0][1])
    assert detail["created"] == expected and detail["refused"] == names - expected
    assert detail["addresses"] == {"127.0.0.1": expected}
    assert rows[0][0] == "%d new devices" % expected


# Bytes of a machine name as the agent sends them in its code page (ISO-8859-1 here, where every
# byte 0x80..0x9F is a C1 control once decoded).
CONTROL_NAMES = [
    ("escape", b"PC-ESC\x1b[2J\x1b]0;owned\x07"),
    ("bell", b"PC-BEL\x07\x07"),
    ("csi", b"PC-CSI\x9b" b"31m"),
    ("c1", b"PC-C1" + bytes(range(0x80, 0xA0))),
    ("del", b"PC-DEL\x7f"),
]


def terminal_safe(text):
    return not any(ch < " " and ch not in "\n\t" or "\x7f" <= ch <= "\x9f" for ch in text)


def test_names_with_control_characters_are_refused_and_reach_neither_log_nor_devices_output(tmp_path):
    c = Console(str(tmp_path / "data"), extra_conf={"code_page": 28591}).start()
    try:
        api = c.admin()
        for what, name in CONTROL_NAMES:
            agent = RawAgent(c)
            agent.send(hello_bytes(name))
            assert agent.closed_by_server(), what
        RawAgent(c, "PC-PLAIN")
        wait_for(lambda: pending_total(api) == 1, what="the plain name")
    finally:
        c.stop()
    with open(c.log_path, "rb") as f:
        log = f.read().decode("utf-8")  # strict: every line is UTF-8
    for what, name in CONTROL_NAMES:
        refused = [line for line in log.splitlines() if "holds control or format characters" in line and
                   re.match(rb"[A-Z0-9-]+", name).group().decode() + "?" in line]
        assert refused, what
    assert terminal_safe(log), [line for line in log.splitlines() if not terminal_safe(line)]
    out = c.cli("devices", c.folder, "--json")
    assert out.returncode == 0 and terminal_safe(out.stdout), out.stdout.encode()
    assert [d["name"] for d in json.loads(out.stdout)["devices"]] == ["PC-PLAIN"]
