#!/usr/bin/python3
"""Demo step for the agent: a CA and a certificate for the server address, the TLS management
server on port 8181, a copy of the agent in a scratch folder run with /debug, its first report
set, a scan sequence, the fix of one problem, and Ctrl+C.

Usage: demo-agent.py SCRATCH_FOLDER SUMMARY_FILE [--server-address ADDRESS]
  (WINEPREFIX and KZ_BUILD_DIR set by the caller). ADDRESS is what the agent's Network.ini names:
  a host name of this machine (default localhost) or an IPv4 or IPv6 literal, which the server
  listens on and its certificate names as an IP address.
Prints what it sees; appends one-line results to SUMMARY_FILE. Exits non-zero when a step fails.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
os.environ.setdefault("KZ_SOURCE_DIR", ROOT)

from kzharness import winerun  # noqa: E402
from kzharness.agent_host_support import AGENT_EXE, BUILD_DIR, PtyRun  # noqa: E402
from kzharness.scanfix_support import objects, packet_type, problems_text, start_pinned_server, stream_packets, top_fields  # noqa: E402
from certs import make_test_certs  # noqa: E402  (peers: kzharness puts their folders on the path)
from mgmtserver import PACKET_TYPES, listen_address, object_list, parse_packet  # noqa: E402

START_SCAN, SCAN_REPONSE, FIX_RESPONSE, END_SCAN = 13, 19, 20, 21


def show(text):
    print("   | " + text, flush=True)


def note(text):
    print("   " + text, flush=True)


def name(t):
    return PACKET_TYPES[t] if t is not None and 0 <= t < len(PACKET_TYPES) else str(t)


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


class AgentLog:
    """The agent's standard error (its /debug diagnostics), read as it grows."""

    def __init__(self, path):
        self.path = path
        self.shown = 0

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                return f.read().decode("latin-1").replace("\r", "").split("\n")[:-1]
        except OSError:
            return []

    def show_new(self, keep=lambda line: True):
        lines = self.lines()
        for line in lines[self.shown:]:
            if keep(line):
                show("agent: " + line)
        self.shown = len(lines)


