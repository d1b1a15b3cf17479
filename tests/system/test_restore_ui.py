"""The UI command channel and maintenance of KZFileRestoreSrv_Win8 under Wine: the UI client
lists, restores and releases what the driver simulator had held, sets the hold time, keeps
the UI open, and releases everything; maintenance passes expire and delete."""
import os
import re
import shutil
import time

import pytest

from kzharness.restoresvc_support import (PREFIX, SERVICE_NAME, WineProcess, drivesim, install_standin, reg_runner,
                                run, service_state, stage_service, wait_until, wine)
from kzharness.winerun import exe

FOLDER = "kzui_test"
ROOT = "\\kzui_files"  # on the volume; each test works in its own folder below it
VOLUME = drivesim.DEFAULT_VOLUME
HOLD_NAME = re.compile(r"KZT\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$")
# A maintenance pass every ten seconds; allow two and some start-up slack on a busy machine.
PASS_WAIT = 40


def ui(*args, timeout=120):
    """Runs the UI client; returns its Result."""
    return run(exe("testbed/uiclient/kzuiclient.exe"), *args, timeout=timeout)


def listing():
    """The held records as the UI sees them: a list of dicts (size, info, former, held, volume)."""
    result = ui("list")
    assert result.rc == 0, result
    entries = []
    for line in result.stdout.splitlines():
        m = re.match(r"ENTRY size=(-?\d+) info=([\d,]+) former=(.*) held=(.*) volume=(.*)$", line)
        if m:
            entries.append({"size": int(m.group(1)), "info": [int(x) for x in m.group(2).split(",")],
                            "former": m.group(3), "held": m.group(4), "volume": m.group(5)})
    assert re.search(r"^LISTED pages=\d+ entries=%d$" % len(entries), result.stdout, re.M), result
    return entries


def start_idle(name, folder):
    target_dir = PREFIX / "drive_c" / folder
    target_dir.mkdir(parents=True, exist_ok=True)
    shutil.copy2(exe("testbed/fltlib/kzidle.exe"), target_dir / name)
    proc = WineProcess(target_dir / name, "1800")
    found = wait_until(lambda: re.search(r"PID (\d+)", proc.stdout), 30, name + " to start")
    return proc, int(found.group(1))


class UiService:
    """The service in process mode from a private folder, with a driver simulator and a cmd.exe
    whose deletions are held."""

    def __init__(self, folder=FOLDER):
        install_standin()
        self.linux_exe, _ = stage_service(folder)
        self.database = self.linux_exe.parent / "FileRestore.dat"
        assert run(str(self.linux_exe), "-RegServer", timeout=120).rc == 0
        self.sim = None
        self.process = None
        self.cmd, self.cmd_pid = start_idle("cmd.exe", folder + "_cmd")

    def start(self, database=b"30\r\n"):
        if database is not None:
            self.database.write_bytes(database)
        self.sim = drivesim.DriverSimulator(str(PREFIX)).start()
        self.process = WineProcess(self.linux_exe, env=self.sim.env)
        self.sim.wait_connected(timeout=60)
        self.sim.wait_for_command(drivesim.REGISTER_SERVICE)
        self.started = time.monotonic()

    def stop(self):
        if self.process is not None:
            self.process.kill()
            self.process = None
        if self.sim is not None:
            self.sim.stop()
            self.sim = None

    def close(self):
        self.stop()
        self.cmd.kill()
        run(str(self.linux_exe), "-UnregServer", timeout=120)

    def hold(self, path, text="data"):
        """Creates the file and lets cmd.exe delete it; returns the held copy's volume path."""
        host = self.sim.host_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "w") as f:
            f.write(text)
        result = self.sim.delete(path, pid=self.cmd_pid)
        assert result.reply.verdict == 0 and result.outcome == "held", result
        return path.rsplit("\\", 1)[0] + "\\" + result.hold_name

    def exists(self, path):
        return os.path.lexists(self.sim.host_path(path))

    def saved(self):
        try:
            return self.database.read_bytes().decode("latin-1")
        except OSError:
            return ""

    def save_id(self):
        """Changes with every save: the save moves a new file into place."""
        try:
            st = os.stat(self.database)
            return (st.st_ino, st.st_mtime_ns)
        except OSError:
            return None


def running_service(folder=FOLDER, root=ROOT):
    """Yields a started UiService in `folder`; afterwards removes it and the tests' files under `root`."""
    svc = UiService(folder)
    try:
        svc.start()
        yield svc
    finally:
        svc.close()
        shutil.rmtree(PREFIX / "drive_c" / root.strip("\\"), ignore_errors=True)


