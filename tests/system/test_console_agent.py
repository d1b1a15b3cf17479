"""The real agent under Wine against the real console: admission, the reports it is asked for
stored, a scan with the real plug-ins and a fix of one finding, and an action queued while the
agent is stopped that reaches it when it comes back."""
import os
import sys
import time

from agent_connection_support import SOURCE_DIR, running_agent, wineserver  # noqa: F401
from kzharness.agent_host_support import SERVER_PORT
from kzharness.scanfix_support import plant_leftover

sys.path.insert(0, os.path.join(SOURCE_DIR, "console", "tests", "system"))
from console_harness import Console, wait_for  # noqa: E402

SEQUENCE = ["Net Boost", "Boot List", "Link Mend", "Junk Sweep", "Hive Mend"]


def wait_port_free(port, timeout=120):
    """Other system tests hold the agent port with their own server; wait until it is free."""
    import socket
    deadline = time.monotonic() + timeout
    while True:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
        time.sleep(1)


def answered(api, action_id, timeout=60):
    def done():
        a = api.get("/actions/%d" % action_id)
        assert a["state"] in ("queued", "sent", "answered"), a
        return a if a["state"] == "answered" else None
    return wait_for(done, timeout=timeout, interval=0.2, what="action %d to be answered" % action_id)


def act(api, device_id, kind, **params):
    return api.post("/actions", {"type": kind, "devices": [device_id], "params": params})["actions"][0]


def test_real_agent_is_admitted_reports_scans_and_gets_a_queued_action_after_a_restart(wineserver, tmp_path):
    # A leftover in the agent's temporary folder, untouched for three days, for the scan to find.
    junk_windows, junk = plant_leftover("kz-console-junk.tmp", wineserver)

    wait_port_free(SERVER_PORT)
    console = Console(str(tmp_path / "console"), agent_port=SERVER_PORT)
    console.start()
    try:
        api = console.admin()
        with running_agent(wineserver, ca_file=console.ca_file, server_address="127.0.0.1") as agent:
            device = wait_for(lambda: (api.get("/devices")["devices"] or [None])[0], timeout=180,
                              what=lambda: "the agent to connect:\n%s\nagent:\n%s" % (console.log(), agent.text()))
            assert device["admission"] == "pending" and device["online"]
            api.post("/devices/%d/admit" % device["id"])
            did = device["id"]

            for kind, key in [("system_info", "OsName"), ("process_list", "ProcessList"),
                              ("startup_applications", "ProcessList"), ("drive_list", "DriveList")]:
                answer = answered(api, act(api, did, kind))["answer"]
                assert key in answer, (kind, answer)
                stored = api.get("/devices/%d/reports?kind=%s" % (did, kind))["reports"]
                assert stored and key in stored[0]["body"], kind
            processes = api.get("/devices/%d/reports?kind=process_list" % did)["reports"][0]["body"]["ProcessList"]
            assert any(p.get("processName") for p in processes)
            assert api.get("/devices/%d" % did)["os"]  # the system information fills the device's summary

            scan = act(api, did, "scan_start")
            answered(api, scan)
            reports = wait_for(lambda: (lambda r: r if len(r) == 5 else None)(
                api.get("/devices/%d/reports?kind=scan/" % did)["reports"]), timeout=90, what="five scan reports")
            assert sorted(r["kind"][5:] for r in reports) == sorted(SEQUENCE)
            # The agent takes a fix only once its scan sequence has ended.
            wait_for(lambda: api.get("/devices/%d/reports?kind=scan_end" % did)["reports"], timeout=30,
                     what="the end of the scan")
            junk_report = [r for r in reports if r["kind"] == "scan/Junk Sweep"][0]["body"]
            wanted = junk_windows.replace("\\", "/").lower()
            found = [p for p in junk_report.get("Problems", []) if p.get("Path", "").lower() == wanted]
            assert len(found) == 1, junk_report
            fix = answered(api, act(api, did, "fix_start", engine="Junk Sweep", problem=found[0]), timeout=60)
            assert fix["answer"]["FixType"] == "Junk Sweep" and fix["answer"]["Result"] == "fixed", fix
            assert not os.path.exists(junk)

        # The agent is stopped: the connection ends and the device goes offline.
        wait_for(lambda: not api.get("/devices/%d" % did)["online"], timeout=60, what="offline")
        queued = act(api, did, "system_info")
        assert api.get("/actions/%d" % queued)["state"] == "queued"
        with running_agent(wineserver, ca_file=console.ca_file, server_address="127.0.0.1"):
            assert answered(api, queued, timeout=120)["answer"]["OsName"]
    finally:
        console.stop()
        if os.path.exists(junk):
            os.remove(junk)
