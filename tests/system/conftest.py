"""Shared by every system test module: one persistent wineserver for the session's prefix, ended
when the session ends (also on failure), so services survive between programs and CI finishes."""
import os
import subprocess

import pytest


def _wine_env():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
    source = os.environ.get("KZ_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
    build = os.environ.get("KZ_BUILD_DIR", os.path.join(source, "build", "windows"))
    env.setdefault("WINEPREFIX", os.path.join(build, "wineprefix"))
    return env


@pytest.fixture(scope="session", autouse=True)
def persistent_wineserver():
    env = _wine_env()
    # Exit status 2 only means a persistent server already runs for this prefix.
    subprocess.run(["wineserver", "-p"], env=env)
    try:
        yield env
    finally:
        subprocess.run(["wineserver", "-k"], env=env)