@pytest.fixture(scope="module")
def service():
    yield from running_service()


def test_list_restore_and_release(service):
    base = ROOT + "\\cycle"
    held_a = service.hold(base + "\\a.txt", "first a")
    held_b = service.hold(base + "\\b.txt", "b")

    entries = {e["former"]: e for e in listing()}
    a = entries["C:" + base + "\\a.txt"]
    assert a["held"] == "C:" + held_a and a["volume"] == VOLUME and a["size"] == len("first a")
    assert "C:" + base + "\\b.txt" in entries

    # Restore a.txt while another a.txt took its place: it comes back under a unique name.
    with open(service.sim.host_path(base + "\\a.txt"), "w") as f:
        f.write("second a")
    assert "ITEMS sent=1" in ui("restore", "C:" + base + "\\a.txt").stdout
    wait_until(lambda: service.exists(base + "\\a.txt.txt"), 20, "a.txt.txt")
    with open(service.sim.host_path(base + "\\a.txt.txt")) as f:
        assert f.read() == "first a"
    assert not service.exists(held_a)
    # b.txt comes back under its own name.
    ui("restore", "C:" + held_b)
    wait_until(lambda: service.exists(base + "\\b.txt"), 20, "b.txt back")
    assert not [e for e in listing() if e["former"].startswith("C:" + base + "\\")]

    # Delete again, release: renamed for deletion at once, gone at the next pass.
    held = service.hold(base + "\\b.txt", "b again")
    release_name = base + "\\b.txt_" + held.rsplit("\\", 1)[1]
    assert "ITEMS sent=1" in ui("release", "C:" + held).stdout
    wait_until(lambda: service.exists(release_name), 20, "the release name")
    assert service.sim.held_query(release_name).verdict == 1
    assert not [e for e in listing() if e["held"] == "C:" + held]
    wait_until(lambda: not service.exists(release_name), PASS_WAIT, "the released copy to be deleted")
    assert service.sim.held_query(release_name).verdict == 0  # purged with it


def test_unknown_item_is_answered_and_changes_nothing(service):
    base = ROOT + "\\unknown"
    held = service.hold(base + "\\keep.txt")
    result = ui("release", "C:\\no\\such\\KZT{00000000-0000-0000-0000-000000000000}|" + VOLUME)
    assert "ITEMS sent=1 acknowledged=1" in result.stdout, result
    assert service.exists(held)
    assert [e for e in listing() if e["held"] == "C:" + held]
    # Command 4 gets no answer.
    assert "COMMAND answered=0" in ui("command", "4").stdout


def test_hold_time_set_and_get(service):
    # Kept within 1 to 30 minutes; the answer shows the value in force.
    for asked, in_force in (("0", 1), ("4294967295", 30), ("31", 30), ("30", 30)):
        assert "HOLD SET " + asked in ui("hold", "set", asked).stdout
        assert re.search(r"^HOLD %d\r?$" % in_force, ui("hold", "get").stdout, re.M), asked
    # Saved with the next pass.
    wait_until(lambda: service.saved().startswith("30\r\n"), PASS_WAIT, "hold time 30 saved")


def test_ui_open_pauses_expiry_but_not_the_save_of_a_change_then_the_shortest_hold_expires(service):
    base = ROOT + "\\zero"
    ui("hold", "set", "0")  # the shortest hold time, one minute
    try:
        opener = WineProcess(exe("testbed/uiclient/kzuiclient.exe"), "open", "35")
        try:
            wait_until(lambda: "UI OPEN" in opener.stdout, 30, "the UI to open")
            held = service.hold(base + "\\soon.txt")
            first = service.save_id()
            # The new record is saved by a pass while the UI is open; it is not expired.
            wait_until(lambda: service.save_id() != first and ("C:" + held) in service.saved(), PASS_WAIT,
                       "a save while the UI is open")
            second = service.save_id()
            # A further pass with nothing changed leaves the file as it is.
            time.sleep(12)
            assert service.save_id() == second, "rewritten though nothing changed"
            assert service.exists(held)
            assert ("C:" + held) in service.saved()
            assert opener.running(), "the UI was open throughout"
        finally:
            opener.wait(timeout=60)
        # UI closed: a pass after its minute releases and deletes it.
        # The pass renames it to its release name, then deletes that.
        released = base + "\\soon.txt_" + held.rsplit("\\", 1)[1]
        wait_until(lambda: not service.exists(held) and not service.exists(released), 60 + PASS_WAIT,
                   "the expired copy to be deleted")
        wait_until(lambda: ("C:" + held) not in service.saved(), PASS_WAIT, "the record to leave the file")
    finally:
        ui("hold", "set", "30")


