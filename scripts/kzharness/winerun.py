"""Runs Windows programs of the build under Wine for the system tests.

Output goes to temp files, never to pipes: Wine's helper processes inherit the
first program's handles and would keep a pipe reader waiting forever.
"""
import os
import subprocess
import tempfile
from pathlib import Path

BUILD_DIR = Path(os.environ.get("KZ_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "windows"))
SOURCE_DIR = Path(os.environ.get("KZ_SOURCE_DIR", Path(__file__).resolve().parents[2]))


def read_wine_settings(path, arch=None):
    """The KEY=VALUE lines of a build's wine.env or of cmake/wine.conf, where a key given for one
    architecture as ARCH.KEY counts for `arch` only."""
    settings = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if not sep or key.startswith("#"):
                continue
            if "." in key:
                key_arch, _, key = key.partition(".")
                if key_arch != arch:
                    continue
            settings[key] = value
    return settings


def _build_wine_settings():
    """The Wine of the build's architecture, as CMake wrote it to <build>/wine.env (before the
    build is configured, or for a setting an older wine.env lacks: cmake/wine.conf, which CMake
    takes it from); the environment (CTest, scripts) takes precedence. Programs are never
    started through Debian's "wine" script, which picks the 32-bit loader whenever its file
    exists."""
    try:
        built = read_wine_settings(BUILD_DIR / "wine.env")
    except OSError:
        built = {}
    arch = built.get("KZ_WINDOWS_ARCH", os.environ.get("KZ_TEST_ARCH", "i686"))
    settings = read_wine_settings(SOURCE_DIR / "cmake" / "wine.conf", arch)
    settings.update(built)
    for key in ("KZ_WINE", "WINESERVER", "WINEARCH"):
        if os.environ.get(key):
            settings[key] = os.environ[key]
    return settings


_WINE_SETTINGS = _build_wine_settings()
# The loader and wineserver to start programs of this build with: [WINE, program, args...].
WINE = _WINE_SETTINGS["KZ_WINE"]
WINESERVER = _WINE_SETTINGS["WINESERVER"]
# Peers started from this process (the driver simulator's registry steps) use the same Wine.
for _key, _value in (("KZ_WINE", WINE), ("WINELOADER", WINE), ("WINESERVER", WINESERVER),
                     ("WINEARCH", _WINE_SETTINGS["WINEARCH"]),
                     ("KZ_WINEDLLOVERRIDES", _WINE_SETTINGS["WINEDLLOVERRIDES"])):
    os.environ.setdefault(_key, _value)


def wine_env(extra=None):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.setdefault("WINEPREFIX", str(BUILD_DIR / "wineprefix"))
    env["KZ_WINE"] = WINE
    env["WINELOADER"] = WINE
    env["WINESERVER"] = WINESERVER
    env["WINEARCH"] = _WINE_SETTINGS["WINEARCH"]
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = _WINE_SETTINGS["WINEDLLOVERRIDES"]
    if extra:
        env.update(extra)
    return env


def exe(relative):
    """Path of a program in the build tree, e.g. exe('regmod/KZRegMod.exe')."""
    path = BUILD_DIR / relative
    assert path.exists(), f"{path} is not built"
    return str(path)


class Result:
    def __init__(self, rc, stdout, stderr, exit_code=None):
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.exit_code = exit_code

    def __repr__(self):
        return f"Result(rc={self.rc}, exit_code={self.exit_code!r}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def run(program, *args, stdin=b"", timeout=60, env=None, full_exit_code=False, cwd=None):
    """Runs a Windows program to its end. With full_exit_code the program runs under
    kzexit.exe, and the result's exit_code holds all 32 bits."""
    command = [WINE]
    if full_exit_code:
        command.append(exe("testbed/kzexit.exe"))
    command += [program, *args]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as inp:
        inp.write(stdin)
        inp.seek(0)
        proc = subprocess.run(command, stdin=inp, stdout=out, stderr=err, env=wine_env(env),
                              timeout=timeout, cwd=cwd)
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode("latin-1").replace("\r\n", "\n")
        stderr = err.read().decode("latin-1").replace("\r\n", "\n")
    exit_code = None
    if full_exit_code:
        marker = "\nKZEXIT 0x"
        at = stdout.rfind(marker)
        assert at >= 0, f"no exit code line in {stdout!r} / {stderr!r}"
        exit_code = int(stdout[at + len(marker):].strip(), 16)
        stdout = stdout[:at]
    return Result(proc.returncode, stdout, stderr, exit_code)


def reg_query_values(stdout):
    """The values listed by `reg query KEY` as {name: (type, data)}; the default value is
    "(Default)"."""
    values = {}
    for line in stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
    return values
