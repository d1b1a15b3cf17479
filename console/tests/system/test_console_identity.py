"""Device identity played as an attacker would: connections that name an admitted device without
its key (or with another key), a reinstalled machine, look-alike names, older databases with
names that now compare equal, and the unproven_devices setting."""
import os
import sqlite3
import ssl
import subprocess
import time

import pytest

from console_harness import AgentKey, Console, RawAgent, wait_for

RDP = {"type": "remote_desktop_start", "params": {"user": "alice", "port": 3390, "user_id": "7",
                                                   "connection_id": "c-123"}}


def hello_bytes(name_bytes):
    return b'{"PacketType": "0", "MachineName": "' + name_bytes + b'", "IpAddress": "10.0.0.9"}\n'


def open_alerts(api, device_id):
    return [a for a in api.get("/alerts?open=true&device=%d" % device_id)["alerts"]]


def admitted(c, api, name, **kw):
    """A device of that name, admitted with the key its agent presents, then disconnected."""
    agent = RawAgent(c, name, **kw)
    device = wait_for(lambda: c.device(api, name), what="the device")
    api.post("/devices/%d/admit" % device["id"])
    agent.send({"PacketType": 4, "MachineName": name, "OsName": "Real OS", "Processor": "Real CPU"})
    wait_for(lambda: api.get("/devices/%d" % device["id"])["os"] == "Real OS", what="the system information")
    agent.close()
    wait_for(lambda: not api.get("/devices/%d" % device["id"])["online"], what="the device offline")
    return api.get("/devices/%d" % device["id"])


@pytest.fixture
def console(tmp_path):
    c = Console(str(tmp_path / "data")).start()
    yield c
    c.stop()


@pytest.mark.parametrize("impostor_key", ["none", "other"])
def test_a_connection_without_the_devices_key_gets_nothing_changes_nothing_and_raises_the_alert(
        console, tmp_path, impostor_key):
    c = console
    api = c.admin()
    device = admitted(c, api, "PC-REAL")
    assert device["proven"] and device["fingerprint"] == c.key_of("PC-REAL").fingerprint
    action = api.post("/actions", dict(RDP, devices=[device["id"]]))["actions"][0]
    assert api.get("/actions/%d" % action)["state"] == "queued"

    key = None if impostor_key == "none" else AgentKey(str(tmp_path / "impostor"), "impostor")
    impostor = RawAgent(c, "PC-REAL", source="127.0.0.2", key=key)
    impostor.send({"PacketType": 4, "MachineName": "PC-REAL", "OsName": "Impostor OS", "Processor": "X"})
    # It receives nothing at all (the queued request above all) and is closed.
    received = []
    try:
        while True:
            packet = impostor.receive(timeout=5)
            if packet is None:
                break
            received.append(packet)
    except (TimeoutError, OSError):
        pass
    assert received == []
    alert = wait_for(lambda: [a for a in open_alerts(api, device["id"])], what="the identity mismatch alert")
    assert alert[0]["rule_name"] == "Identity mismatch"
    assert "127.0.0.2" in alert[0]["detail"]
    now = api.get("/devices/%d" % device["id"])
    assert (now["os"], now["address"].split(":")[0], now["admission"], now["online"]) == \
        ("Real OS", "127.0.0.1", "admitted", False)
    assert now["fingerprint"] == device["fingerprint"]
    assert now["offered_fingerprint"] == (key.fingerprint if key else device["offered_fingerprint"])
    assert api.get("/actions/%d" % action)["state"] == "queued"
    log = c.log()
    assert "identity mismatch: refused a connection for device PC-REAL from 127.0.0.2:" in log
    assert ("with key " + (key.fingerprint if key else "none")) in log

    # The real device, with its key, connects while the impostor tries again, and gets the request.
    again = RawAgent(c, "pc-real ", source="127.0.0.3", key=key)
    real = RawAgent(c, "PC-REAL")
    request = real.receive()
    assert "c-123" in request, request
    assert again.closed_by_server()
    wait_for(lambda: api.get("/devices/%d" % device["id"])["online"], what="the real device online")
    assert api.get("/devices/%d" % device["id"])["address"].startswith("127.0.0.1:")
    # Its proof closes the alert.
    wait_for(lambda: not open_alerts(api, device["id"]), what="the alert to close")
    real.close()


