"""KZFileRestoreSrv_Win8 under Wine: registration verbs, start without a driver, and the driver
channel against the driver simulator in process and service mode."""
import os
import re
import shutil
import signal
import time

import pytest

from kzharness.restoresvc_support import (APPID, APPID_KEY, DESCRIPTION, PREFIX, SERVICE_KEY, SERVICE_NAME,
                                USER_APPID_KEY, WineProcess, drivesim, install_standin, reg_runner,
                                reg_values, run, service_state, stage_service, wait_until, wine)
from kzharness.winerun import exe

EXE_KEY = "HKCR\\AppID\\KZFileRestore.EXE"
USER_EXE_KEY = "HKCU\\Software\\Classes\\AppID\\KZFileRestore.EXE"
WATCH_PASS_SECONDS = 3
# Long enough after the connection for the one process-watch pass to have happened.
AFTER_PASS = WATCH_PASS_SECONDS + 4


@pytest.fixture(scope="module")
def service_exe():
    install_standin()
    linux_path, windows_path = stage_service()
    yield linux_path
    run(str(linux_path), "-UnregServer")
    run(str(linux_path), "-UnregServerPerUser")


@pytest.fixture
def flt_log():
    path = PREFIX / "drive_c" / "kzfltlib.log"
    if path.exists():
        path.unlink()
    return path


def windows_path_of(linux_path):
    return "Z:" + str(linux_path).replace("/", "\\")


def verb(service_exe, *words):
    result = run(str(service_exe), *words, full_exit_code=True, timeout=120)
    assert result.exit_code == 0, result
    return result


