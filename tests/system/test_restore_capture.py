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


def ui(*args, timeout=120):
    return run(exe("testbed/uiclient/kzuiclient.exe"), *args, timeout=timeout)


def hold_open(windows_path, flag):
    """kzholder keeps the file open without any sharing until `flag` (a Linux path under
    drive_c) exists."""
    if flag.exists():
        flag.unlink()
    windows_flag = "C:\\" + str(flag.relative_to(PREFIX / "drive_c")).replace("/", "\\")
    holder = WineProcess(exe("testbed/holder/kzholder.exe"), "file", windows_path, windows_flag)
    wait_until(lambda: "HELD" in holder.stdout, 30, "the file to be held open")
    return holder


def test_a_failed_release_and_a_lying_rename_notice_touch_nothing_else(service):
    """The release rename fails (the copy is open without delete sharing); the user moves his
    folder and the notice names another folder holding files of the same names, as a drive
    letter of his own session can make it. That folder stays untouched, and the held copy is
    deleted where it really is once it is let go."""
    sim = service.sim
    base = ROOT + "\\lying"
    make_files(sim, base, {"Mine\\report.txt": "mine"})
    name = hold(service, base + "\\Mine\\report.txt")
    decoys = {"Other\\" + name: "decoy under the hold name", "Other\\report.txt": "decoy under the name",
              "Other\\report.txt_" + name: "decoy under the release name"}
    make_files(sim, base, decoys)
    flag = PREFIX / "drive_c" / ROOT.strip("\\") / "lying_letgo"
    holder = hold_open("C:" + base + "\\Mine\\" + name, flag)
    try:
        released = ui("release", "C:" + base + "\\Mine\\" + name)
        assert "held-after=1" in released.stdout, released
        wait_until(lambda: "could not be released yet: C:" + base + "\\Mine\\" + name in service.process.stdout,
                   20, "the failed release to be logged")
        assert os.path.exists(sim.host_path(base + "\\Mine\\" + name))

        os.rename(sim.host_path(base + "\\Mine"), sim.host_path(base) + "/Moved")
        reply = sim.wait_reply(sim.send(drivesim.RENAME_NOTICE, "\\??\\C:" + base + "\\Other",
                                        second_path=base + "\\Mine", is_directory=True))
        assert reply.verdict == 0
        # The record went where the folder went, not where the notice said.
        assert held_query(service, base + "\\Moved\\" + name) == 1
        assert held_query(service, base + "\\Other\\" + name) == 0
        time.sleep(12)  # a pass while the copy is still open: retried, nothing else touched
        assert os.path.exists(sim.host_path(base + "\\Moved\\" + name))
    finally:
        flag.touch()
        holder.wait(timeout=60)
    moved = sim.host_path(base + "\\Moved")
    wait_until(lambda: os.listdir(moved) == [], 40, "the held copy to be deleted where it went")
    for relative, text in decoys.items():
        with open(sim.host_path(base + "\\" + relative)) as f:
            assert f.read() == text, relative
    # Logged once however many passes retried it.
    assert service.process.stdout.count("could not be released yet: C:" + base + "\\Mine\\" + name) == 1


def test_a_hard_link_at_the_held_name_is_left_in_place_with_its_warning(service):
    sim = service.sim
    base = ROOT + "\\hardlink"
    make_files(sim, base, {"Mine\\notes.txt": "mine", "Kept\\settings.ini": "not the user's to delete"})
    name = hold(service, base + "\\Mine\\notes.txt")
    held = sim.host_path(base + "\\Mine\\" + name)
    # The user puts another name of a file he may not delete at the held name.
    os.remove(held)
    os.link(sim.host_path(base + "\\Kept\\settings.ini"), held)

    released = ui("release", "C:" + base + "\\Mine\\" + name)
    assert released.rc == 0, released
    wait_until(lambda: "Held object left alone: C:" + base + "\\Mine\\" + name in service.process.stdout, 20,
               "the warning")
    time.sleep(12)  # a maintenance pass: nothing is queued, so nothing is deleted
    for path in (held, sim.host_path(base + "\\Kept\\settings.ini")):
        with open(path) as f:
            assert f.read() == "not the user's to delete"
    assert os.stat(held).st_nlink == 2
    assert not [n for n in os.listdir(sim.host_path(base + "\\Mine")) if n.startswith("notes.txt_")]


def test_a_listing_nobody_acknowledges_does_not_delay_the_drivers_answers(service):
    """Enough held files for many listing pages; the UI asks for the listing and acknowledges
    only the first page, so the service waits a second for each of the others. The driver's
    deletions are answered meanwhile, each well within that time."""
    sim = service.sim
    base = ROOT + "\\stall"
    names = ["file%03d_with_a_longer_name_so_pages_fill_quickly.txt" % i for i in range(160)]
    make_files(sim, base, {n: "x" for n in names})
    for n in names:
        hold(service, base + "\\" + n)
    # The UI event stays set after the client ends, so the listing is not cut short.
    lister = WineProcess(exe("testbed/uiclient/kzuiclient.exe"), "--keep-ui", "command", "0")
    try:
        wait_until(lambda: not lister.running(), 30, "the list command to be taken")
        make_files(sim, base, {"late%d.txt" % i: "y" for i in range(5)})
        for i in range(5):
            # 20 or more pages wait a second each; an answer blocked behind them would miss this.
            result = sim.delete(base + "\\late%d.txt" % i, pid=service.cmd_pid, timeout=5)
            assert result.reply.verdict == 0 and result.outcome == "held", result
    finally:
        lister.kill()
        ui("open", "0")  # clears the UI event again
