"""Runs the agent executable under a pseudo-terminal, so that Wine gives it a console whose
text (usage, installer messages) reaches us, and so that SIGINT to its process group arrives as
a console control event."""
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from .winerun import WINE, wine_env

SOURCE_DIR = os.environ.get("KZ_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("KZ_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "windows"))
AGENT_EXE = os.path.join(BUILD_DIR, "agent", "host", "HalvexCloudAgent.exe")
SERVER_PORT = 8181  # fixed in the agent

_ESCAPES = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[=>]")

USAGE_TEXT = ("Usage:\n"
              "\tHalvexCloudAgent - Starts the service\n"
              "\tHalvexCloudAgent [OPTION] - Performs the requested service action\n\n"
              "Options:\n"
              "\t/install\tInstall the service into the SCM\n"
              "\t/remove\t\tRemove the service from the SCM\n"
              "\t/debug\t\tRun the service as a process\n"
              "\t/help\t\tDisplay this help screen\n\n")


def as_displayed(text):
    """Text as a console shows it: tabs expanded to 8-column stops, no trailing blanks."""
    return "\n".join(line.expandtabs(8).rstrip() for line in text.split("\n"))


def copy_agent(folder):
    """The agent and its companion DLLs in folder; returns the executable's path."""
    if not os.path.exists(AGENT_EXE):
        raise AssertionError("agent not built: %s" % AGENT_EXE)
    os.makedirs(folder, exist_ok=True)
    for f in [AGENT_EXE] + glob.glob(os.path.join(os.path.dirname(AGENT_EXE), "*.dll")):
        shutil.copy(f, folder)
    return os.path.join(folder, "HalvexCloudAgent.exe")


def console_text(raw):
    """Terminal bytes as plain text: escape sequences and carriage returns removed."""
    text = _ESCAPES.sub("", raw.decode("latin-1"))
    return "\n".join(line.rstrip() for line in text.replace("\r", "").split("\n"))


class PtyRun:
    """One Wine program on a pseudo-terminal (its console), in a new process group. Standard
    output and error go to files unless redirect_to_terminal is set."""

    def __init__(self, args, cwd, env=None, stdout_path=None, stderr_path=None):
        self.master, slave = os.openpty()
        self._out = open(stdout_path, "wb") if stdout_path else None
        self._err = open(stderr_path, "wb") if stderr_path else None
        self.proc = subprocess.Popen([WINE] + args, cwd=cwd, env=env or wine_env(), stdin=slave,
                                     stdout=self._out or slave, stderr=self._err or slave,
                                     start_new_session=True)
        os.close(slave)
        self._buffer = bytearray()
        self._lock = threading.Lock()
        # Drained all the time: a full terminal buffer would block the program.
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self._buffer += data

    def terminal(self):
        with self._lock:
            return console_text(bytes(self._buffer))

    def wait_terminal(self, needle, timeout):
        deadline = time.monotonic() + timeout
        while needle not in self.terminal():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                return needle in self.terminal()
            time.sleep(0.05)
        return True

    def interrupt(self):
        os.killpg(self.proc.pid, signal.SIGINT)

    def wait(self, timeout):
        return self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(10)
        # Give the reader what is left before the terminal goes.
        time.sleep(0.1)
        os.close(self.master)
        for f in (self._out, self._err):
            if f:
                f.close()


def run_on_terminal(args, cwd, timeout=60, stdout_path=None):
    """Runs to the end; returns (exit code, terminal text)."""
    run = PtyRun(args, cwd, stdout_path=stdout_path)
    try:
        code = run.wait(timeout)
        time.sleep(0.2)
        return code, run.terminal()
    finally:
        run.close()


def temp_folder(prefix):
    return tempfile.mkdtemp(prefix=prefix)