def prefix_processes_named(name):
    """Processes of this prefix whose program file is called `name` (any case)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode("latin-1")
        except OSError:
            continue
        prefixes = [e[len(b"WINEPREFIX="):].decode("latin-1") for e in env if e.startswith(b"WINEPREFIX=")]
        if not prefixes or os.path.realpath(prefixes[0]) != str(PREFIX):
            continue
        if re.split(r"[\\/]", argv0)[-1].lower() == name.lower():
            found.append(pid)
    return found


def no_explorer_running():
    """Ends what is left of earlier tests' explorer.exe processes (Wine's desktop process of an
    ended program lingers a while), so that none runs from here on."""
    for pid in prefix_processes_named("explorer.exe"):
        try:
            os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass
    wait_until(lambda: not prefix_processes_named("explorer.exe"), 30, "explorer.exe to end")


def start_copy(name, folder, seconds=120):
    """Runs kzidle under another program name; returns (process, its Windows process id)."""
    target_dir = PREFIX / "drive_c" / folder
    target_dir.mkdir(parents=True, exist_ok=True)
    target = target_dir / name
    shutil.copy2(exe("testbed/fltlib/kzidle.exe"), target)
    proc = WineProcess(target, str(seconds))
    pid = wait_until(lambda: re.search(r"PID (\d+)", proc.stdout), 30, name + " to start")
    return proc, int(pid.group(1))


# ---- verbs -------------------------------------------------------------------------------

def test_service_verb_installs_automatic_service_with_description(service_exe):
    for words in (["-Service"], ["/SERVICE"], ["/sErViCe", "-unknown"]):
        verb(service_exe, *words)
        config = reg_values(SERVICE_KEY)
        assert config is not None, words
        assert config["Start"] == "0x2", words  # automatic
        assert config["Type"] == "0x10"  # own process
        assert config["ErrorControl"] == "0x1"
        assert config["Description"] == DESCRIPTION
        assert config["DisplayName"] == SERVICE_NAME
        assert config["ObjectName"] == "LocalSystem"
        assert config["ImagePath"].lower() == '"c:\\kzrestore_test\\kzfilerestoresrv_win8.exe"'
        # Wine's service manager keeps the "RPCSS" dependency to itself (not in this key).
        appid = reg_values(APPID_KEY)
        assert appid == {"(Default)": "KZFileRestore", "LocalService": SERVICE_NAME}
        assert reg_values(EXE_KEY) == {"AppID": APPID}


def test_regserver_after_service_removes_service_and_local_service(service_exe):
    verb(service_exe, "-Service")
    assert reg_values(SERVICE_KEY) is not None
    verb(service_exe, "/RegServer")
    assert reg_values(SERVICE_KEY) is None
    assert reg_values(APPID_KEY) == {"(Default)": "KZFileRestore"}
    assert reg_values(EXE_KEY) == {"AppID": APPID}


def test_unregserver_removes_script_entries_but_keeps_appid_key(service_exe):
    verb(service_exe, "-Service")
    verb(service_exe, "-UnregServer")
    assert reg_values(SERVICE_KEY) is None
    assert reg_values(APPID_KEY) is None
    assert reg_values(EXE_KEY) is None
    assert reg_values("HKCR\\AppID") is not None
    # Again with nothing registered: still exit code 0.
    verb(service_exe, "-UnregServer")


def test_per_user_verbs_use_the_users_classes(service_exe):
    verb(service_exe, "-UnregServer")
    verb(service_exe, "-RegServerPerUser")
    assert reg_values(USER_APPID_KEY) == {"(Default)": "KZFileRestore"}
    assert reg_values(USER_EXE_KEY) == {"AppID": APPID}
    verb(service_exe, "/UnregServerPerUser")
    assert reg_values(USER_APPID_KEY) is None
    assert reg_values(USER_EXE_KEY) is None


def test_first_registration_word_wins_and_service_word_follows(service_exe):
    verb(service_exe, "-Service")
    # RegServer is acted on (service removed); the trailing Service word then finds no service.
    verb(service_exe, "-RegServer", "-Service")
    assert reg_values(SERVICE_KEY) is None
    assert "LocalService" not in reg_values(APPID_KEY)
    # A word must match whole: no verb here, so it would start; nothing may change either way.
    verb(service_exe, "-UnregServer")
    result = run(str(service_exe), "-RegServerX", full_exit_code=True, timeout=120)
    assert "Filter Driver error" in result.stdout
    assert reg_values(APPID_KEY) is None


# ---- start without a driver ----------------------------------------------------------------

def test_start_without_driver_reports_filter_driver_error_and_ends(service_exe, flt_log):
    verb(service_exe, "-RegServer")
    result = run(str(service_exe), full_exit_code=True, timeout=120,
                 env={"KZ_FLTLIB_LOG": windows_path_of(flt_log)})
    assert result.stdout.strip() == "Filter Driver error"
    assert result.exit_code == 0x80070002  # the port's result code, not success
    # It tried to load and attach before connecting, and nothing was unloaded (never connected).
    log = flt_log.read_text()
    assert "FilterLoad KZFileRestore" in log
    assert "FilterUnload" not in log


# ---- process mode --------------------------------------------------------------------------

def test_process_mode_registers_and_switches_capture_per_explorer(service_exe, flt_log):
    verb(service_exe, "-RegServer")
    no_explorer_running()
    copies = [start_copy("explorer.exe", "kzfake1"), start_copy("EXPLORER.EXE", "kzfake2"),
              start_copy("ORVISvc.exe", "kzfake3")]
    with drivesim.DriverSimulator(str(PREFIX)) as sim:
        service = WineProcess(service_exe, env=dict(sim.env, KZ_FLTLIB_LOG=windows_path_of(flt_log)))
        try:
            conn = sim.wait_connected()
            first = sim.wait_for_command(drivesim.REGISTER_SERVICE)
            assert sim.commands[0] == first
            assert first.value == conn.pid and first.raw[8:] == bytes(12)
            time.sleep(AFTER_PASS)
            # Wine runs its own desktop process under the same name; it counts like any other.
            explorers = len(prefix_processes_named("explorer.exe"))
            assert explorers >= 2, "the two copies run"
            switches = [(c.code, c.value) for c in sim.commands if c.code == drivesim.CAPTURE_SWITCH]
            assert switches == [(1, 1)] * explorers
            # A program merely named like the anti-malware service is not reported.
            assert not [c for c in sim.commands if c.code == drivesim.ANTI_MALWARE_PROCESS]
            assert service.running()
        finally:
            service.kill()
            for proc, _ in copies:
                proc.kill()


def test_process_mode_without_appid_key_ends_its_workers_and_exits(service_exe, flt_log):
    verb(service_exe, "-UnregServer")
    with drivesim.DriverSimulator(str(PREFIX)) as sim:
        # Wine prints the program's debugger output on this channel.
        env = dict(sim.env, KZ_FLTLIB_LOG=windows_path_of(flt_log), WINEDEBUG="-all,warn+seh")
        service = WineProcess(service_exe, env=env)
        try:
            service.wait(timeout=60)
        finally:
            service.kill()
        sim.wait_disconnected()
        assert [(c.code, c.value) for c in sim.commands] == [(0, sim.connections[0].pid), (1, 0)]
    assert flt_log.read_text().strip().splitlines()[-1] == "FilterUnload KZFileRestore"
    debug = re.findall(r'OutputDebugStringA "(\w+)\\n"', service.stderr)
    assert debug == ["connectDrv", "disconnectDrv"], service.stderr


def test_notifications_are_answered_or_dropped_by_type(service_exe):
    verb(service_exe, "-RegServer")
    with drivesim.DriverSimulator(str(PREFIX)) as sim:
        service = WineProcess(service_exe, env=sim.env)
        try:
            sim.wait_connected()
            dropped = sim.send(7, "\\Users\\x.txt")
            # An unterminated path: answered with "let it proceed", never handed on.
            broken_id = 1000
            raw = bytearray(drivesim.build_notification(drivesim.DELETE_REQUEST, "", message_id=broken_id))
            raw = raw[:drivesim.PATH_OFFSET] + b"A\0" * ((drivesim.NOTIFICATION_BUFFER - drivesim.PATH_OFFSET) // 2)
            sim.send_raw(bytes(raw))
            broken = sim.wait_reply(broken_id)
            assert broken.verdict == 1 and broken.length == 104
            query = sim.held_query("\\Users\\nothing-held-here.txt", reply_length=512)
            assert query.length == 512 and query.verdict == 0
            assert sim.reply_for(dropped) is None
        finally:
            service.kill()


# ---- service mode --------------------------------------------------------------------------

@pytest.fixture
def service_mode(service_exe, flt_log):
    """The program installed as a service, the simulator's port and the library log in the
    registry (a service does not inherit the test's environment)."""
    verb(service_exe, "-Service")
    sim = drivesim.DriverSimulator(str(PREFIX)).start()
    sim.configure_registry(reg_runner)
    wine("reg", "add", "HKLM\\Software\\KZTestbed\\DriveSim", "/v", "Log", "/t", "REG_SZ",
         "/d", windows_path_of(flt_log), "/f")
    try:
        yield sim
    finally:
        if service_state() not in (None, "STOPPED"):
            wine("net", "stop", SERVICE_NAME, timeout=120)
        sim.stop()
        sim.clear_registry(reg_runner)


def test_service_mode_start_and_stop(service_mode, flt_log):
    sim = service_mode
    no_explorer_running()
    assert wine("net", "start", SERVICE_NAME).rc == 0
    conn = sim.wait_connected()
    assert sim.wait_for_command(drivesim.REGISTER_SERVICE).value == conn.pid
    wait_until(lambda: service_state() == "RUNNING", 30, "RUNNING")
    time.sleep(AFTER_PASS)
    # No explorer.exe ran during the pass: capture is never switched on.
    assert [(c.code, c.value) for c in sim.commands] == [(0, conn.pid)]
    assert wine("net", "stop", SERVICE_NAME, timeout=120).rc == 0
    sim.wait_disconnected()
    wait_until(lambda: service_state() == "STOPPED", 30, "STOPPED")
    assert [(c.code, c.value, c.pid) for c in sim.commands] == [(0, conn.pid, conn.pid), (1, 0, conn.pid)]
    log = flt_log.read_text().strip().splitlines()
    assert log[-1] == "FilterUnload KZFileRestore"


def test_stop_within_three_seconds_sends_nothing_from_the_process_watch(service_mode):
    sim = service_mode
    explorer, _ = start_copy("explorer.exe", "kzfake4")
    try:
        started = time.monotonic()
        assert wine("net", "start", SERVICE_NAME).rc == 0
        conn = sim.wait_connected()
        assert wine("net", "stop", SERVICE_NAME, timeout=120).rc == 0
        # The stop was asked for well before the pass would have run.
        sim.wait_disconnected()
        assert time.monotonic() - started < 30
        time.sleep(1)
        assert [(c.code, c.value) for c in sim.commands] == [(0, conn.pid), (1, 0)]
    finally:
        explorer.kill()


def test_anti_malware_process_is_reported_only_for_the_services_binary(service_mode):
    sim = service_mode
    wine("sc", "delete", "ORVISvc")
    assert wine("sc", "create", "ORVISvc", "binPath=", "C:\\kzorvi\\ORVISvc.exe").rc == 0
    real, real_pid = start_copy("ORVISvc.exe", "kzorvi")
    fake, fake_pid = start_copy("orvisvc.exe", "kzfake5")
    try:
        assert wine("net", "start", SERVICE_NAME).rc == 0
        sim.wait_connected()
        reported = sim.wait_for_command(drivesim.ANTI_MALWARE_PROCESS, timeout=30)
        assert reported.value == real_pid
        time.sleep(2)
        anti = [c.value for c in sim.commands if c.code == drivesim.ANTI_MALWARE_PROCESS]
        assert anti == [real_pid] and fake_pid not in anti
    finally:
        real.kill()
        fake.kill()
        wine("sc", "delete", "ORVISvc")


# ---- the UI page's named objects -----------------------------------------------------------

UICLIENT = exe("testbed/uiclient/kzuiclient.exe")


def test_start_refuses_a_page_event_another_account_made_first(service_exe):
    verb(service_exe, "-RegServer")
    flag = PREFIX / "drive_c" / "kzsquat_letgo"
    if flag.exists():
        flag.unlink()
    # Made first under this account, with its default owner and access list.
    squatter = WineProcess(exe("testbed/holder/kzholder.exe"), "event", "Global\\KZFileRestoreUI",
                           "C:\\kzsquat_letgo")
    try:
        wait_until(lambda: "HELD" in squatter.stdout, 30, "the event to be made")
        with drivesim.DriverSimulator(str(PREFIX)) as sim:
            result = run(str(service_exe), full_exit_code=True, timeout=120, env=sim.env)
            assert result.stdout.strip() == \
                "Global\\KZFileRestoreUI exists already and is not the service's own (error 183)"
            assert result.exit_code == 0x800700B7
            assert not sim.connections, "the start ends before the driver is connected"
    finally:
        flag.touch()
        squatter.wait(timeout=60)
        flag.unlink()


def test_objects_a_restore_program_still_holds_from_the_last_run_are_used(service_exe):
    verb(service_exe, "-RegServer")
    with drivesim.DriverSimulator(str(PREFIX)) as sim:
        first = WineProcess(service_exe, env=sim.env)
        opener = None
        try:
            sim.wait_connected()
            # A restore program opens the page and events and keeps them past the service's end.
            opener = WineProcess(UICLIENT, "open", "90")
            wait_until(lambda: "UI OPEN" in opener.stdout, 30, "the UI to open")
            first.kill()
            sim.wait_disconnected()

            second = WineProcess(service_exe, env=sim.env)
            try:
                wait_until(lambda: len(sim.connections) == 2 and sim.connected, 60, "the second run to connect")
                result = run(UICLIENT, "hold", "get", timeout=120)
                assert re.search(r"^HOLD \d+\r?$", result.stdout, re.M), result
                assert second.running()
            finally:
                second.kill()
        finally:
            first.kill()
            if opener is not None:
                opener.kill()
