"""The agent as a service of Wine's service control manager: install with a quoted path, start,
pause and continue, stop, remove (running or stopped), a stop right after the start, and the
console start without arguments."""
import os
import re
import shutil

import pytest

from kzharness.agent_host_support import PtyRun, copy_agent, run_on_terminal, temp_folder
from kzharness.winerun import exe, run

SERVICE = "HalvexCloudAgent"
STOPPED, STOP_PENDING, RUNNING, PAUSED = 1, 3, 4, 7
STOP_WAIT_S = 5.0  # the longest the service waits for its worker to stop the agent
STOP_DEADLINE_MS = str(int((STOP_WAIT_S + 1.0) * 1000))


def svcctl(*args):
    result = run(exe("testbed/svcctl/kzsvcctl.exe"), *args, timeout=120)
    fields = {}
    for line in result.stdout.splitlines():
        key, _, value = line.partition(" ")
        fields[key] = value
    return result.rc, fields


def query():
    rc, fields = svcctl("query", SERVICE)
    return fields if rc == 0 else None


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def log_lines(folder):
    path = os.path.join(folder, SERVICE + ".log")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return [re.sub(r"^\S+ ", "", l) for l in f.read().decode("utf-8").replace("\r", "").splitlines()]


def remove_service(exe_path, folder):
    code, terminal = run_on_terminal([exe_path, "/remove"], folder, timeout=120)
    return code, terminal


@pytest.fixture
def agent_dir():
    folder = temp_folder("kzagent service ")  # a space in the path on purpose
    exe_path = copy_agent(folder)
    if query() is not None:  # left over from an earlier run
        remove_service(exe_path, folder)
    try:
        yield folder, exe_path
    finally:
        if query() is not None:
            remove_service(exe_path, folder)
        shutil.rmtree(folder, ignore_errors=True)


def install(folder, exe_path):
    code, terminal = run_on_terminal([exe_path, "/install", "ignored"], folder, timeout=120)
    assert code == 0, terminal
    rc, fields = svcctl("wait", SERVICE, str(RUNNING), "30000")
    assert rc == 0, "service did not reach running: %r" % fields


def test_install_pause_continue_stop_and_remove_when_stopped(agent_dir):
    folder, exe_path = agent_dir
    install(folder, exe_path)
    config = query()
    assert config["TYPE"] == "272"  # own process + interactive
    assert config["START"] == "2"  # automatic
    assert config["ERRORCONTROL"] == "1"
    assert config["PATH"] == '"%s"' % wine_path(exe_path)
    assert config["ACCOUNT"] == "LocalSystem"
    assert config["DISPLAY"] == "Halvex Cloud Agent"
    assert config["CONTROLS"] == "7"  # stop, pause/continue, shutdown
    pid = config["PID"]
    assert pid != "0"

    rc, fields = svcctl("control", SERVICE, "pause")
    assert rc == 0 and fields["STATE"] == str(PAUSED), fields
    assert query()["STATE"] == str(PAUSED)
    rc, fields = svcctl("control", SERVICE, "continue")
    assert rc == 0 and fields["STATE"] == str(RUNNING), fields
    assert query()["PID"] == pid  # the same process went on working

    # The stop control is answered at once; the service then stops the agent and reports stopped.
    rc, fields = svcctl("control", SERVICE, "stop")
    assert rc == 0 and fields["STATE"] in (str(STOP_PENDING), str(STOPPED)), fields
    rc, fields = svcctl("wait", SERVICE, str(STOPPED), STOP_DEADLINE_MS)
    assert rc == 0, fields
    assert query()["PID"] == "0"  # the process ended with the service

    code, terminal = remove_service(exe_path, folder)
    assert code == 1
    assert "Could not remove" not in terminal
    assert query() is None
    lines = log_lines(folder)
    # The agent's identity (test_agent_identity): made or found by /install, found by the start,
    # removed with the service.
    identity = [l for l in lines if l.startswith("INFO Agent identity")]
    assert [re.sub(r" [0-9a-f]{64}$", "", l) for l in identity[1:]] == [
        "INFO Agent identity kept, key fingerprint", "INFO Agent identity removed"], identity
    assert re.match(r"INFO Agent identity (created|kept), key fingerprint [0-9a-f]{64}$", identity[0])
    assert [l for l in lines if l not in identity] == [
        "INFO ServiceInstaller::InstallService->Installed service",
        "INFO Service Starting",
        "INFO Service Stopping",
        "WARNING ServiceInstaller::UninstallService->Could not request service stop, was the service running?",
        "INFO ServiceInstaller::UninstallService->Service uninstalled",
    ]


