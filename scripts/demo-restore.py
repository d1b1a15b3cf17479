#!/usr/bin/python3
"""Demo step for the file-restore service: the service in process mode with the driver
simulator, a file deleted by cmd.exe held beside its place, listed and restored with the UI
client, deleted again, released, and gone after the next maintenance pass; released once more
and the folder swapped for a link before the pass, which leaves the link's target alone. Then
KZFileRestore, the program people use: its window with held files (a screenshot into
OUTPUT_DIR) and its console forms.

Usage: demo-restore.py SUMMARY_FILE OUTPUT_DIR   (WINEPREFIX and KZ_BUILD_DIR set by the caller)
"""
import os
import re
import shutil
import sys
import time
from pathlib import Path

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
os.environ.setdefault("KZ_SOURCE_DIR", ROOT)

from kzharness.restoresvc_support import PREFIX, WineProcess, drivesim, install_standin, run, stage_service  # noqa: E402
from kzharness.winerun import exe  # noqa: E402

FOLDER = "kzdemo_restore"
FILES = "\\Users\\Public\\Documents\\kzdemo"
DOC = FILES + "\\report.txt"
TEXT = "quarterly figures, draft 3\n"


def show(text):
    print("   | " + text, flush=True)


def note(text):
    print("   " + text, flush=True)


FAILED = []


def check(ok, what):
    """Records a result that differs from what the demo shows; the step then exits non-zero."""
    if not ok:
        FAILED.append(what)
        note("UNEXPECTED: " + what)
    return ok


