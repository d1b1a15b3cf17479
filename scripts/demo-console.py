#!/usr/bin/python3
"""Demo step for the management console: a fresh data folder (certificate authority, database,
first administrator), the server, the real agent under Wine pointed at it with the printed
SERVERCA and SERVERADDRESS, admission, the agent's reports, a scan and a fix, an action queued
while the agent is stopped and delivered when it comes back, what the API returns, and screenshots
of the web page (device list and device page) taken in headless Chromium.

Usage: demo-console.py SCRATCH_FOLDER SUMMARY_FILE [OUTPUT_FOLDER]   (screenshots go to OUTPUT_FOLDER/console-page; WINEPREFIX and KZ_BUILD_DIR set by the caller)
"""
import json
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
os.environ.setdefault("KZ_SOURCE_DIR", ROOT)
sys.path.insert(0, os.path.join(ROOT, "console", "tests", "system"))
sys.path.insert(0, os.path.join(ROOT, "console", "tests", "browser"))

from kzharness import winerun  # noqa: E402
from kzharness.agent_host_support import SERVER_PORT, copy_agent  # noqa: E402
from kzharness.scanfix_support import plant_leftover  # noqa: E402
from console_harness import ADMIN_PASSWORD, Console, wait_for  # noqa: E402


def show(text):
    print("   | " + text, flush=True)


def note(text):
    print("   " + text, flush=True)


def start_agent(folder, ca_file):
    os.makedirs(folder, exist_ok=True)
    copy_agent(folder)
    shutil.copy(ca_file, os.path.join(folder, "ServerCA.pem"))
    with open(os.path.join(folder, "Network.ini"), "w") as f:
        f.write("[CONFIG]\r\nServerAddress=127.0.0.1\r\n")
    out = open(os.path.join(folder, "agent-output.txt"), "ab")
    return subprocess.Popen([winerun.WINE, os.path.join(folder, "HalvexCloudAgent.exe"), "/debug"], cwd=folder,
                            env=winerun.wine_env(), stdin=subprocess.DEVNULL, stdout=out, stderr=out)


def stop_agent(proc):
    proc.kill()
    proc.wait(10)


def answered(api, action_id, timeout=90):
    return wait_for(lambda: (lambda a: a if a["state"] == "answered" else None)(api.get("/actions/%d" % action_id)),
                    timeout=timeout, interval=0.2, what="action %d" % action_id)


def act(api, device_id, kind, **params):
    return api.post("/actions", {"type": kind, "devices": [device_id], "params": params})["actions"][0]


def screenshots(console, device_id, folder):
    """The device list and the device page as an administrator sees them; returns the files."""
    from browser_support import browser, find, log_in
    os.makedirs(folder, exist_ok=True)
    shots = []
    with browser(width=1400, height=900) as driver:
        log_in(driver, console.base, "admin", ADMIN_PASSWORD)
        find(driver, "#device-%d" % device_id)
        driver.execute_script("return document.fonts.ready")
        shots.append(os.path.join(folder, "device-list.png"))
        driver.save_screenshot(shots[-1])
        driver.get(console.base + "/#/devices/%d" % device_id)
        find(driver, "#utilization-chart[data-points]")
        find(driver, "#processes-body-table")
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(1400, min(max(height + 40, 900), 6000))
        time.sleep(0.5)
        shots.append(os.path.join(folder, "device-page.png"))
        driver.save_screenshot(shots[-1])
    return shots