def test_a_reinstalled_agent_with_a_new_key_is_pending_after_an_identity_reset_and_not_before(console, tmp_path):
    c = console
    api = c.admin()
    device = admitted(c, api, "PC-REINST")
    old_key = c.key_of("PC-REINST")
    new_key = AgentKey(str(tmp_path / "reinstalled"), "new")
    action = api.post("/actions", {"type": "process_list", "devices": [device["id"]]})["actions"][0]

    before = RawAgent(c, "PC-REINST", key=new_key)
    assert before.closed_by_server()
    d = api.get("/devices/%d" % device["id"])
    assert (d["admission"], d["fingerprint"], d["offered_fingerprint"]) == \
        ("admitted", old_key.fingerprint, new_key.fingerprint)

    # Administrators only; audited.
    c.cli("user", "add", c.folder, "olga", "--role", "operator", input_text="operator password 1\n")
    from console_harness import Api
    operator = Api(c.base, c.ca_file)
    operator.login("olga", "operator password 1")
    with pytest.raises(Exception) as refused:
        operator.post("/devices/%d/reset-identity" % device["id"])
    assert getattr(refused.value, "status", None) == 403
    reset = api.post("/devices/%d/reset-identity" % device["id"])
    assert (reset["admission"], reset["fingerprint"], reset["offered_fingerprint"]) == \
        ("pending", "", new_key.fingerprint)
    assert any(e["action"] == "device.identity_reset" and e["target"] == "PC-REINST"
               for e in api.get("/audit?limit=20")["entries"])

    after = RawAgent(c, "PC-REINST", key=new_key)
    wait_for(lambda: api.get("/devices/%d" % device["id"])["online"], what="the reinstalled agent online")
    with pytest.raises(TimeoutError):
        after.receive(timeout=2)  # pending: no request
    assert api.get("/actions/%d" % action)["state"] == "queued"
    admitted_now = api.post("/devices/%d/admit" % device["id"])
    assert admitted_now["fingerprint"] == new_key.fingerprint and admitted_now["proven"]
    assert '"PacketType": "5"' in after.receive()
    # The old key is the stranger now.
    assert RawAgent(c, "PC-REINST", key=old_key).closed_by_server()
    after.close()


def test_look_alike_names_are_one_device_or_refused(console, tmp_path):
    c = console
    api = c.admin()
    device = admitted(c, api, "PC-LOOK")
    other = AgentKey(str(tmp_path / "other"), "other")
    same = ["pc-look", "PC-LOOK ", "\u00a0PC-LOOK\u00a0", "Pc-LoOk\t"]
    for name in same:
        # With the device's key: the device itself.
        agent = RawAgent(c, name, key=c.key_of("PC-LOOK"))
        wait_for(lambda: api.get("/devices/%d" % device["id"])["online"], what="%r online" % name)
        agent.close()
        wait_for(lambda: not api.get("/devices/%d" % device["id"])["online"], what="%r offline" % name)
        # With another key: refused, like any stranger with the device's name.
        assert RawAgent(c, name, key=other).closed_by_server(), name
    for raw in (b"PC-LOOK\x01", b"PC\x7fLOOK", b"PC-\x81LOOK", b"PC\x9dLOOK"):
        agent = RawAgent(c, None, key=other)
        agent.send(hello_bytes(raw))
        assert agent.closed_by_server(), raw
    time.sleep(0.5)
    names = [d["name"] for d in api.get("/devices?limit=100")["devices"]]
    assert names == ["PC-LOOK"], names
    # A new name with a trailing no-break space is stored trimmed.
    RawAgent(c, "PC-NEW\u00a0")
    wait_for(lambda: c.device(api, "PC-NEW"), what="the trimmed name")


def test_older_rows_whose_names_now_compare_equal_are_both_kept_and_the_older_answers(tmp_path):
    c = Console(str(tmp_path / "data"), admission="open")
    db = os.path.join(c.folder, "console.db")
    c.start()
    c.stop()
    with sqlite3.connect(db) as con:  # as a database from before names had keys would hold them
        for name in ("PC-TWIN", "pc-twin", "PC-SOLO"):
            con.execute("INSERT INTO devices(name, admitted, first_seen, last_seen, name_key) "
                        "VALUES(?, 1, 1, 1, NULL)", (name,))
    c.start()
    try:
        log = c.log()
        assert "devices PC-TWIN and pc-twin have names that compare equal: both are kept" in log
        api = c.admin()
        rows = {d["name"]: d for d in api.get("/devices?limit=100")["devices"]}
        assert set(rows) == {"PC-TWIN", "pc-twin", "PC-SOLO"}
        assert (rows["PC-TWIN"]["name_keyed"], rows["pc-twin"]["name_keyed"]) == (True, False)
        agent = RawAgent(c, "pc-twin", key=None)
        wait_for(lambda: api.get("/devices/%d" % rows["PC-TWIN"]["id"])["online"], what="the older row online")
        assert not api.get("/devices/%d" % rows["pc-twin"]["id"])["online"]
        agent.close()
    finally:
        c.stop()


