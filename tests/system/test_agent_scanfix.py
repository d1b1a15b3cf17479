"""The real agent with the real plug-ins under Wine: a full scan sequence driven by the
management server, then a fix of one problem the scan reported."""
import os
import time

from agent_connection_support import running_agent, test_certs, wineserver  # noqa: F401
from kzharness.scanfix_support import objects, packet_type, problems_text, start_pinned_server, stream_packets, top_fields
from kzharness import winerun

SEQUENCE = ["Net Boost", "Boot List", "Link Mend", "Junk Sweep", "Hive Mend"]
START_SCAN, CHECK_SCAN, SCAN_REPONSE, FIX_RESPONSE, END_SCAN = 13, 14, 19, 20, 21


def unix_path(windows_path, env):
    drive, rest = windows_path.split(":", 1)
    assert drive.upper() == "C"
    return os.path.join(env["WINEPREFIX"], "drive_c", rest.strip("\\/").replace("\\", "/"))


def temp_folder(env):
    result = winerun.run("cmd.exe", "/c", "echo %TEMP%", env={"WINEPREFIX": env["WINEPREFIX"]})
    return result.stdout.strip().splitlines()[-1].strip()


def agent_log(agent):
    path = os.path.join(agent.folder, "HalvexCloudAgent.log")
    if not os.path.exists(path):
        return "(no log)"
    with open(path, encoding="latin-1") as f:
        return f.read()[-4000:]


def wait_packets(server, predicate, count, timeout):
    """Waits until `count` packets matching predicate(text) arrived; returns them (time, text)."""
    deadline = time.monotonic() + timeout
    while True:
        found = [t for t in stream_packets(server) if predicate(t)]
        if len(found) >= count:
            return found
        assert time.monotonic() < deadline, "only %r" % found
        time.sleep(0.1)


def test_scan_sequence_then_fix_one_problem(wineserver, test_certs):
    # A leftover in the agent's temporary folder, untouched for three days.
    temp = temp_folder(wineserver)
    junk_windows = temp + "\\kz-system-junk.tmp"
    junk = unix_path(junk_windows, wineserver)
    os.makedirs(os.path.dirname(junk), exist_ok=True)
    with open(junk, "wb") as f:
        f.write(b"leftover")
    old = time.time() - 3 * 24 * 3600
    os.utime(junk, (old, old))

    server = start_pinned_server(certs=[test_certs["good"]])
    try:
        with running_agent(wineserver, ca_file=test_certs["ca"], server_address="localhost") as agent:
            server.expect(lambda p: p.type == 0, timeout=60)

            server.send({"PacketType": START_SCAN, "ScanUuid": "S-1"})
            ack = wait_packets(server, lambda t: packet_type(t) == START_SCAN, 1, 10)[0]
            assert top_fields(ack)["ScanUuid"] == "S-1"
            assert top_fields(ack)["MachineName"]

            end = wait_packets(server, lambda t: packet_type(t) == END_SCAN, 1, 60)[0]
            stream = stream_packets(server)
            scan_packets = [t for t in stream if packet_type(t) in (START_SCAN, SCAN_REPONSE, END_SCAN)]
            assert [packet_type(t) for t in scan_packets] == [START_SCAN] + [SCAN_REPONSE] * 5 + [END_SCAN]
            responses = scan_packets[1:6]
            assert [top_fields(t)["ScanType"] for t in responses] == SEQUENCE
            for t in responses:
                f = top_fields(t)
                assert f["ScanUuid"] == "S-1" and f["finished"] == "scan"
                assert "\\" not in t  # paths reach the server with forward slashes
            assert top_fields(end) == {"ScanUuid": "S-1", "PacketType": "21"}

            # The planted file is among the Junk Sweep findings.
            junk_response = responses[SEQUENCE.index("Junk Sweep")]
            list_text = junk_response[junk_response.index('"Problems": ') + len('"Problems": '):]
            list_text = list_text[:list_text.index("]") + 1]
            wanted = junk_windows.replace("\\", "/")
            found = [p for p in objects(list_text) if p.get("Path", "").lower() == wanted.lower()]
            assert len(found) == 1, list_text
            assert found[0]["Size"] == "8"

            # Fix that one problem, handed back as the server received it.
            mark = len(stream)
            server.send_raw('{"PacketType": "16", "FixType": "Junk Sweep", "FixUuid": "F-1", "Problems": %s}\n'
                            % problems_text(found[0]))
            try:
                fix = wait_packets(server, lambda t: packet_type(t) == FIX_RESPONSE, 1, 30)[0]
            except AssertionError:
                raise AssertionError("no FIX_RESPONSE; agent:\n%s\nlog:\n%s" % (agent.text(), agent_log(agent)))
            f = top_fields(fix)
            assert f["FixType"] == "Junk Sweep" and f["FixUuid"] == "F-1"
            assert f["finished"] == "fix" and f["Result"] == "fixed", fix
            assert f["Path"].lower() == wanted.lower()
            assert not os.path.exists(junk)

            # CHECK_SCAN repeats the last response as it was sent.
            server.send({"PacketType": CHECK_SCAN})
            repeats = wait_packets(server, lambda t: t == fix, 2, 10)
            assert repeats[1] == fix
            assert len(stream_packets(server)) > mark
    finally:
        server.stop()
        if os.path.exists(junk):
            os.remove(junk)