def to_unix(windows_path):
    drive, rest = windows_path.split(":", 1)
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", rest.strip("\\/").replace("\\", "/"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scratch")
    parser.add_argument("summary")
    parser.add_argument("--server-address", default="localhost")
    args = parser.parse_args()
    scratch, summary_path, address = args.scratch, args.summary, args.server_address
    summary = []

    certs = make_test_certs(os.path.join(scratch, "certs"), address)
    note("CA certificate: %s" % certs["ca"])
    note("server certificate for %s: %s (issued by that CA)" % (address, certs["good"][0]))

    folder = os.path.join(scratch, "agent")
    os.makedirs(folder)
    build_host = os.path.dirname(AGENT_EXE)
    for f in [AGENT_EXE, os.path.join(build_host, "Viewhost.exe")] + glob.glob(os.path.join(build_host, "*.dll")):
        shutil.copy(f, folder)
    shutil.copy(certs["ca"], os.path.join(folder, "ServerCA.pem"))
    with open(os.path.join(folder, "Network.ini"), "w") as f:
        f.write("[CONFIG]\r\nServerAddress=%s\r\n" % address)
    note("agent folder: " + " ".join(sorted(os.listdir(folder))))
    note("Network.ini: ServerAddress=%s" % address)

    # A harmless problem for the Junk Sweep engine: a leftover in the temp folder, three days old.
    temp = winerun.run("cmd.exe", "/c", "echo %TEMP%").stdout.strip().splitlines()[-1].strip()
    junk_windows = temp + "\\kz-demo-leftover.tmp"
    junk = to_unix(junk_windows)
    os.makedirs(os.path.dirname(junk), exist_ok=True)
    with open(junk, "wb") as f:
        f.write(b"leftover from an old install\n")
    old = time.time() - 3 * 24 * 3600
    os.utime(junk, (old, old))
    note("planted a 3-day-old file for the scan to find: " + junk_windows)

    # A program any user could build: its file name and the company name in its version
    # resource are made to end the process list's row and add a key to it.
    hostile_name = "kz]q}{.exe"
    hostile_company = 'x", "ScanUuid": "forged'
    hostile_path = os.path.join(scratch, hostile_name)
    shutil.copy(os.path.join(BUILD_DIR, "testbed", "vendorinfo", "kzvendor_quote.exe"), hostile_path)
    hostile = subprocess.Popen([winerun.WINE, hostile_path, "600"], env=winerun.wine_env(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    hostile.stdout.readline()
    note("running %s, whose version resource names the company %s" % (hostile_name, hostile_company))

    events = []
    # First a certificate for localhost from another CA, which the agent must refuse; the good one
    # only once the agent said so.
    host = listen_address(address)
    server = start_pinned_server(certs=[certs["other"]], on_event=events.append, host=host)
    note("management server listening on %s port 8181; it first shows a certificate from" % host)
    note("another CA, then the one issued by the agent's CA (the agent retries after 10-33 s)")
    log = AgentLog(os.path.join(folder, "stderr.txt"))
    agent = PtyRun([os.path.join(folder, "HalvexCloudAgent.exe"), "/debug"], folder,
                   env=winerun.wine_env(), stderr_path=log.path)
    try:
        print("\n   -- HalvexCloudAgent.exe /debug, connecting", flush=True)
        wait(lambda: [l for l in log.lines() if l.startswith("TLS: ")], 90, "the agent to refuse the certificate")
        server.use_certificate(*certs["good"])
        wait(lambda: [t for t in stream_packets(server) if packet_type(t) == 0], 90, "the agent's hello")
        wait(lambda: [l for l in log.lines() if l.startswith("TLS session: ")], 10, "the agent's session line")
        log.show_new(lambda l: l.startswith(("Machine Id", "Connecting", "Socket", "TLS", "Connected")))
        for e in events:
            if not e.startswith("received"):
                show("server: " + e)
        refusals = [l for l in log.lines() if l.startswith("TLS: ")]
        sessions = [l for l in log.lines() if l.startswith("TLS session: ")]
        # (Under TLS 1.3 the server's side of a handshake ends before the agent checks the
        # certificate; a refused connection is one that closed without a byte of data.)
        used = [c for c in server.connections if c["plain_bytes"] > 0]
        refused = [c for c in server.connections if c["plain_bytes"] == 0 and c["closed"] is not None]
        check(refusals and refused and len(used) == 1 and refused[0]["index"] < used[0]["index"],
              "the certificate from another CA was not refused")
        summary.append("agent: refused another CA's certificate (%s), then connected to %s with the "
                       "certificate from ServerCA.pem's CA (%s)" % (refusals[0] if refusals else "no refusal seen",
                                                                  address, sessions[0] if sessions else "no session line"))

        print("\n   -- first report set, as the server received it", flush=True)
        # Hello, then the set ending with the heartbeat (an ACK with only MachineName and PacketType).
        def first_set():
            texts = stream_packets(server)
            for i, t in enumerate(texts[1:], 1):
                if packet_type(t) == 0 and sorted(top_fields(t)) == ["MachineName", "PacketType"]:
                    return texts[:i + 1]
            return None
        texts = wait(first_set, 90, "the first report set")
        for t in texts:
            f = top_fields(t)
            extra = ""
            if packet_type(t) == 0:
                extra = "hello: " + ", ".join("%s=%s" % (k, f[k]) for k in ("MachineName", "IpAddress") if k in f) \
                    if "IpAddress" in f else "heartbeat"
            elif packet_type(t) == 3:
                extra = "AvailableMemory=%s PercentProcessorTime=%s" % (f.get("AvailableMemory"),
                                                                        f.get("PercentProcessorTime"))
            elif packet_type(t) in (5, 6):
                extra = "%d entries" % len(objects(t[t.index("["):]) if "[" in t else [])
            else:
                extra = ", ".join("%s=%s" % (k, v) for k, v in list(f.items())[:3])
            show("server got %-12s %s (%d bytes)" % (name(packet_type(t)), extra[:90], len(t)))
        got = [name(packet_type(t)) for t in texts[1:]]
        check(got == ["UTILIZATION", "SYSTEM_INFO", "UTILIZATION", "PROCESS_LIST", "DRIVE_LIST", "ACK"],
              "first report set " + ", ".join(got))
        summary.append("agent: first report set " + ", ".join(got))

        print("\n   -- the hostile program's row, as the server's reader reads it", flush=True)
        listing = [t for t in texts if packet_type(t) == 5][0]
        rows = object_list(parse_packet(listing).get("ProcessList", ""))
        mine = [r for r in rows if r.get("processName") == hostile_name]
        for r in mine:
            show("row: " + ", ".join("%s=%s" % kv for kv in sorted(r.items())))
        check(len(mine) == 1 and sorted(mine[0]) == ["companyName", "processName", "processorTime"]
              and mine[0]["companyName"] == hostile_company.replace('"', '\\"'),
              "the hostile program's process row")
        note("one row, its own three keys; the quotes in the company name arrive escaped")
        summary.append("agent: a program named %s with company %s is one PROCESS_LIST row of three keys"
                       % (hostile_name, hostile_company))

        print("\n   -- scan: the server sends START_SCAN", flush=True)
        mark = len(stream_packets(server))
        server.send({"PacketType": START_SCAN, "ScanUuid": "DEMO-SCAN-1"})
        wait(lambda: [t for t in stream_packets(server)[mark:] if packet_type(t) == END_SCAN], 120, "END_SCAN")
        scan = [t for t in stream_packets(server)[mark:] if packet_type(t) in (START_SCAN, SCAN_REPONSE, END_SCAN)]
        junk_problem = None
        for t in scan:
            f = top_fields(t)
            if packet_type(t) == SCAN_REPONSE:
                listed = t[t.index('"Problems": ') + 12:] if '"Problems": ' in t else "[]"
                problems = objects(listed[:listed.index("]") + 1]) if "]" in listed else []
                show("server got SCAN_REPONSE  %-10s %d problem(s)" % (f.get("ScanType"), len(problems)))
                for p in problems:
                    if p.get("Path", "").lower() == junk_windows.replace("\\", "/").lower():
                        junk_problem = (f.get("ScanType"), p)
            else:
                show("server got %-13s ScanUuid=%s" % (name(packet_type(t)), f.get("ScanUuid")))
        log.show_new(lambda l: l.startswith("Received["))
        kinds = [name(packet_type(t)) for t in scan]
        check(kinds == ["START_SCAN"] + ["SCAN_REPONSE"] * 5 + ["END_SCAN"], "scan sequence " + ", ".join(kinds))
        summary.append("agent: scan %s -> %d SCAN_REPONSE + %s" % (kinds[0], kinds.count("SCAN_REPONSE"), kinds[-1]))
        if junk_problem is None:
            raise SystemExit("demo: the planted file was not among the problems")
        engine, problem = junk_problem
        note("the planted file is reported by %s: %s" % (engine, problem))

        print("\n   -- fix: the server sends START_FIX for that one problem", flush=True)
        mark = len(stream_packets(server))
        server.send_raw('{"PacketType": "16", "FixType": "%s", "FixUuid": "DEMO-FIX-1", "Problems": %s}\n'
                        % (engine, problems_text(problem)))
        fix = wait(lambda: [t for t in stream_packets(server)[mark:] if packet_type(t) == FIX_RESPONSE], 60,
                   "FIX_RESPONSE")[0]
        f = top_fields(fix)
        show("server got FIX_RESPONSE  FixType=%s Result=%s Path=%s" % (f.get("FixType"), f.get("Result"), f.get("Path")))
        log.show_new(lambda l: l.startswith("Received["))
        gone = not os.path.exists(junk)
        check(f.get("Result") == "fixed" and gone, "fix result %s, file %s" % (f.get("Result"), "gone" if gone else "there"))
        note("planted file on disk now: %s" % ("gone" if gone else "still there"))
        summary.append("agent: fix %s -> FIX_RESPONSE Result=%s, file %s" % (engine, f.get("Result"),
                                                                               "removed" if gone else "NOT removed"))

        print("\n   -- Ctrl+C to the agent", flush=True)
        started = time.monotonic()
        agent.interrupt()
        code = agent.wait(30)
        log.show_new(lambda l: "terminate" in l or "stop" in l.lower())
        check(code == 0, "agent exit code %d after Ctrl+C" % code)
        note("agent ended with exit code %d, %.1f s after Ctrl+C" % (code, time.monotonic() - started))
        summary.append("agent: stopped by Ctrl+C, exit code %d" % code)
    finally:
        agent.close()
        server.stop()
        hostile.kill()
        hostile.wait(10)
        if os.path.exists(junk):
            os.remove(junk)
        with open(summary_path, "a") as f:
            f.write("\n".join(summary) + ("\n" if summary else ""))
    if FAILED:
        raise SystemExit("demo: agent step: " + "; ".join(FAILED))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