def main():
    scratch, results = sys.argv[1], sys.argv[2]
    # Kept after the demo, beside its other output (the scratch folder is removed at the end).
    output = sys.argv[3] if len(sys.argv) > 3 else scratch
    folder = os.path.join(scratch, "console-data")
    note("halvex-console init %s --name 127.0.0.1 --name localhost (administrator 'admin', password from stdin)"
         % folder)
    console = Console(folder, agent_port=SERVER_PORT)
    for line in console.init_output.strip().splitlines():
        show(line)
    console.start()
    agent = None
    try:
        api = console.admin()
        note("halvex-console serve: agents on port %d, HTTPS API on %d" % (console.agent_port, console.http_port))
        agent = start_agent(os.path.join(scratch, "console-agent"), console.ca_file)
        device = wait_for(lambda: (api.get("/devices")["devices"] or [None])[0], timeout=90, what="the agent")
        show("the agent connected as %s: %s" % (device["name"], device["admission"]))
        api.post("/devices/%d/admit" % device["id"])
        show("admitted by admin (the audit log keeps it)")
        did = device["id"]

        for kind in ("system_info", "process_list", "startup_applications", "drive_list"):
            answer = answered(api, act(api, did, kind))["answer"]
            if kind == "system_info":
                show("system_info: %s %s, %s, %s cores" % (answer.get("OsName"), answer.get("OsVersion"),
                                                           answer.get("Processor"), answer.get("CoreCount")))
            elif kind == "drive_list":
                show("drive_list: " + ", ".join("%s %s%% free of %s bytes" % (
                    d.get("VolumeName", "?"), d.get("PercentFree", "?"), d.get("Capacity", "?"))
                    for d in answer.get("DriveList", [])))
            else:
                rows = answer.get("ProcessList", [])
                show("%s: %d rows, first: %s" % (kind, len(rows), json.dumps(rows[0]) if rows else "-"))

        junk_windows, junk = plant_leftover("kz-console-demo-leftover.tmp")
        note("planted a 3-day-old file for the scan to find: " + junk_windows)
        answered(api, act(api, did, "scan_start"))
        reports = wait_for(lambda: (lambda r: r if len(r) == 5 else None)(
            api.get("/devices/%d/reports?kind=scan/" % did)["reports"]), timeout=90, what="the scan")
        wait_for(lambda: api.get("/devices/%d/reports?kind=scan_end" % did)["reports"], timeout=30,
                 what="the end of the scan")
        for r in reports:
            show("scan %-10s %d findings" % (r["kind"][5:], len(r["body"].get("Problems", []))))
        junk_report = [r for r in reports if r["kind"] == "scan/Junk Sweep"][0]["body"]
        wanted = junk_windows.replace("\\", "/").lower()
        problem = [p for p in junk_report.get("Problems", []) if p.get("Path", "").lower() == wanted][0]
        fix = answered(api, act(api, did, "fix_start", engine="Junk Sweep", problem=problem))["answer"]
        show("fix of %s with Junk Sweep: %s (the file is %s)" % (
            problem["Path"], fix.get("Result"), "still there" if os.path.exists(junk) else "gone"))

        note("The agent is stopped; an action is queued for it and waits.")
        stop_agent(agent)
        agent = None
        wait_for(lambda: not api.get("/devices/%d" % did)["online"], timeout=60, what="offline")
        queued = act(api, did, "process_list")
        show("action %d: %s" % (queued, api.get("/actions/%d" % queued)["state"]))
        agent = start_agent(os.path.join(scratch, "console-agent"), console.ca_file)
        done = answered(api, queued, timeout=120)
        show("the agent came back; action %d: %s with %d processes" % (queued, done["state"],
                                                                      len(done["answer"].get("ProcessList", []))))

        note("A second server started on the same data folder is refused before it touches anything:")
        second = console.cli("serve", folder)
        show("halvex-console serve %s: exit %d, %s" % (folder, second.returncode, second.stderr.strip()))
        show("the first server still holds the device: online = %s" % api.get("/devices/%d" % did)["online"])
        budget = [line for line in console.log().splitlines() if "descriptor limit" in line]
        if budget:
            note("How the server shares its descriptors out (from its log):")
            show(budget[0].split(" server: ", 1)[-1])

        note("GET /api/v1/devices/%d:" % did)
        for line in json.dumps(api.get("/devices/%d" % did), indent=2).splitlines():
            show(line)
        note("halvex-console devices %s:" % folder)
        for line in console.cli("devices", folder).stdout.strip().splitlines():
            show(line)
        answered(api, act(api, did, "utilization"))
        shots = screenshots(console, did, os.path.join(output, "console-page"))
        note("The web page (open %s/ in a browser, log in as admin); screenshots:" % console.base)
        for shot in shots:
            show(shot)
        with open(results, "a") as f:
            f.write("console: admitted the agent, stored its reports, scanned, fixed one finding, delivered a "
                    "queued action after a restart; page screenshots in %s\n" % ", ".join(shots))
    finally:
        if agent:
            stop_agent(agent)
        console.stop()


if __name__ == "__main__":
    main()