def test_expired_record_after_a_restart_is_released_in_the_first_pass(service):
    base = ROOT + "\\restart"
    held = service.hold(base + "\\old.txt")
    keep = service.hold(base + "\\keep.txt")
    service_saved = lambda: ("C:" + held) in service.saved() and ("C:" + keep) in service.saved()
    wait_until(service_saved, PASS_WAIT, "both records saved")
    service.stop()
    # Age the first record on disk: as if its time ran out while the service was down.
    text = service.database.read_bytes().decode("latin-1")
    lines = text.split("\r\n")
    at = lines.index("C:" + held)
    lines[at + 1] = "1000"
    service.database.write_bytes("\r\n".join(lines).encode("latin-1"))

    service.start(database=None)
    assert [e for e in listing() if e["held"] == "C:" + held], "loaded as held"
    wait_until(lambda: not service.exists(held), PASS_WAIT, "the expired copy to be deleted")
    assert time.monotonic() - service.started < PASS_WAIT
    assert service.exists(keep)
    assert [e["held"] for e in listing() if e["former"].startswith("C:" + base)] == ["C:" + keep]


def test_a_database_held_open_at_start_keeps_every_record(service):
    base = ROOT + "\\heldopen"
    held = ["C:" + service.hold(base + "\\r%d.txt" % i) for i in range(3)]
    wait_until(lambda: all(h in service.saved() for h in held), PASS_WAIT, "three records saved")
    service.stop()
    content = service.database.read_bytes()

    # Another program holds the file open without sharing while the service starts.
    flag = PREFIX / "drive_c" / "kzholder_letgo"
    if flag.exists():
        flag.unlink()
    holder = WineProcess(exe("testbed/holder/kzholder.exe"), "file", "C:\\%s\\FileRestore.dat" % FOLDER,
                         "C:\\kzholder_letgo")
    try:
        wait_until(lambda: "HELD" in holder.stdout, 30, "the file to be held")
        service.start(database=None)
        wait_until(lambda: "FileRestore.dat could not be read (error 32)" in service.process.stdout, 30,
                   "the failed load to be logged")
        # Captured while the file cannot be read; it joins the file's records later.
        late = "C:" + service.hold(base + "\\late.txt")
        time.sleep(12)  # a maintenance pass while the file is still held
        flag.touch()
        wait_until(lambda: "LET GO" in holder.stdout, 30, "the holder to let go")
    finally:
        flag.touch()
        holder.wait(timeout=60)
        flag.unlink()

    # Read at the next pass: every record is listed again and saved with the one captured meanwhile.
    wait_until(lambda: set(held + [late]) <= {e["held"] for e in listing()}, PASS_WAIT, "the file's records listed")
    wait_until(lambda: all(h in service.saved() for h in held + [late]), PASS_WAIT, "all four records saved")
    assert service.saved().split("\r\n")[0] == content.decode("latin-1").split("\r\n")[0]  # hold time
    # The failure was logged once, not at every pass.
    assert service.process.stdout.count("FileRestore.dat could not be read") == 1


# ---- links swapped in by the user: the service acts only on the objects it held ----------


def plant(svc, folder, files):
    """Creates files (name -> text) in the volume folder `folder`."""
    host = svc.sim.host_path(folder)
    os.makedirs(host, exist_ok=True)
    for name, text in files.items():
        with open(os.path.join(host, name), "w") as f:
            f.write(text)


def snapshot(svc, folder):
    """Every file below a volume folder (links not followed): relative path -> text."""
    root = svc.sim.host_path(folder)
    found = {}
    for current, dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(current, name)
            with open(path) as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def swap_for_link(svc, path, target):
    """Moves the object at `path` to `path` + "_moved" and puts a link to `target` in its place, as
    a user would with a junction. Returns the moved object's volume path."""
    host = svc.sim.host_path(path)
    os.rename(host, host + "_moved")
    os.symlink(svc.sim.host_path(target), host)
    return path + "_moved"


