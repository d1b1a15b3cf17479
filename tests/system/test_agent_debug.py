"""The agent's command line under Wine: usage text on the console window, exit codes, and the
/debug mode started and ended by a console control event."""
import os
import shutil
import time

import pytest

from kzharness.agent_host_support import USAGE_TEXT, PtyRun, as_displayed, copy_agent, run_on_terminal, temp_folder


@pytest.fixture
def agent_dir():
    folder = temp_folder("kzagent host ")  # a space in the path on purpose
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("argument", ["/help", "/HELP", "/", "/unknown", "-install", "install", "-debug"])
def test_usage_goes_to_the_console_window_not_to_stdout(agent_dir, argument):
    exe = copy_agent(agent_dir)
    stdout_path = os.path.join(agent_dir, "stdout.txt")
    code, terminal = run_on_terminal([exe, argument], agent_dir, stdout_path=stdout_path)
    assert code == 0
    assert as_displayed(USAGE_TEXT) in terminal
    with open(stdout_path, "rb") as f:
        assert f.read() == b""


def test_remove_without_service_says_so_and_returns_1(agent_dir):
    exe = copy_agent(agent_dir)
    code, terminal = run_on_terminal([exe, "/ReMoVe", "ignored"], agent_dir)
    assert code == 1
    assert "Could not remove the service\n" in terminal


def test_debug_runs_from_its_own_folder_and_stops_on_ctrl_c(agent_dir):
    exe = copy_agent(agent_dir)
    # An unresolvable server name shows that Network.ini was read from the executable's folder,
    # although the program is started from elsewhere.
    with open(os.path.join(agent_dir, "Network.ini"), "w") as f:
        f.write("[CONFIG]\r\nServerAddress=kzdebugtest\r\n")
    elsewhere = temp_folder("kzagent cwd ")
    stderr_path = os.path.join(agent_dir, "stderr.txt")
    run = PtyRun([exe, "/debug"], elsewhere, stderr_path=stderr_path)
    try:
        deadline = time.monotonic() + 60
        while True:
            with open(stderr_path, "rb") as f:
                err = f.read().decode("latin-1").replace("\r", "")
            if "Connecting to server at: kzdebugtest\n" in err:
                break
            assert run.proc.poll() is None, "agent ended early:\n" + err
            assert time.monotonic() < deadline, "agent did not connect:\n" + err
            time.sleep(0.1)
        machine = [l for l in err.splitlines() if l.startswith("Machine Id: ")]
        assert len(machine) == 1 and len(machine[0]) > len("Machine Id: "), err

        # Let it settle into its connection passes, then Ctrl+C.
        time.sleep(1.5)
        started = time.monotonic()
        run.interrupt()
        code = run.wait(30)
        elapsed = time.monotonic() - started
        print("ended %.2f s after the console control event" % elapsed)
        assert code == 0
        # One polling interval of the main loop plus the end of a connection pass.
        assert elapsed < 3.0
    finally:
        run.close()
        shutil.rmtree(elsewhere, ignore_errors=True)
