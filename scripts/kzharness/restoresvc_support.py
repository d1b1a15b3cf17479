"""Helpers for system tests of the file-restore service under Wine: a private copy of the
program inside the prefix (so its "FileRestore.dat" and service registration are the test's
own), the driver simulator with the stand-in Filter Manager library, registry reads, and
long-running Wine processes whose output goes to files."""
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from .winerun import BUILD_DIR, WINE, exe, reg_query_values, run, wine_env

import drivesim  # a peer: its folder is on the path (__init__.py)

PREFIX = Path(wine_env()["WINEPREFIX"]).resolve()
SERVICE_NAME = "KZFileRestoreSrv"
APPID = "{3F1C2B7E-5A90-4D2B-9E61-7C4B0A2D8E55}"
DESCRIPTION = ("This service provides a feature to catch and postpone the behavior which end user "
               "removes a file permanently (the largest time of file holding is 30 minutes).")
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE_NAME
APPID_KEY = "HKCR\\AppID\\" + APPID
USER_APPID_KEY = "HKCU\\Software\\Classes\\AppID\\" + APPID


def stage_service(folder_name="kzrestore_test"):
    """Copies the program and KZCommon.dll to C:\\<folder_name>; returns (linux path, windows path)."""
    target = PREFIX / "drive_c" / folder_name
    if target.exists():
        shutil.rmtree(target)
    target.mkdir(parents=True)
    service_dir = Path(exe("restore/service/KZFileRestoreSrv_Win8.exe")).parent
    for name in ("KZFileRestoreSrv_Win8.exe", "KZCommon.dll"):
        shutil.copy2(service_dir / name, target / name)
    return target / "KZFileRestoreSrv_Win8.exe", "C:\\%s\\KZFileRestoreSrv_Win8.exe" % folder_name


def wine(*args, env=None, timeout=60):
    return run(*args, env=env, timeout=timeout)


def reg_values(key):
    """Values of a key as {name: data} (the default value is "(Default)"), or None if absent."""
    result = wine("reg", "query", key)
    if result.rc != 0:
        return None
    return {name: data for name, (_, data) in reg_query_values(result.stdout).items()}


def install_standin():
    drivesim.install_standin(str(PREFIX), exe("testbed/fltlib/fltlib.dll"), run=reg_runner)


def reg_runner(prefix, args):
    return wine(*args).rc


class WineProcess:
    """A Windows program left running; its output goes to temp files."""

    def __init__(self, program, *args, env=None):
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([WINE, str(program), *args], stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err, env=wine_env(env))

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)

    @property
    def stdout(self):
        self._out.seek(0)
        return self._out.read().decode("latin-1").replace("\r\n", "\n")

    @property
    def stderr(self):
        self._err.seek(0)
        return self._err.read().decode("latin-1")


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError("timed out waiting for " + what)


def service_state():
    """The service's state word from "sc query" (RUNNING, STOPPED, ...), or None."""
    result = wine("sc", "query", SERVICE_NAME)
    for line in result.stdout.splitlines():
        if "STATE" in line:
            return line.split()[-1]
    return None