def hold_directory(svc, path, files):
    plant(svc, path, files)
    result = svc.sim.delete(path, pid=svc.cmd_pid, directory=True)
    assert result.reply.verdict == 0 and result.outcome == "held", result
    return path.rsplit("\\", 1)[0] + "\\" + result.hold_name


def release_name(held, former_name):
    folder, hold_name = held.rsplit("\\", 1)
    return folder + "\\" + former_name + "_" + hold_name


def left_alone(svc, path, reason):
    return re.search(r"^Held object left alone: %s \(%s" % (re.escape("C:" + path), reason), svc.process.stdout,
                     re.M)


def test_links_swapped_in_after_a_hold_or_a_release_leave_their_targets_untouched(service):
    base = ROOT + "\\links"
    leads_elsewhere = r"it leads to \\\\\?\\C:"
    folder_leads_elsewhere = "its folder: " + leads_elsewhere
    # The UI stays open from here until the swaps are done: no pass can come in between. New
    # holds expire at the first pass after it closes and their minute has run out.
    assert "HOLD SET 0" in ui("--keep-ui", "hold", "set", "0").stdout
    try:
        # Held files whose folder is then swapped for a link to a folder with the same names.
        held = {n: service.hold(base + "\\A\\%s.txt" % n, "held " + n) for n in ("b", "c", "d")}
        names = {n: held[n].rsplit("\\", 1)[1] for n in held}
        victims = {}
        for n in held:
            victims.update({n + ".txt": "victim " + n, names[n]: "victim held " + n,
                            n + ".txt_" + names[n]: "victim released " + n})
        plant(service, base + "\\T1", victims)
        moved_a = swap_for_link(service, base + "\\A", base + "\\T1")
        before_t1 = snapshot(service, base + "\\T1")
        # Restore and release find a link on the way and do nothing.
        assert "ITEMS sent=1" in ui("--keep-ui", "restore", "C:" + held["b"]).stdout
        assert "ITEMS sent=1" in ui("--keep-ui", "release", "C:" + held["c"]).stdout
        wait_until(lambda: left_alone(service, held["b"], folder_leads_elsewhere)
                   and left_alone(service, held["c"], folder_leads_elsewhere), 20, "restore and release refused")
        assert snapshot(service, base + "\\T1") == before_t1

        # A released file whose folder is swapped before the pass deletes it.
        held_e = service.hold(base + "\\B\\e.txt", "held e")
        assert "ITEMS sent=1" in ui("--keep-ui", "release", "C:" + held_e).stdout
        released_e = release_name(held_e, "e.txt")
        wait_until(lambda: service.exists(released_e), 20, "the release name")
        plant(service, base + "\\T2", {"e.txt": "victim e", released_e.rsplit("\\", 1)[1]: "victim released e"})
        moved_b = swap_for_link(service, base + "\\B", base + "\\T2")

        # A released directory that is itself swapped for a link.
        held_d = hold_directory(service, base + "\\C\\D", {"inner.txt": "held inner"})
        assert "ITEMS sent=1" in ui("--keep-ui", "release", "C:" + held_d).stdout
        released_d = release_name(held_d, "D")
        wait_until(lambda: service.exists(released_d), 20, "the released directory")
        plant(service, base + "\\T3", {"inner.txt": "victim inner"})
        moved_d = swap_for_link(service, released_d, base + "\\T3")

        # A released directory with a link inside, and one with nothing swapped at all.
        plant(service, base + "\\T4", {"keep.txt": "victim keep"})
        plant(service, base + "\\C\\P", {"inner.txt": "held p"})
        os.symlink(service.sim.host_path(base + "\\T4"), service.sim.host_path(base + "\\C\\P\\lnk"))
        held_p = hold_directory(service, base + "\\C\\P", {})
        held_q = hold_directory(service, base + "\\C\\Q", {"inner.txt": "held q"})
        os.makedirs(service.sim.host_path(held_q + "\\S"))
        assert "ITEMS sent=2" in ui("--keep-ui", "release", "C:" + held_p, "C:" + held_q).stdout
        released_p, released_q = release_name(held_p, "P"), release_name(held_q, "Q")
        wait_until(lambda: service.exists(released_p) and service.exists(released_q), 20, "both released")

        # A released file whose folder is renamed: its queued deletion follows it, and what the
        # user then puts at the old path is not deleted.
        held_x = service.hold(base + "\\R\\Old\\x.txt", "held x")
        assert "ITEMS sent=1" in ui("--keep-ui", "release", "C:" + held_x).stdout
        released_x = release_name(held_x, "x.txt")
        wait_until(lambda: service.exists(released_x), 20, "the release name of x")
        assert service.sim.rename(base + "\\R\\Old", base + "\\R\\New", directory=True).verdict == 0
        plant(service, base + "\\R\\Old", {released_x.rsplit("\\", 1)[1]: "victim x"})
        followed_x = released_x.replace("\\R\\Old\\", "\\R\\New\\")

        before = {t: snapshot(service, base + "\\" + t) for t in ("T1", "T2", "T3", "T4", "R\\Old")}
    finally:
        # Closes the UI: the next pass expires, releases and deletes.
        ui("hold", "set", "30")

    wait_until(lambda: left_alone(service, held["d"], folder_leads_elsewhere)            # expiry
               and left_alone(service, released_e, folder_leads_elsewhere)             # file's folder
               and left_alone(service, released_d, leads_elsewhere)                    # the directory itself
               and left_alone(service, released_p + "\\lnk", leads_elsewhere)          # a link inside
               and not service.exists(released_q) and not service.exists(followed_x),
               60 + PASS_WAIT, "the pass to delete what is safe and refuse the rest")
    for target, files in before.items():
        assert snapshot(service, base + "\\" + target) == files, target
    # What the service held is where the user moved it, untouched.
    assert sorted(os.listdir(service.sim.host_path(moved_a))) == sorted(names.values())
    assert os.listdir(service.sim.host_path(moved_b)) == [released_e.rsplit("\\", 1)[1]]
    assert os.listdir(service.sim.host_path(moved_d)) == ["inner.txt"]
    # The directory with a link inside lost its own file; the link stays.
    assert os.listdir(service.sim.host_path(released_p)) == ["lnk"]
    # The refused records have ended; nothing of the scenario is listed any more.
    assert not [e for e in listing() if e["former"].startswith("C:" + base)]
    # And nothing is tried again at a later pass.
    warnings = service.process.stdout.count("Held object left alone")
    time.sleep(12)
    assert service.process.stdout.count("Held object left alone") == warnings


