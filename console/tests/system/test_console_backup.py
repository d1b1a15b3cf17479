"""Backups of a running console and data folders restored from them: taken under load, every
device, action and sample the backup held is served by the restored folder; archives and
folders a restore must refuse."""
import io
import os
import stat
import subprocess
import tarfile
import time

import pytest

from cluster_harness import Loadgen
from console_harness import Console, wait_for

AGENTS = 60


class Restored(Console):
    """A server on a data folder made by restore (any free ports: the original still runs)."""

    def __init__(self, folder):
        self.folder = folder
        self.agent_port = 0
        self.http_port = 0
        self.proc = None
        self.log_path = folder + ".log"
        self.ca_file = os.path.join(folder, "ca.crt")
        self.base = None
        self.set_ports(0, 0)


def everything(console, api, since_ms):
    """Devices by id, actions by id and samples as (device, time) pairs, through the API."""
    devices = {d["id"]: d["name"] for d in api.get("/devices?limit=1000")["devices"]}
    actions = {}
    offset = 0
    while True:
        page = api.get("/actions?limit=1000&offset=%d" % offset)
        for a in page["actions"]:
            actions[a["id"]] = a
        offset += len(page["actions"])
        if not page["actions"] or offset >= page["total"]:
            break
    samples = set()
    to = int(time.time() * 1000) + 60000
    for device in devices:
        series = api.get("/devices/%d/utilization?from=%d&to=%d&points=2000" % (device, since_ms, to))
        samples |= {(device, p["at"], p["cpu_average"]) for p in series["points"]}
    return devices, actions, samples


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=120)


@pytest.fixture
def loaded(tmp_path):
    """A server in open admission with simulated agents reporting at 60 times the real rate."""
    console = Console(str(tmp_path / "data"), admission="open")
    console.start()
    agents = Loadgen(console.agent_port, console.ca_file, AGENTS, "BK-", str(tmp_path / "received.log"),
                     extra=("--time-factor", "60"))
    try:
        yield console, agents
    finally:
        agents.close()
        console.stop()


def test_a_backup_under_load_restores_every_device_action_and_sample(loaded, tmp_path):
    console, agents = loaded
    since = int(time.time() * 1000) - 60000
    api = console.admin()
    wait_for(lambda: len([d for d in api.get("/devices?limit=1000")["devices"] if d["online"]]) == AGENTS,
             timeout=60, what="every simulated agent online")
    ids = [d["id"] for d in api.get("/devices?limit=1000")["devices"]]
    # Actions in every state a backup can catch: answered, and sent or queued while it runs.
    first = api.post("/actions", {"type": "process_list", "devices": ids[:20]})["actions"]
    wait_for(lambda: all(api.get("/actions/%d" % a)["state"] == "answered" for a in first), timeout=60,
             what="the first actions' answers")
    wait_for(lambda: everything(console, api, since)[2], timeout=60, what="samples")
    api.post("/actions", {"type": "drive_list", "devices": ids})

    before = everything(console, api, since)
    archive = str(tmp_path / "backup.tar")
    out = console.cli("backup", console.folder, archive)
    assert out.returncode == 0, out.stderr
    after = everything(console, api, since)
    assert agents.proc.poll() is None, "the load ran through the backup"
    assert stat.S_IMODE(os.stat(archive).st_mode) == 0o600
    listing = run("tar", "tf", archive)  # an archive any tar reads
    assert listing.returncode == 0 and set(listing.stdout.split()) == {
        "console.conf", "ca.crt", "ca.key", "server.crt", "server.key", "console.db"}
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".backup.tar")], "no temporary file left"

    folder = str(tmp_path / "restored")
    out = console.cli("restore", archive, folder)
    assert out.returncode == 0, out.stderr
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert all(stat.S_IMODE(os.stat(os.path.join(folder, n)).st_mode) == 0o600 for n in os.listdir(folder))

    restored = Restored(folder).start()
    try:
        devices, actions, samples = everything(restored, restored.admin(), since)
    finally:
        restored.stop()
    # The backup is one moment between the two views: all of the first, nothing beyond the second.
    assert before[0].items() <= devices.items() <= after[0].items()
    assert before[1].keys() <= actions.keys() <= after[1].keys()
    for id, action in before[1].items():
        if action["state"] == "answered":
            assert actions[id]["answer"] == action["answer"]
    assert before[2] <= samples <= after[2]
    assert len(before[2]) > 0 and len(before[1]) == 20 + AGENTS


def test_restore_refuses_a_folder_that_holds_data(tmp_path):
    console = Console(str(tmp_path / "data"))
    archive = str(tmp_path / "backup.tar")
    assert console.cli("backup", console.folder, archive).returncode == 0
    busy = tmp_path / "busy"
    busy.mkdir()
    (busy / "notes.txt").write_text("mine")
    out = console.cli("restore", archive, str(busy))
    assert out.returncode != 0 and "holds data" in out.stderr
    assert os.listdir(busy) == ["notes.txt"] and (busy / "notes.txt").read_text() == "mine"
    # An existing empty folder is fine.
    empty = tmp_path / "empty"
    empty.mkdir()
    assert console.cli("restore", archive, str(empty)).returncode == 0
    assert "console.db" in os.listdir(empty)


def members(archive):
    with tarfile.open(archive) as tar:
        return [(m, tar.extractfile(m).read()) for m in tar.getmembers()]


