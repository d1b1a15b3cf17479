"""The server when its SQLite database goes wrong under it: a full disk under reporting agents, the
database file removed or made read-only while serving, a missing database at start, and a second
server on the same data folder. Writes it cannot keep are answered 503 with a reason, reads go on,
the process never ends, and writing resumes by itself where it can."""
import errno
import os
import sqlite3
import subprocess
import sys
import time

import pytest

from cluster_harness import Loadgen
from console_harness import CONSOLE, ApiError, Console, RawAgent, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "browser"))
from live_socket import LiveSocket  # noqa: E402

RULE = {"name": "hot", "kind": "cpu", "threshold": 95, "count": 3}


def write_status(api):
    """The status of a small write (a new alert rule), and the body of a refusal."""
    try:
        api.post("/alert-rules", RULE)
        return 201, None
    except ApiError as e:
        return e.status, e.body


def online_names(api):
    return {d["name"] for d in api.get("/devices?limit=1000")["devices"] if d["online"]}


def newest_report(folder):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(folder, "console.db"), uri=True, timeout=10)
    try:
        return db.execute("SELECT MAX(received_at) FROM reports").fetchone()[0] or 0
    finally:
        db.close()


def fill(path):
    """Writes to path until the file system is full; returns the bytes written."""
    written = 0
    with open(path, "ab", buffering=0) as f:
        for size in (1 << 20, 1 << 14, 1 << 10, 64):
            while True:
                try:
                    written += f.write(b"\0" * size)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    return written


@pytest.fixture
def small_disk(tmp_path):
    """A 24 MiB tmpfs of the test's own (as root; this machine and CI allow it)."""
    disk = tmp_path / "disk"
    disk.mkdir()
    out = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m,mode=0700", "tmpfs", str(disk)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + out.stderr.strip())
    try:
        yield str(disk)
    finally:
        subprocess.run(["umount", "-l", str(disk)], capture_output=True)


def test_a_full_disk_refuses_writes_with_503_keeps_reads_and_stores_again_when_space_returns(small_disk, tmp_path):
    # The data folder is the file system's root; the server's log is outside it.
    c = Console(small_disk, admission="open")
    lg = None
    try:
        c.start()
        api = c.admin()
        lg = Loadgen(c.agent_port, c.ca_file, 40, "FD-", str(tmp_path / "received.log"), ramp=0,
                     extra=("--time-factor", "120"))
        wait_for(lambda: len(online_names(api)) == 40, timeout=60, what="40 agents online")
        wait_for(lambda: newest_report(c.folder) > 0, what="reports stored")

        filler = os.path.join(small_disk, "filler")

        def refused():
            fill(filler)  # whatever the server freed is taken again
            status, body = write_status(api)
            return body if status == 503 else None
        body = wait_for(refused, timeout=120, interval=0.5, what="a write refused on the full disk")
        assert '"storage unavailable"' in body and "full" in body, body
        first_refusal = time.monotonic()

        # Agents keep reporting into the full disk for a while: the server stays up and serves reads.
        while time.monotonic() - first_refusal < 15:
            assert c.proc.poll() is None, "the server ended on a full disk:\n" + c.log()[-3000:]
            assert online_names(api) and api.get("/devices?limit=5")["total"] == 40
            assert write_status(api)[0] == 503
            time.sleep(1)
        # Logged with the reason, once per interval rather than once per failed write.
        full_lines = [line for line in c.log().splitlines() if "error storage" in line and "full" in line]
        assert full_lines, c.log()[-3000:]
        assert len(full_lines) <= 8, "\n".join(full_lines)

        os.unlink(filler)
        freed = int(time.time() * 1000)
        wait_for(lambda: write_status(api)[0] == 201, timeout=60, what="a write accepted once space returned")
        wait_for(lambda: newest_report(c.folder) > freed, timeout=60, what="reports stored again")
        assert "the database works again" in c.log()
        assert c.proc.poll() is None
    finally:
        if lg:
            lg.close()
        c.stop()


@pytest.mark.parametrize("fault", ["removed", "read-only"])
def test_a_database_file_removed_or_made_read_only_while_serving_refuses_writes(tmp_path, fault):
    c = Console(str(tmp_path / "data"), admission="open")
    db = os.path.join(c.folder, "console.db")
    try:
        c.start()
        api = c.admin()
        agent = RawAgent(c, "PC-SEEN")
        wait_for(lambda: "PC-SEEN" in online_names(api), what="the device online")
        assert write_status(api)[0] == 201
        if fault == "removed":
            for suffix in ("", "-wal", "-shm"):
                os.unlink(db + suffix)
        else:
            os.chmod(db, 0o400)
        status, body = write_status(api)
        assert status == 503 and fault in body, body  # not acknowledged into a file that is not kept
        for _ in range(3):  # reports from the device meanwhile end nothing
            agent.send({"PacketType": 3, "MachineName": "PC-SEEN", "AverageProcessorUsage": "12.00",
                        "AverageMemoryUsage": "30.00"})
        assert api.get("/health") is not None
        assert write_status(api)[0] == 503
        # The page's live socket checks the session in the database: opened, or refused with 503.
        cookie = "hx_session=" + next(k.value for k in api.jar if k.name == "hx_session")
        live = LiveSocket(c.http_port, c.ca_file, cookie=cookie, origin="https://127.0.0.1:%d" % c.http_port)
        assert live.status in (101, 503), live.status
        live.close()
        assert c.proc.poll() is None
        if fault == "read-only":
            assert "PC-SEEN" in online_names(api)  # reads go on
            os.chmod(db, 0o600)
            wait_for(lambda: write_status(api)[0] == 201, what="writes once the file is writable again")
        agent.close()
        c.stop()
        if fault == "removed":
            # The next start does not make a new, empty database in its place.
            out = c.cli("serve", c.folder)
            assert out.returncode == 1 and "no database at " + db in out.stderr, out.stderr
            assert not os.path.exists(db)
    finally:
        c.stop()


@pytest.mark.parametrize("case", ["missing", "newer"])
def test_serve_refuses_a_missing_database_or_one_of_a_newer_schema(tmp_path, case):
    c = Console(str(tmp_path / "data"))
    db = os.path.join(c.folder, "console.db")
    if case == "missing":
        os.unlink(db)
    else:
        with sqlite3.connect(db) as conn:
            version = conn.execute("PRAGMA user_version").fetchone()[0]
            conn.execute("PRAGMA user_version = %d" % (version + 1))
    out = c.cli("serve", c.folder)
    assert out.returncode == 1, out.stderr
    if case == "missing":
        assert "no database at %s" % db in out.stderr and "init" in out.stderr, out.stderr
        assert not os.path.exists(db)
    else:
        assert "newer schema version (%d)" % (version + 1) in out.stderr, out.stderr


def test_a_second_server_on_a_folder_is_refused_before_it_touches_anything(tmp_path):
    c = Console(str(tmp_path / "data"), admission="open")
    try:
        c.start()
        api = c.admin()
        agent = RawAgent(c, "PC-HELD")
        wait_for(lambda: "PC-HELD" in online_names(api), what="the device online")
        out = subprocess.run([CONSOLE, "serve", c.folder], capture_output=True, text=True, timeout=60)
        assert out.returncode == 1
        assert out.stderr.strip() == "halvex-console: another server is serving %s" % c.folder, out.stderr
        assert "PC-HELD" in online_names(api), "the refused server marked the device offline"
        assert c.proc.poll() is None
        agent.close()
    finally:
        c.stop()
