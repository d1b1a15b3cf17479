"""KZFileRestore, the program people use, against the real file-restore service under Wine
with the driver simulator: its console forms, its UI channel client over many listing pages,
and its window under Xvfb driven with xdotool."""
import os
import re
import tempfile
import time
from pathlib import Path

import pytest

from kzharness.restoresvc_support import run, wait_until
from test_restore_ui import running_service
from kzharness.winerun import exe
from kzharness.xvfb_support import Xvfb, start_in_desktop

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
    yield from running_service(FOLDER, ROOT)


def read(service, path):
    with open(service.sim.host_path(path)) as f:
        return f.read()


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
        window = start_in_desktop(x, "KZFileRestoreTest", exe(PROGRAM))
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
        # Ctrl+F, another name, Enter to the match, Delete asks first; "y" answers yes.
        x.xdotool("key", "--clearmodifiers", "ctrl+f")
        x.xdotool("type", "--delay", "50", "holiday")
        x.xdotool("key", "Return")
        time.sleep(0.5)
        x.xdotool("key", "Delete")
        time.sleep(0.5)
        x.xdotool("key", "y")
        release_name = base + "\\holiday.jpg_" + held["holiday.jpg"].rsplit("\\", 1)[1]
        wait_until(lambda: service.exists(release_name), 30, "holiday.jpg renamed for deletion")
        assert not service.exists(held["holiday.jpg"])
        # The others are still held.
        still = uiclient("list").stdout
        for name in ("Quarterly report.docx", "Budget 2027.xlsx", "Drafts"):
            assert "former=C:%s\\%s held=" % (base, name) in still
        for name in ("alpha notes.txt", "holiday.jpg"):
            assert "former=C:%s\\%s held=" % (base, name) not in still
    finally:
        if window is not None:
            window.kill()
        x.close()


def test_client_lists_many_records_over_several_pages_and_releases_them(service):
    base = ROOT + "\\paging"
    count = 60
    held = {service.hold(base + "\\document number %03d with a long name.txt" % i, "page %d" % i)
            for i in range(count)}

    result = uiclient("list")
    assert result.rc == 0, result
    pages = [tuple(map(int, m)) for m in re.findall(r"^PAGE \d+ count=(\d+) final=(\d) tail=(\d+)$",
                                                     result.stdout, re.M)]
    assert len(pages) >= 3, result.stdout
    assert all(final == 0 and tail == 0 for _, final, tail in pages[:-1]) and pages[-1][1] == 1
    entries = re.findall(r"^ENTRY .* held=(.*) volume=", result.stdout, re.M)
    assert sum(c for c, _, _ in pages) == len(entries)
    assert {"C:" + h for h in held} <= set(entries)

    listed = program("/list")
    assert listed.rc == 0, listed
    rows = [r for r in listed_lines(listed) if r[0].startswith("C:" + base + "\\")]
    assert len(rows) == count
    for original, size, modified, held_copy in rows:
        number = int(re.search(r"number (\d{3}) ", original).group(1))
        assert size == str(len("page %d" % number)) and re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", modified)
        assert held_copy[2:] in held

    # Released through the console form: several command pages, every file named.
    released = program("/release", *("C:" + h for h in sorted(held)))
    assert released.rc == 0, released
    assert released.stdout.count("Released: C:%s\\" % base) == count
    assert not [e for e in re.findall(r"held=(\S*)", uiclient("list").stdout) if e in {"C:" + h for h in held}]


def test_console_restore_release_and_hold(service):
    base = ROOT + "\\console"
    service.hold(base + "\\a.txt", "first a")
    with open(service.sim.host_path(base + "\\a.txt"), "w") as f:
        f.write("second a")
    # Restored beside the file that took its name, and the program says where.
    result = program("/restore", "C:%s\\A.TXT" % base)
    assert result.rc == 0, result
    assert "Restored: C:%s\\a.txt -> C:%s\\a.txt.txt" % (base, base) in result.stdout
    assert read(service, base + "\\a.txt.txt") == "first a"
    assert read(service, base + "\\a.txt") == "second a"

    # Deleted twice: the original path is ambiguous, nothing is done.
    b1 = service.hold(base + "\\b.txt", "b one")
    b2 = service.hold(base + "\\b.txt", "b two")
    result = program("/restore", "C:%s\\b.txt" % base)
    assert result.rc == 5, result
    assert "Held more than once" in result.stderr and ("C:" + b1) in result.stderr and ("C:" + b2) in result.stderr
    assert service.exists(b1) and service.exists(b2)
    # A path that is not held stops the whole request.
    c = service.hold(base + "\\c.txt", "c")
    result = program("/restore", "C:%s\\c.txt" % base, "C:%s\\missing.txt" % base)
    assert result.rc == 5 and "Not held: C:%s\\missing.txt" % base in result.stderr, result
    assert service.exists(c) and not service.exists(base + "\\c.txt")

    # Named by the held copy: release the first b, restore the second.
    result = program("/release", "C:" + b1)
    assert result.rc == 0 and "Released: C:%s\\b.txt" % base in result.stdout, result
    result = program("/restore", "C:%s\\b.txt" % base, "C:%s\\c.txt" % base)
    assert result.rc == 0, result
    assert read(service, base + "\\b.txt") == "b two" and read(service, base + "\\c.txt") == "c"
    assert not [r for r in listed_lines(program("/list")) if r[0].startswith("C:" + base + "\\")]

    result = program("/hold", "12")
    assert result.rc == 0 and "Hold time: 12 minutes" in result.stdout, result
    assert "HOLD 12" in uiclient("hold", "get").stdout
    listed = program("/list")
    assert listed.stdout.startswith("Hold time: 12 minutes\n"), listed
    assert program("/hold", "30").rc == 0
    assert "Hold time: 30 minutes" in program("/hold").stdout


def test_console_reports_a_service_that_no_longer_answers(service):
    # Release-all ends the service's UI thread; its page and events stay.
    assert "RELEASE-ALL sent" in uiclient("release-all").stdout
    result = program("/list")
    assert result.rc == 4, result
    assert "did not answer" in result.stderr