# unproven_devices: what a connection without a key gets, with admission open.
SETTING_CASES = [
    # setting, new name without a key, an admitted (unproven) name without a key, a pinned name without a key
    ("refuse", "refused", "refused", "refused"),
    ("pending", "pending", "admitted", "refused"),
    ("allow", "admitted", "admitted", "refused"),
]


@pytest.mark.parametrize("setting,new_name,unproven_name,pinned_name", SETTING_CASES)
def test_the_unproven_devices_setting(tmp_path, setting, new_name, unproven_name, pinned_name):
    c = Console(str(tmp_path / "data"), admission="open", extra_conf={"unproven_devices": setting}).start()
    try:
        api = c.admin()
        # Pinned: a keyed agent under admission open is admitted with its key, whatever the setting.
        keyed = RawAgent(c, "PC-KEYED")
        d = wait_for(lambda: c.device(api, "PC-KEYED"), what="the keyed device")
        assert (d["admission"], d["proven"]) == ("admitted", True)
        keyed.close()
        wait_for(lambda: not api.get("/devices/%d" % d["id"])["online"], what="offline")
        # An admitted device that has no key pinned (an older agent admitted before).
        unproven = api.post("/devices/%d/reset-identity" % d["id"])  # back to pending, nothing pinned
        api.post("/devices/%d/admit" % unproven["id"])
        with sqlite3.connect(os.path.join(c.folder, "console.db")) as con:
            con.execute("UPDATE devices SET key_fingerprint = '', offered_fingerprint = '' WHERE id = ?",
                        (d["id"],))

        def outcome(name, device_id=None):
            agent = RawAgent(c, name, key=None)
            if agent.closed_by_server(timeout=2):
                return "refused"
            found = wait_for(lambda: c.device(api, name), what=name)
            agent.close()
            assert found["proven"] is False
            return found["admission"]

        assert outcome("PC-OLDAGENT") == new_name
        assert outcome("PC-KEYED") == unproven_name
        pinned = RawAgent(c, "PC-PINNED")
        p = wait_for(lambda: c.device(api, "PC-PINNED"), what="the pinned device")
        pinned.close()
        wait_for(lambda: not api.get("/devices/%d" % p["id"])["online"], what="offline")
        assert outcome("PC-PINNED") == pinned_name
        # In every mode, the pinned name's stranger raises the alert.
        wait_for(lambda: open_alerts(api, p["id"]), what="the identity mismatch alert")
    finally:
        c.stop()


def signed_by_another(folder):
    """A certificate issued by some authority rather than by its own key: not a proof the console takes."""
    os.makedirs(folder, exist_ok=True)
    ca = AgentKey(folder, "ca")
    key, csr, cert = (os.path.join(folder, n) for n in ("leaf.key", "leaf.csr", "leaf.crt"))
    subprocess.run(["openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-subj", "/CN=leaf", "-keyout", key, "-out", csr], check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial",
                    "-days", "30", "-out", cert], check=True, capture_output=True, timeout=60)
    leaf = AgentKey.__new__(AgentKey)
    leaf.cert, leaf.key, leaf.fingerprint = cert, key, None
    return leaf


@pytest.mark.parametrize("kind,extensions,taken", [
    ("rsa", ["extendedKeyUsage=clientAuth"], True),                             # as the agent makes it
    ("ec", ["keyUsage=critical,digitalSignature", "basicConstraints=CA:FALSE"], True),
    ("ec", [], True),
    ("issued", [], False),
])
def test_which_client_certificates_are_taken_as_proof(console, tmp_path, kind, extensions, taken):
    c = console
    api = c.admin()
    key = signed_by_another(str(tmp_path / "issued")) if kind == "issued" else \
        AgentKey(str(tmp_path / "keys"), kind, kind=kind, extensions=extensions)
    name = "PC-CERT-" + kind.upper()
    agent = RawAgent(c, None, key=key, connect=False)
    try:
        agent.name = name
        agent.connect()
    except (ssl.SSLError, OSError):
        assert not taken
        return
    if not taken:
        assert agent.closed_by_server()
        assert c.device(api, name) is None
        return
    device = wait_for(lambda: c.device(api, name), what="the device")
    assert device["offered_fingerprint"] == key.fingerprint
    assert api.post("/devices/%d/admit" % device["id"])["fingerprint"] == key.fingerprint
    agent.close()