def write_tar(path, entries):
    """entries: (TarInfo, bytes or None)."""
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
        for info, data in entries:
            if data is not None:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)


def named(name, data=b"x"):
    return tarfile.TarInfo(name), data


def link(name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    return info, None


@pytest.mark.parametrize("extra,reason", [
    (named("../x"), "'..'"),
    (named("/etc/cron.d/x"), "absolute path"),
    (named("notes.txt"), "unexpected name"),
    (named("sub/console.conf"), "a path in the archive"),
    (link("ca.key", "/etc/shadow"), "not a regular file"),
    (named("console.conf", b"agent_port = 1\n"), "twice"),
])
def test_restore_refuses_an_archive_with_a_bad_entry(tmp_path, extra, reason):
    console = Console(str(tmp_path / "data"))
    good = str(tmp_path / "good.tar")
    assert console.cli("backup", console.folder, good).returncode == 0
    bad = str(tmp_path / "bad.tar")
    # The bad entry comes last: what came before was extracted and must be cleaned away.
    write_tar(bad, [(m, d) for m, d in members(good) if m.name != "ca.key"] + [extra])
    target = tmp_path / "target"
    out = console.cli("restore", bad, str(target))
    assert out.returncode != 0 and reason in out.stderr, out.stderr
    assert not target.exists()
    assert sorted(os.listdir(tmp_path)) == ["bad.tar", "data", "good.tar"], "nothing left beside it"
    assert not os.path.exists("/etc/cron.d/x")


@pytest.mark.parametrize("damage", ["truncated", "checksum", "trailing"])
def test_restore_refuses_a_truncated_or_garbled_archive(tmp_path, damage):
    console = Console(str(tmp_path / "data"))
    good = tmp_path / "good.tar"
    assert console.cli("backup", console.folder, str(good)).returncode == 0
    data = bytearray(good.read_bytes())
    if damage == "truncated":
        data = data[:len(data) // 2]
    elif damage == "checksum":
        data[0] ^= 0x20  # the first entry's name, under an unchanged checksum
    else:
        data += b"\x01" * 512
    bad = tmp_path / "bad.tar"
    bad.write_bytes(bytes(data))
    out = console.cli("restore", str(bad), str(tmp_path / "target"))
    assert out.returncode != 0 and "refused" in out.stderr, out.stderr
    assert sorted(os.listdir(tmp_path)) == ["bad.tar", "data", "good.tar"]


def corrupt(db_path):
    """Overwrites every page after the first with bytes that are no b-tree page."""
    size = os.path.getsize(db_path)
    with open(db_path, "r+b") as f:
        f.seek(4096)
        f.write(bytes((i * 7 + 3) % 256 for i in range(size - 4096)))


def test_a_damaged_database_is_refused_by_backup_and_by_restore(tmp_path):
    console = Console(str(tmp_path / "data"))
    good = str(tmp_path / "good.tar")
    assert console.cli("backup", console.folder, good).returncode == 0

    # A restore of an archive whose database copy is damaged.
    entries = members(good)
    damaged = tmp_path / "copy.db"
    damaged.write_bytes(dict((m.name, d) for m, d in entries)["console.db"])
    corrupt(str(damaged))
    bad = str(tmp_path / "bad.tar")
    write_tar(bad, [(m, d) if m.name != "console.db" else (m, damaged.read_bytes()) for m, d in entries])
    out = console.cli("restore", bad, str(tmp_path / "target"))
    assert out.returncode != 0 and "damaged" in out.stderr, out.stderr
    assert not (tmp_path / "target").exists()

    # A backup of a folder whose database is damaged writes no archive.
    corrupt(os.path.join(console.folder, "console.db"))
    archive = tmp_path / "backup.tar"
    out = console.cli("backup", console.folder, str(archive))
    assert out.returncode != 0 and "damaged" in out.stderr, out.stderr
    assert not archive.exists()
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".backup.tar")]


def test_a_backup_never_replaces_the_archive_with_half_a_one(tmp_path):
    console = Console(str(tmp_path / "data"))
    archive = tmp_path / "backup.tar"
    archive.write_bytes(b"the previous backup")
    os.remove(os.path.join(console.folder, "server.key"))  # a file it cannot read, midway
    out = console.cli("backup", console.folder, str(archive))
    assert out.returncode != 0
    assert archive.read_bytes() == b"the previous backup"


def test_on_postgresql_a_backup_holds_the_keys_and_says_how_to_dump(tmp_path):
    console = Console(str(tmp_path / "data"))
    conf = os.path.join(console.folder, "console.conf")
    with open(conf, "a") as f:
        f.write("database = postgres:host=/nonexistent dbname=halvex\n")
    archive = str(tmp_path / "backup.tar")
    out = console.cli("backup", console.folder, archive)
    assert out.returncode == 0, out.stderr
    assert "pg_dump" in out.stdout
    names = {m.name for m, _ in members(archive)}
    assert names == {"console.conf", "ca.crt", "ca.key", "server.crt", "server.key"}
    out = console.cli("restore", archive, str(tmp_path / "restored"))
    assert out.returncode == 0 and "pg_restore" in out.stdout, out.stderr
    assert open(os.path.join(tmp_path, "restored", "console.conf")).read().count("postgres:host=/nonexistent") == 1
