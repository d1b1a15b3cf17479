"""Deletion capture of KZFileRestoreSrv_Win8 under Wine, with the driver simulator acting on real
files in the prefix: held files, directories held whole, directory renames, moves into the
recycle bin, and held records across a restart."""
import os
import re
import shutil
import time

import pytest

from kzharness.restoresvc_support import (PREFIX, WineProcess, drivesim, install_standin, run, stage_service,
                                wait_until)
from kzharness.winerun import exe

FOLDER = "kzcapture_test"
ROOT = "\\kzcapture_files"  # on the volume; every test works in its own folder below it
HOLD_NAME = re.compile(r"^KZT\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$")
VOLUME = drivesim.DEFAULT_VOLUME
# One maintenance pass saves the database every ten seconds.
SAVE_WAIT = 30


def start_idle(name, folder):
    """A process with this image name (the idle program under another name); returns
    (process, Windows process id)."""
    target_dir = PREFIX / "drive_c" / folder
    target_dir.mkdir(parents=True, exist_ok=True)
    shutil.copy2(exe("testbed/fltlib/kzidle.exe"), target_dir / name)
    proc = WineProcess(target_dir / name, "900")
    found = wait_until(lambda: re.search(r"PID (\d+)", proc.stdout), 30, name + " to start")
    return proc, int(found.group(1))


class CaptureService:
    """The service in process mode from a private folder, connected to a driver simulator."""

    def __init__(self):
        install_standin()
        self.linux_exe, _ = stage_service(FOLDER)
        self.database = self.linux_exe.parent / "FileRestore.dat"
        # Long enough that nothing expires while the tests run.
        self.database.write_bytes(b"30\r\n")
        assert run(str(self.linux_exe), "-RegServer", timeout=120).rc == 0
        self.sim = None
        self.process = None

    def start(self):
        self.sim = drivesim.DriverSimulator(str(PREFIX)).start()
        self.process = WineProcess(self.linux_exe, env=self.sim.env)
        self.sim.wait_connected(timeout=60)
        self.sim.wait_for_command(drivesim.REGISTER_SERVICE)

    def stop(self):
        if self.process is not None:
            self.process.kill()
        if self.sim is not None:
            self.sim.stop()

    def saved_lines(self):
        try:
            return self.database.read_bytes().decode("latin-1").split("\r\n")
        except OSError:
            return []

    def wait_saved(self, predicate, what):
        return wait_until(lambda: predicate(self.saved_lines()), SAVE_WAIT, what)


@pytest.fixture(scope="module")
def service():
    svc = CaptureService()
    cmd, cmd_pid = start_idle("cmd.exe", FOLDER + "_cmd")
    other, other_pid = start_idle("wipe.exe", FOLDER + "_cmd")
    svc.cmd_pid = cmd_pid
    svc.other_pid = other_pid
    try:
        svc.start()
        yield svc
    finally:
        svc.stop()
        cmd.kill()
        other.kill()
        run(str(svc.linux_exe), "-UnregServer", timeout=120)
        shutil.rmtree(PREFIX / "drive_c" / ROOT.strip("\\"), ignore_errors=True)


def make_files(sim, base, files):
    """Creates files (relative path -> text) under the volume folder `base`."""
    for relative, text in files.items():
        host = sim.host_path(base + "\\" + relative)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "w") as f:
            f.write(text)


def hold(svc, path, directory=False):
    """cmd.exe deletes `path`; asserts it was held and returns its hold name."""
    result = svc.sim.delete(path, pid=svc.cmd_pid, directory=directory)
    assert result.reply.verdict == 0 and result.outcome == "held", result
    assert HOLD_NAME.match(result.hold_name), result.hold_name
    return result.hold_name


def parent(path):
    return path.rsplit("\\", 1)[0]


def held_query(svc, path):
    return svc.sim.held_query(path).verdict


def record_groups(lines):
    """(VolumeName, FormerPath, HeldPath) of every record in the saved database lines."""
    groups = []
    body = lines[1:]
    for i in range(0, len(body) - 8, 9):
        groups.append(tuple(body[i:i + 3]))
    return groups


def test_cmd_delete_is_held_beside_the_file_and_recorded(service):
    sim = service.sim
    base = ROOT + "\\held"
    make_files(sim, base, {"report.txt": "quarterly figures"})
    path = base + "\\report.txt"
    name = hold(service, path)

    held_host = sim.host_path(base + "\\" + name)
    assert not os.path.exists(sim.host_path(path))
    with open(held_host) as f:
        assert f.read() == "quarterly figures"
    assert held_query(service, base + "\\" + name) == 1
    assert held_query(service, path) == 0

    expected = (VOLUME, "C:" + path, "C:" + base + "\\" + name)
    service.wait_saved(lambda lines: expected in record_groups(lines), "the record in FileRestore.dat")

    # The same deletion by a process that is not captured goes ahead.
    make_files(sim, base, {"scratch.txt": "x"})
    result = sim.delete(base + "\\scratch.txt", pid=service.other_pid)
    assert result.reply.verdict == 1 and result.outcome == "deleted"