# ---- release-all, in service mode so that the stop can be asked for afterwards ----------


@pytest.fixture
def installed_service(service):
    # One service at a time: both would serve the same named page and events.
    service.stop()
    svc = UiService(FOLDER + "_svc")
    assert run(str(svc.linux_exe), "-Service", timeout=120).rc == 0
    svc.database.write_bytes(b"30\r\n")
    svc.sim = drivesim.DriverSimulator(str(PREFIX)).start()
    svc.sim.configure_registry(reg_runner)
    try:
        yield svc
    finally:
        if service_state() not in (None, "STOPPED"):
            wine("net", "stop", SERVICE_NAME, timeout=120)
        svc.sim.clear_registry(reg_runner)
        svc.close()


def test_release_all_deletes_every_copy_ends_the_workers_and_still_stops(installed_service):
    svc = installed_service
    base = ROOT + "\\all"
    assert wine("net", "start", SERVICE_NAME).rc == 0
    svc.sim.wait_connected(timeout=60)
    wait_until(lambda: service_state() == "RUNNING", 30, "RUNNING")
    held = [svc.hold(base + "\\f%d.txt" % i) for i in range(3)]
    held.append(svc.hold(base + "\\D\\inner.txt"))

    assert "RELEASE-ALL sent" in ui("release-all").stdout
    # The driver port is closed as by a stop (capture switched off first), so no request of the
    # driver waits for an answer from the ended workers.
    svc.sim.wait_disconnected(timeout=30)
    assert [(c.code, c.value) for c in svc.sim.commands][-1] == (drivesim.CAPTURE_SWITCH, 0)
    # The maintenance thread saves line 1 only and deletes every released copy, then ends.
    wait_until(lambda: svc.saved() == "30\r\n", 30, "the database with line 1 only")
    # Renamed to their release names and then deleted: nothing but the emptied folder is left.
    wait_until(lambda: os.listdir(svc.sim.host_path(base)) == ["D"]
               and os.listdir(svc.sim.host_path(base + "\\D")) == [], 30, "every copy deleted")
    # The UI thread has ended: nothing answers.
    assert "HOLD no answer" in ui("hold", "get").stdout
    # The service still answers the stop.
    assert service_state() == "RUNNING"
    assert wine("net", "stop", SERVICE_NAME, timeout=120).rc == 0
    wait_until(lambda: service_state() == "STOPPED", 60, "STOPPED")