def wait(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise SystemExit("demo: timed out waiting for " + what)
        time.sleep(0.1)


def ui(*args):
    result = run(exe("testbed/uiclient/kzuiclient.exe"), *args, timeout=120)
    show("> kzuiclient " + " ".join(args))
    for line in result.stdout.splitlines():
        show("  " + line)
    return result.stdout


def program(*args):
    """Runs a console form of KZFileRestore and shows it with its exit code."""
    result = run(exe("restore/ui/KZFileRestore.exe"), *args, timeout=120)
    show("> KZFileRestore.exe " + " ".join(('"%s"' % a) if " " in a else a for a in args))
    for line in (result.stdout + result.stderr).splitlines():
        show("  " + line.replace("\t", "  |  "))
    show("  (exit code %d)" % result.rc)
    return result


def window_screenshot(output_dir):
    """Shows the KZFileRestore window on a private X display and photographs it."""
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None or shutil.which("import") is None:
        note("(Xvfb, xdotool or ImageMagick missing: no window shown)")
        return None
    from kzharness.xvfb_support import Xvfb, start_in_desktop
    display = Xvfb()
    window = None
    try:
        window = start_in_desktop(display, "KZFileRestoreDemo", exe("restore/ui/KZFileRestore.exe"))
        display.window("^KZ File Restore$")
        return display.settled_screenshot(Path(output_dir) / "restore-ui.png")
    finally:
        if window is not None:
            window.kill()
        display.close()


def people(sim, cmd_pid, output_dir, summary):
    """KZFileRestore: the window and the console forms."""
    print("\n   -- KZFileRestore, the program people use", flush=True)
    texts = {"report.txt": TEXT, "notes.txt": "call the printer people\n", "budget.csv": "rent,1200\n" * 40}
    for name, text in texts.items():
        path = FILES + "\\" + name
        with open(sim.host_path(path), "w") as f:
            f.write(text)
        result = sim.delete(path, pid=cmd_pid)
        check(result.outcome == "held", name + " was not held")
    show("cmd.exe deleted %s; the service holds them" % ", ".join(texts))
    shot = window_screenshot(output_dir)
    if shot is not None:
        note("the window, with the held files: screenshot %s" % shot)
        summary.append("restore: KZFileRestore window shown, screenshot %s" % shot)
    # The window was ended from outside, so the console forms take over the "UI open" signal.
    listed = program("/list")
    rows = [line for line in listed.stdout.splitlines() if line.startswith("C:" + FILES + "\\")]
    check(listed.rc == 0 and len(rows) == len(texts), "/list does not show the held files")
    restored = program("/restore", "C:" + FILES + "\\notes.txt")
    back = os.path.exists(sim.host_path(FILES + "\\notes.txt")) and \
        open(sim.host_path(FILES + "\\notes.txt")).read() == texts["notes.txt"]
    check(restored.rc == 0 and back, "/restore did not bring notes.txt back")
    missing = program("/restore", "C:" + FILES + "\\never-deleted.txt")
    check(missing.rc == 5, "/restore of a file that is not held did not exit with 5")
    program("/hold", "15")
    program("/hold")
    note("the page keeps the hold time within 1 to 30 minutes, whatever a program asks for:")
    ui("hold", "set", "4294967295")
    check("HOLD 30" in ui("hold", "get"), "a hold time above 30 minutes was not brought to 30")
    released = program("/release", "C:" + FILES + "\\report.txt", "C:" + FILES + "\\budget.csv")
    check(released.rc == 0, "/release failed")
    program("/hold", "30")
    summary.append("restore: KZFileRestore console forms: /list (%d held), /restore notes.txt (%s), /release "
                   "two files (exit %d)" % (len(texts), "content intact" if back else "NOT back", released.rc))


def link_swap(sim, service, delete, folder, summary):
    """Released while the UI is open; before the pass the user puts a link to another folder in
    place of the file's folder. The pass must leave what the link leads to alone."""
    print("\n   -- released with the UI open; then the folder is swapped for a link to another one", flush=True)
    with open(sim.host_path(DOC), "w") as f:
        f.write(TEXT)
    third = delete()
    release_name = "report.txt_" + third.hold_name
    ui("--keep-ui", "release", "C:" + FILES + "\\" + third.hold_name)
    wait(lambda: release_name in folder(), 30, "the release name")
    other = FILES + "_other"
    other_host = sim.host_path(other)
    os.makedirs(other_host, exist_ok=True)
    victim = os.path.join(other_host, release_name)
    with open(victim, "w") as f:
        f.write("someone else's file\n")
    host = sim.host_path(FILES)
    os.rename(host, host + "_moved")
    os.symlink(other_host, host)
    show("C:%s is now a link to C:%s, which has a file named %s" % (FILES, other, release_name))
    ui("list")  # closes the UI: the next pass runs
    line = wait(lambda: re.search(r"^Held object left alone: .*$", service.stdout, re.M), 40, "the pass")
    show("service: " + line.group(0))
    kept = check(os.path.exists(victim) and open(victim).read() == "someone else's file\n",
                 "the file behind the link was touched")
    show("the file behind the link is untouched: %s" % ("yes" if kept else "NO"))
    summary.append("restore: a link swapped in before the pass was refused and logged; target untouched: %s"
                   % ("yes" if kept else "NO"))
    # Back to the folder as it was for the next step; the refused copy goes by hand.
    os.remove(host)
    os.rename(host + "_moved", host)
    os.remove(os.path.join(host, release_name))
    shutil.rmtree(other_host)


def main():
    summary_path = sys.argv[1]
    output_dir = sys.argv[2] if len(sys.argv) > 2 else os.getcwd()
    summary = []
    install_standin()
    linux_exe, windows_exe = stage_service(FOLDER)
    (linux_exe.parent / "FileRestore.dat").write_bytes(b"30\r\n")
    assert run(str(linux_exe), "-RegServer", timeout=120).rc == 0
    note("service program: %s (hold time 30 minutes in FileRestore.dat)" % windows_exe)

    # A process whose image name is cmd.exe: the deletions the simulated driver reports come from it.
    cmd_dir = PREFIX / "drive_c" / (FOLDER + "_cmd")
    cmd_dir.mkdir(parents=True, exist_ok=True)
    shutil.copy2(exe("testbed/fltlib/kzidle.exe"), cmd_dir / "cmd.exe")
    cmd = WineProcess(cmd_dir / "cmd.exe", "600")
    cmd_pid = int(wait(lambda: re.search(r"PID (\d+)", cmd.stdout), 60, "cmd.exe").group(1))

    sim = drivesim.DriverSimulator(str(PREFIX)).start()
    service = WineProcess(linux_exe, env=sim.env)
    try:
        conn = sim.wait_connected(timeout=90)
        sim.wait_for_command(drivesim.REGISTER_SERVICE, timeout=60)
        note("service running as a process (pid %d), connected to the driver port %s" % (conn.pid, conn.port_name))

        def folder():
            return sorted(os.listdir(sim.host_path(FILES)))

        def delete():
            result = sim.delete(DOC, pid=cmd_pid)
            show("driver asked the service about the deletion; verdict %d (%s), hold name %s"
                 % (result.reply.verdict, "hold" if result.reply.verdict == 0 else "delete", result.hold_name))
            return result

        host = sim.host_path(DOC)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "w") as f:
            f.write(TEXT)
        print("\n   -- cmd.exe (pid %d) runs: del C:%s" % (cmd_pid, DOC), flush=True)
        first = delete()
        show("folder C:%s now holds: %s" % (FILES, "  ".join(folder())))
        held = check(first.outcome == "held" and folder() == [first.hold_name]
                     and re.fullmatch(r"KZT\{[0-9A-F-]{36}\}", first.hold_name or "") is not None,
                     "report.txt was not held under a KZT{...} name")
        summary.append("restore: deleted report.txt held as %s (%s)" % (first.hold_name, "ok" if held else "NOT held"))

        print("\n   -- the UI client lists and restores it", flush=True)
        listed = ui("list")
        check("former=C:%s held=C:%s\\%s" % (DOC, FILES, first.hold_name) in listed, "the held file is not listed")
        restored_out = ui("restore", "C:" + DOC)
        back = wait(lambda: os.path.exists(host) and open(host).read() == TEXT, 30, "report.txt back")
        show("folder now holds: %s; report.txt reads: %r" % ("  ".join(folder()), open(host).read()))
        summary.append("restore: listed (%s), restored (%s), content intact: %s"
                       % (next((l for l in listed.splitlines() if l.startswith("LISTED")), "?"),
                          next((l for l in restored_out.splitlines() if l.startswith("ITEMS")), "?"),
                          "yes" if back else "no"))

        print("\n   -- deleted again, then released with the UI client", flush=True)
        second = delete()
        check("acknowledged=1" in ui("release", "C:" + FILES + "\\" + second.hold_name), "release not acknowledged")
        release_name = "report.txt_" + second.hold_name
        wait(lambda: release_name in folder(), 30, "the release name")
        released_at = time.monotonic()
        show("folder now holds: %s (marked for deletion)" % "  ".join(folder()))
        wait(lambda: folder() == [], 40, "the next maintenance pass")
        took = time.monotonic() - released_at
        show("after %.1f s the maintenance pass deleted it; folder is empty: %s" % (took, folder()))
        summary.append("restore: released copy permanently deleted %.1f s later by the maintenance pass" % took)
        link_swap(sim, service, delete, folder, summary)
        people(sim, cmd_pid, output_dir, summary)
    finally:
        service.kill()
        sim.stop()
        cmd.kill()
        run(str(linux_exe), "-UnregServer", timeout=120)
        with open(summary_path, "a") as f:
            f.write("\n".join(summary) + ("\n" if summary else ""))
    if FAILED:
        raise SystemExit("demo: file-restore step: " + "; ".join(FAILED))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