def test_directory_is_held_whole_and_inner_files_get_their_names_back(service):
    sim = service.sim
    base = ROOT + "\\whole"
    make_files(sim, base, {"D\\x.txt": "x", "D\\S\\y.txt": "y", "D\\keep.txt": "k"})
    inner_x = hold(service, base + "\\D\\x.txt")
    inner_y = hold(service, base + "\\D\\S\\y.txt")
    assert held_query(service, base + "\\D\\" + inner_x) == 1

    directory = hold(service, base + "\\D", directory=True)
    held_dir = sim.host_path(base + "\\" + directory)
    wait_until(lambda: os.path.exists(os.path.join(held_dir, "x.txt"))
               and os.path.exists(os.path.join(held_dir, "S", "y.txt")), 20, "inner names back")
    assert sorted(os.listdir(held_dir)) == ["S", "keep.txt", "x.txt"]
    assert os.listdir(os.path.join(held_dir, "S")) == ["y.txt"]

    # The directory is one held object; the inner records ended.
    assert held_query(service, base + "\\" + directory) == 1
    assert held_query(service, base + "\\D\\" + inner_x) == 0
    assert held_query(service, base + "\\D\\S\\" + inner_y) == 0
    lines = service.wait_saved(
        lambda lines: (VOLUME, "C:" + base + "\\D", "C:" + base + "\\" + directory) in record_groups(lines)
        and lines, "the directory's record")
    assert not [g for g in record_groups(lines) if g[1].startswith("C:" + base + "\\D\\")]


def test_records_follow_a_renamed_directory(service):
    sim = service.sim
    base = ROOT + "\\renamed"
    make_files(sim, base, {"Old\\x.txt": "x"})
    name = hold(service, base + "\\Old\\x.txt")

    reply = sim.rename(base + "\\Old", base + "\\New", directory=True)
    assert reply.verdict == 0 and reply.length == 104
    assert held_query(service, base + "\\New\\" + name) == 1
    assert held_query(service, base + "\\Old\\" + name) == 0
    assert os.path.exists(sim.host_path(base + "\\New\\" + name))
    expected = (VOLUME, "C:" + base + "\\New\\x.txt", "C:" + base + "\\New\\" + name)
    service.wait_saved(lambda lines: expected in record_groups(lines), "the re-keyed record")


def test_held_files_in_a_recycled_directory_get_their_names_after_the_next_let_go(service):
    sim = service.sim
    base = ROOT + "\\recycled"
    make_files(sim, base, {"Dir\\x.txt": "x", "Dir\\S\\y.txt": "y"})
    name_x = hold(service, base + "\\Dir\\x.txt")
    name_y = hold(service, base + "\\Dir\\S\\y.txt")
    bin_dir = "\\$RECYCLE.BIN\\S-1-5-21-7"
    os.makedirs(sim.host_path(bin_dir), exist_ok=True)
    recycled = bin_dir + "\\$R0AB12C"
    try:
        assert sim.rename(base + "\\Dir", recycled, directory=True).verdict == 0
        host = sim.host_path(recycled)
        # Nothing is renamed until a deletion is let go.
        time.sleep(1)
        assert sorted(os.listdir(host)) == sorted([name_x, "S"])
        assert held_query(service, recycled + "\\" + name_x) == 0

        make_files(sim, base, {"unannounced.txt": "u"})
        result = sim.delete(base + "\\unannounced.txt", pid=service.cmd_pid, announce=False)
        assert result.reply.verdict == 1 and result.outcome == "deleted"
        wait_until(lambda: sorted(os.listdir(host)) == ["S", "x.txt"]
                   and os.listdir(os.path.join(host, "S")) == ["y.txt"], 20, "names back in the bin")
        assert name_y not in os.listdir(os.path.join(host, "S"))
    finally:
        shutil.rmtree(sim.host_path("\\$RECYCLE.BIN"), ignore_errors=True)


def test_restart_keeps_held_records(service):
    sim = service.sim
    base = ROOT + "\\restart"
    make_files(sim, base, {"kept.txt": "kept"})
    name = hold(service, base + "\\kept.txt")
    expected = (VOLUME, "C:" + base + "\\kept.txt", "C:" + base + "\\" + name)
    service.wait_saved(lambda lines: expected in record_groups(lines), "the record saved before the restart")

    service.stop()
    service.start()
    assert held_query(service, base + "\\" + name) == 1
    # Still held, so still saved by the restarted service.
    before = os.path.getmtime(service.database)
    service.wait_saved(lambda lines: os.path.getmtime(service.database) > before
                       and expected in record_groups(lines), "the record saved after the restart")
