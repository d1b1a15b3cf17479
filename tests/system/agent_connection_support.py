"""Support for the agent connection tests: Wine session, test certificates, the management
server on port 8181 and an agent copy run in /debug mode from its own temp folder."""
import contextlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

SOURCE_DIR = os.environ.get("KZ_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("KZ_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "windows"))

from kzharness.agent_host_support import SERVER_PORT, copy_agent
from kzharness.winerun import WINE, wine_env
from certs import make_test_certs  # peers: kzharness puts their folders on the path
from mgmtserver import ManagementServer


@pytest.fixture(scope="module")
def wineserver():
    """Environment for Wine programs; conftest keeps one persistent Wine session per run."""
    return wine_env()


@pytest.fixture(scope="module")
def test_certs(tmp_path_factory):
    return make_test_certs(str(tmp_path_factory.mktemp("certs")))


def ipv6_loopback():
    """Whether this machine can listen on ::1 (containers often have no IPv6)."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def start_server(timeout=120, **kwargs):
    """Starts the management server on 8181, waiting while another test run holds the port."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return ManagementServer(port=kwargs.pop("port", SERVER_PORT), **kwargs).start()
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(1)


class AgentRun:
    """One copy of the agent (executable and its companion DLLs) in a private folder."""

    def __init__(self, folder, env, ca_file=None, server_address=None):
        self.folder = folder
        self.env = env
        copy_agent(folder)
        if ca_file:
            shutil.copy(ca_file, os.path.join(folder, "ServerCA.pem"))
        if server_address is not None:
            with open(os.path.join(folder, "Network.ini"), "w") as f:
                f.write("[CONFIG]\r\nServerAddress=%s\r\n" % server_address)
        self.stderr_path = os.path.join(folder, "stderr.txt")
        self.stdout_path = os.path.join(folder, "stdout.txt")
        self.proc = None
        self._lines = []  # (monotonic time first seen, line)
        self._read = 0

    def start(self):
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([WINE, os.path.join(self.folder, "HalvexCloudAgent.exe"), "/debug"],
                                     cwd=self.folder, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f:
                f.close()

    def lines(self):
        """Every stderr line so far, each with the time this reader first saw it."""
        with open(self.stderr_path, "rb") as f:
            f.seek(self._read)
            data = f.read()
        end = data.rfind(b"\n")
        if end >= 0:
            now = time.monotonic()
            for line in data[:end + 1].decode("latin-1").splitlines():
                self._lines.append((now, line.rstrip("\r")))
            self._read += end + 1
        return list(self._lines)

    def wait_line(self, pattern, timeout, after=0, count=1):
        """Waits until `count` lines at index >= after match pattern; returns their (index, time, line)."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            found = [(i, t, l) for i, (t, l) in enumerate(self.lines()) if i >= after and regex.search(l)]
            if len(found) >= count:
                return found[:count]
            if time.monotonic() > deadline or (self.proc and self.proc.poll() is not None):
                raise AssertionError("no %d line(s) matching %r within %ss; stderr:\n%s" %
                                     (count, pattern, timeout, "\n".join(l for _, l in self._lines)))
            time.sleep(0.1)

    def text(self):
        return "\n".join(l for _, l in self.lines())


@contextlib.contextmanager
def running_agent(env, **kwargs):
    folder = tempfile.mkdtemp(prefix="kzagent-")
    agent = AgentRun(folder, env, **kwargs)
    try:
        yield agent.start()
    finally:
        agent.stop()
        shutil.rmtree(folder, ignore_errors=True)