def test_remove_stops_a_running_service(agent_dir):
    folder, exe_path = agent_dir
    install(folder, exe_path)
    code, terminal = remove_service(exe_path, folder)
    assert code == 1
    assert "Could not remove" not in terminal
    assert query() is None
    lines = log_lines(folder)
    assert "INFO ServiceInstaller::UninstallService->Stopping Service" in lines
    assert "INFO Service Stopping" in lines
    assert lines[-2:] == ["INFO ServiceInstaller::UninstallService->Service uninstalled", "INFO Agent identity removed"]


def test_stop_right_after_start_completes_in_time(agent_dir):
    folder, exe_path = agent_dir
    install(folder, exe_path)
    rc, fields = svcctl("control", SERVICE, "stop")
    assert rc == 0
    assert svcctl("wait", SERVICE, str(STOPPED), STOP_DEADLINE_MS)[0] == 0
    rc, fields = svcctl("startstop", SERVICE)
    assert rc == 0, fields
    assert fields["STOPPED"] == "1"
    assert int(fields["ELAPSED"]) < (STOP_WAIT_S + 1.0) * 1000
    lines = log_lines(folder)
    assert lines.count("INFO Service Starting") == 2
    assert lines.count("INFO Service Stopping") == 2
    assert not [l for l in lines if l.startswith("WARNING") or l.startswith("ERROR")], lines


def test_second_install_fails_and_says_so(agent_dir):
    folder, exe_path = agent_dir
    install(folder, exe_path)
    code, terminal = run_on_terminal([exe_path, "/INSTALL"], folder, timeout=120)
    assert code == 1
    assert "Could not install the service\n" in terminal
    assert "ERROR ServiceInstaller::InstallService->Could not create service" in log_lines(folder)


def test_net_comes_from_the_system_folder_not_the_working_folder(agent_dir):
    """A net.bat and a net.cmd planted in the folder the administrator starts the agent from are
    not run by /install or /debug; the system's net still starts and stops the service."""
    folder, exe_path = agent_dir
    planted = temp_folder("kzagent planted ")
    marker = os.path.join(planted, "planted-ran.txt")
    try:
        for name in ("net.bat", "net.cmd"):
            with open(os.path.join(planted, name), "w") as f:
                f.write('@echo off\r\necho %s %%*>> "%s"\r\n' % (name, wine_path(marker)))
        code, terminal = run_on_terminal([exe_path, "/install"], planted, timeout=120)
        assert code == 0, terminal
        rc, fields = svcctl("wait", SERVICE, str(RUNNING), "30000")
        assert rc == 0, "net start did not start the service: %r" % fields

        debug = PtyRun([exe_path, "/debug"], planted, stdout_path=os.path.join(planted, "out.txt"),
                       stderr_path=os.path.join(planted, "err.txt"))
        try:
            rc, fields = svcctl("wait", SERVICE, str(STOPPED), "30000")
            assert rc == 0, "net stop did not stop the service: %r" % fields
            debug.interrupt()
            assert debug.wait(30) == 0
        finally:
            debug.close()
        assert not os.path.exists(marker), open(marker).read()
    finally:
        shutil.rmtree(planted, ignore_errors=True)


def test_console_start_without_arguments_fails(agent_dir):
    folder, exe_path = agent_dir
    code, terminal = run_on_terminal([exe_path], folder, timeout=120)
    assert code == 1
    assert "Could not start the service" in terminal


def test_running_service_says_hello_and_keeps_its_connection_over_pause(agent_dir, tmp_path):
    from agent_connection_support import start_server
    from certs import make_test_certs

    folder, exe_path = agent_dir
    certs = make_test_certs(str(tmp_path))
    shutil.copy(certs["ca"], os.path.join(folder, "ServerCA.pem"))
    with open(os.path.join(folder, "Network.ini"), "w") as f:
        f.write("[CONFIG]\r\nServerAddress=localhost\r\n")
    server = start_server(certs=[certs["good"]])
    try:
        install(folder, exe_path)
        hello = server.expect(lambda p: p.type == 0 and "IpAddress" in p.fields, timeout=60)
        assert "MachineName" in hello.fields
        assert svcctl("control", SERVICE, "pause")[1]["STATE"] == str(PAUSED)
        assert svcctl("control", SERVICE, "continue")[1]["STATE"] == str(RUNNING)
        # Still the one connection: the agent answers on it and has not said hello again.
        server.send({"PacketType": 1})  # START_COLLECTION; the first answer is STOP_COLLECTION
        server.expect(lambda p: p.type == 2 and p.connection == hello.connection, timeout=10)
        hellos = [p.connection for p in server.packets if p.type == 0 and "IpAddress" in p.fields]
        assert hellos == [hello.connection]
        rc, fields = svcctl("control", SERVICE, "stop")
        assert rc == 0 and fields["STATE"] in (str(STOP_PENDING), str(STOPPED)), fields
        assert svcctl("wait", SERVICE, str(STOPPED), STOP_DEADLINE_MS)[0] == 0
    finally:
        server.stop()
