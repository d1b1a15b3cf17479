"""KZFileRestore, the program people use, against the real file-restore service under Wine
with the driver simulator: its console forms, its UI channel client over many listing pages,
and its window under Xvfb driven with xdotool."""
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from restoresvc_support import PREFIX, WineProcess, run, wait_until
from test_restore_ui import UiService
from winerun import exe

FOLDER = "kzprogram_test"
ROOT = "\\kzprogram_files"  # on the volume; each test works in its own folder below it
PROGRAM = "restore/ui/KZFileRestore.exe"
TITLE = "KZ File Restore"
# Where the window test leaves its screenshots (the demo and the README take them from here).
SHOTS = Path(os.environ.get("KZ_UI_SCREENSHOT_DIR") or tempfile.mkdtemp(prefix="kzui-shots-"))


def program(*args, timeout=120):
    return run(exe(PROGRAM), *args, timeout=timeout)


def uiclient(*args):
    return run(exe("testbed/uiclient/kzuiclient.exe"), *args, timeout=120)


def listed_lines(result):
    """The file lines of "/list": original path, size, modified, held copy."""
    return [line.split("\t") for line in result.stdout.splitlines() if line.count("\t") == 3]


# ---- no service --------------------------------------------------------------------------


def test_console_forms_without_the_service():
    for args in (["/list"], ["/hold"], ["/restore", "C:\\x.txt"], ["/release", "C:\\x.txt"]):
        result = program(*args)
        assert result.rc == 3, (args, result)
        assert "file-restore service is not running" in result.stderr, result
    for args in (["/bogus"], ["/restore"], ["/hold", "0"], ["/hold", "31"], ["/hold", "ten"], ["/list", "x"]):
        result = program(*args)
        assert result.rc == 2, (args, result)
        assert "Usage" in result.stderr or "hold time must be" in result.stderr, result


# ---- with the service --------------------------------------------------------------------


@pytest.fixture(scope="module")
def service():
    svc = UiService(FOLDER)
    try:
        svc.start()
        yield svc
    finally:
        svc.close()
        shutil.rmtree(PREFIX / "drive_c" / ROOT.strip("\\"), ignore_errors=True)


def read(service, path):
    with open(service.sim.host_path(path)) as f:
        return f.read()


class Xvfb:
    """A private X display for one program; DISPLAY is set only for what runs on it."""

    SIZE = (1024, 640)

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % self.SIZE,
                                      "-nolisten", "tcp"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as f:
            number = f.readline().strip()
        assert number, "Xvfb did not start"
        self.display = ":" + number.decode()

    def env(self):
        return dict(os.environ, DISPLAY=self.display)

    def xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True, timeout=30,
                              check=check)

    def window(self, name, timeout=60):
        def find():
            found = self.xdotool("search", "--name", name, check=False).stdout.split()
            return found[-1] if found else None
        return wait_until(find, timeout, "window " + name)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", str(path)], env=self.env(), check=True, timeout=60)
        return path

    def settled_screenshot(self, path, timeout=60):
        """A screenshot once two taken half a second apart are the same (the window has drawn
        its listing)."""
        previous = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.screenshot(path)
            current = path.read_bytes()
            if current == previous:
                return path
            previous = current
            time.sleep(0.5)
        return path

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def test_window_lists_and_restores_with_the_keyboard(service):
    base = ROOT + "\\window"
    files = {"Quarterly report.docx": "figures " * 400, "alpha notes.txt": "alpha content",
             "holiday.jpg": "x" * 150000, "Budget 2027.xlsx": "b" * 9000}
    held = {name: service.hold(base + "\\" + name, text) for name, text in files.items()}
    # A folder deleted whole is held too.
    os.makedirs(service.sim.host_path(base + "\\Drafts"), exist_ok=True)
    with open(os.path.join(service.sim.host_path(base + "\\Drafts"), "one.txt"), "w") as f:
        f.write("draft")
    assert service.sim.delete(base + "\\Drafts", pid=service.cmd_pid, directory=True).outcome == "held"

    x = Xvfb()
    window = None
    try:
        # A Wine desktop of its own: the session's default desktop was made by programs started
        # without a display (the service), and windows on it never reach X.
        window = WineProcess("explorer", "/desktop=KZFileRestoreTest,%dx%d" % Xvfb.SIZE, exe(PROGRAM),
                             env={"DISPLAY": x.display})
        x.window("^" + TITLE + "$")
        shot = x.settled_screenshot(SHOTS / "restore-ui.png")
        print("screenshot: %s" % shot)
        # Keys go to the window under the pointer (there is no window manager).
        x.xdotool("mousemove", "600", "20")
        # Ctrl+F, type part of the name, Enter goes to the match, Enter restores it.
        x.xdotool("key", "--clearmodifiers", "ctrl+f")
        x.xdotool("type", "--delay", "50", "alpha")
        x.xdotool("key", "Return")
        time.sleep(0.5)
        x.xdotool("key", "Return")
        wait_until(lambda: service.exists(base + "\\alpha notes.txt"), 30, "alpha notes.txt back")
        assert read(service, base + "\\alpha notes.txt") == "alpha content"
        assert not service.exists(held["alpha notes.txt"])
        # The program says where to look.
        x.window("^" + TITLE + "$", timeout=30)
        x.screenshot(SHOTS / "restore-ui-restored.png")
        x.xdotool("key", "Return")  # closes the message box
        # The others are still held.
        still = uiclient("list").stdout
        for name in ("Quarterly report.docx", "holiday.jpg", "Budget 2027.xlsx", "Drafts"):
            assert "former=C:%s\\%s held=" % (base, name) in still
        assert "former=C:%s\\alpha notes.txt" % base not in still
    finally:
        if window is not None:
            window.kill()
        x.close()
