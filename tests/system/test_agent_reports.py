"""Reports and actions of the real agent in /debug mode under Wine, against the TLS management
server: the first report set, SYSTEM_INFO, PROCESS_LIST, STARTUP_APPLICATIONS, the drive list
with its analyses, and a defragmentation with its completion and checks."""
import os
import shutil
import subprocess
import time

import pytest

from agent_connection_support import BUILD_DIR, running_agent, start_server, test_certs, wineserver  # noqa: F401
from agent_reports_support import expect_whole, whole_packets
from kzharness.winerun import WINE

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
STARTUP_NAME = "KZReportsTestEntry"
SYSTEM_INFO_KEYS = ["ComputerName", "IpAddress", "OsBuild", "AntiVirus", "ComputerMake", "Firewall", "AgentVersion",
                    "ClockSpeed", "Processor", "CoreCount", "ComputerModel", "OsVersion", "OsArchitecture", "OsName",
                    "Timestamp", "MachineName", "PacketType"]


def wine(env, *args):
    subprocess.run([WINE, *args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60, check=True)


def system32(env):
    return os.path.join(env["WINEPREFIX"], "drive_c", "windows", "system32")


@pytest.fixture(scope="module")
def prepared_prefix(wineserver):
    """A startup command in the Run key and a stand-in system defragmenter (Wine has none)."""
    env = wineserver
    wine(env, "reg", "add", RUN_KEY, "/v", STARTUP_NAME, "/d", r'"C:\windows\system32\msiexec.exe" /x', "/f")
    defrag = os.path.join(system32(env), "defrag.exe")
    had_defrag = os.path.exists(defrag)
    if not had_defrag:
        shutil.copy(os.path.join(BUILD_DIR, "testbed", "defragstub", "kzdefrag.exe"), defrag)
    try:
        yield env
    finally:
        if not had_defrag:
            os.remove(defrag)
        subprocess.run([WINE, "reg", "delete", RUN_KEY, "/v", STARTUP_NAME, "/f"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def request(server, fields, match, timeout=30.0):
    mark = len(whole_packets(server))
    server.send(fields)
    return expect_whole(server, match, after=mark, timeout=timeout)


def test_reports_and_defragmentation(prepared_prefix, test_certs):
    env = prepared_prefix
    server = start_server(certs=[test_certs["good"]])
    try:
        with running_agent(env, ca_file=test_certs["ca"], server_address="localhost") as agent:
            server.expect(lambda p: p.type == 0, timeout=60)  # hello
            # The first report set, complete: UTILIZATION, SYSTEM_INFO, UTILIZATION, PROCESS_LIST,
            # DRIVE_LIST, then the heartbeat (drive lists of finished analyses may come in between).
            heartbeat = expect_whole(server, lambda p: p.type == 0 and p.keys == ["MachineName", "PacketType"],
                                     timeout=90)
            first = [p for p in whole_packets(server)[1:heartbeat.index + 1]]
            assert [p.type for p in first if p.type != 6 or p is first[4]] == [3, 4, 3, 5, 6, 0], first
            drive_list = first[4]
            volumes = drive_list.rows("DriveList")
            assert volumes, drive_list
            assert drive_list.keys == ["DriveList", "Timestamp", "MachineName", "PacketType"]
            assert drive_list.fields["Timestamp"] == ""
            assert all(v["Fragmentation"] == "Analyzing..." for v in volumes)
            assert any(v["VolumeName"] == "C:" for v in volumes)
            for v in volumes:
                assert int(v["Capacity"]) > 0 and 0 <= int(v["Free"]) <= int(v["Capacity"])
                assert int(v["PercentFree"]) == int(v["Free"]) * 100 // int(v["Capacity"])

            # One more drive list per analysed volume, each with one more figure filled in.
            lists = server.wait_until(
                lambda: (lambda ls: ls if len(ls) >= len(volumes) else None)(
                    [p for p in whole_packets_after(server, drive_list.index) if p.type == 6]), 120)
            assert lists, "analysis results did not all arrive"
            final = lists[len(volumes) - 1].rows("DriveList")
            assert [v["VolumeName"] for v in final] == [v["VolumeName"] for v in volumes]
            for v in final:
                assert 0 <= int(v["Fragmentation"]) <= 100
            agent.wait_line(r"^Compactor: analysis of C:\\: ", 5)

            info = request(server, {"PacketType": 4}, lambda p: p.type == 4)
            assert info.keys == SYSTEM_INFO_KEYS
            assert info.fields["AgentVersion"] == "1.3.0.0"
            assert info.fields["Processor"] and int(info.fields["CoreCount"]) >= 1
            assert info.fields["OsName"] and info.fields["OsVersion"].count(".") == 2
            assert info.fields["OsVersion"].endswith("." + info.fields["OsBuild"])
            assert info.fields["OsArchitecture"] in ("32-bit", "64-bit")
            assert info.fields["MachineName"] == drive_list.fields["MachineName"]
            # Wine's security center lists no products, and no public address service is configured.
            assert info.fields["AntiVirus"] == "" and info.fields["Firewall"] == ""
            assert info.fields["IpAddress"] == ""

            processes = request(server, {"PacketType": 5}, lambda p: p.type == 5)
            assert processes.keys == ["ProcessList", "MachineName", "PacketType"]
            rows = processes.rows("ProcessList")
            names = [r["processName"] for r in rows]
            assert "HalvexCloudAgent.exe" in names
            assert "Idle" not in names and "_Total" not in names
            assert all(list(r) == ["processName", "processorTime", "companyName"] for r in rows)
            assert all(int(r["processorTime"]) >= 0 for r in rows)

            startup = request(server, {"PacketType": 8}, lambda p: p.type == 8)
            assert startup.keys == ["ProcessList", "MachineName", "PacketType"]
            entry = [r for r in startup.rows("ProcessList") if r["ProcessName"] == STARTUP_NAME + ".exe"]
            assert len(entry) == 1, startup
            assert list(entry[0]) == ["ProcessName", "ProcessDescription", "CompanyName"]
            assert entry[0]["ProcessDescription"]  # from the version resource of msiexec.exe

            # Defragmentation: nothing to report before it ends, then the same completion on every
            # check until the next request for that drive.
            mark = len(whole_packets(server))
            server.send({"PacketType": 22, "DriveName": "C"})
            server.send({"PacketType": 9, "DriveName": "C"})
            agent.wait_line(r"^De-fragmenting drive: C:\\$", 10)
            done = expect_whole(server, lambda p: p.type == 10, after=mark, timeout=60)
            assert done.keys == ["Timestamp", "MachineName", "DriveName", "PacketType"]
            assert done.fields["DriveName"] == "C"
            agent.wait_line(r"^De-fragmentation Completed on drive: C:\\$", 5)
            assert not [p for p in whole_packets(server)[mark:done.index] if p.type == 10]
            time.sleep(1.1)
            for _ in range(2):
                check = request(server, {"PacketType": 22, "DriveName": "C"}, lambda p: p.type == 10)
                assert check.fields["Timestamp"] == done.fields["Timestamp"]
                assert check.fields["DriveName"] == "C"
            agent.wait_line(r"^DefragCheck: returning drive C completed on ", 5)
            mark = len(whole_packets(server))
            server.send({"PacketType": 22, "DriveName": "c"})  # case-sensitive: no answer
            server.send({"PacketType": 9, "DriveName": "C:\\Windows & calc"})  # refused by the engine
            agent.wait_line(r"^Compactor: defragmentation refused: ", 10)
            server.send({"PacketType": 22, "DriveName": "C"})  # the request erased the entry
            time.sleep(3)
            assert not [p for p in whole_packets(server)[mark:] if p.type == 10]
    finally:
        server.stop()


def whole_packets_after(server, index):
    from agent_reports_support import whole_packets_unlocked
    return whole_packets_unlocked(server)[index + 1:]


def test_remote_desktop_session(wineserver, test_certs):
    import socket

    env = wineserver
    server = start_server(certs=[test_certs["good"]])
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(30)
    port = listener.getsockname()[1]
    try:
        with running_agent(env, ca_file=test_certs["ca"], server_address="localhost") as agent:
            shutil.copy(os.path.join(BUILD_DIR, "agent", "host", "Viewhost.exe"), agent.folder)
            server.expect(lambda p: p.type == 0, timeout=60)
            expect_whole(server, lambda p: p.type == 0 and p.keys == ["MachineName", "PacketType"], timeout=90)

            # The helper starts for the user, signals that it is ready, and the agent's client
            # connects to the port the server named.
            reply = request(server, {"PacketType": 11, "RemotePort": port, "UserID": "u1", "ConnectionID": "c1",
                                     "UserName": "alice"}, lambda p: p.type == 11)
            assert reply.keys == ["RemotePort", "UserID", "MachineName", "ConnectionID", "PacketType"]
            assert (reply.fields["RemotePort"], reply.fields["UserID"], reply.fields["ConnectionID"]) == \
                (str(port), "u1", "c1")
            client, _ = listener.accept()
            agent.wait_line(r"^Deskweaver: connected to 127\.0\.0\.1:%d " % port, 10)

            # STOP ends the helper and the client; nothing is sent for it.
            mark = len(whole_packets(server))
            server.send({"PacketType": 12})
            client.settimeout(20)
            assert client.recv(1) == b""
            client.close()
            agent.wait_line(r"^Deskweaver: closed the connection to 127\.0\.0\.1:%d " % port, 10)

            # A user name that would split the command line gets the reply but no helper.
            reply = request(server, {"PacketType": 11, "RemotePort": port, "UserID": "u2", "ConnectionID": "c2",
                                     "UserName": "alice /x"}, lambda p: p.type == 11)
            assert reply.fields["ConnectionID"] == "c2"
            listener.settimeout(5)
            with pytest.raises(socket.timeout):
                listener.accept()
            assert not [p for p in whole_packets(server)[mark:] if p.type == 12]
    finally:
        listener.close()
        server.stop()


def test_agent_stop_ends_the_remote_desktop_session(wineserver, test_certs):
    import socket
    import tempfile

    from kzharness.agent_host_support import PtyRun, copy_agent

    env = wineserver
    server = start_server(certs=[test_certs["good"]])
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(30)
    port = listener.getsockname()[1]
    folder = tempfile.mkdtemp(prefix="kzagent-rd-")
    exe = copy_agent(folder)
    shutil.copy(os.path.join(BUILD_DIR, "agent", "host", "Viewhost.exe"), folder)
    shutil.copy(test_certs["ca"], os.path.join(folder, "ServerCA.pem"))
    with open(os.path.join(folder, "Network.ini"), "w") as f:
        f.write("[CONFIG]\r\nServerAddress=localhost\r\n")
    run = PtyRun([exe, "/debug"], folder, env=env, stderr_path=os.path.join(folder, "stderr.txt"))
    try:
        server.expect(lambda p: p.type == 0, timeout=60)
        expect_whole(server, lambda p: p.type == 0 and p.keys == ["MachineName", "PacketType"], timeout=90)
        request(server, {"PacketType": 11, "RemotePort": port, "UserID": "u7", "ConnectionID": "c7",
                         "UserName": "carol"}, lambda p: p.type == 11)
        client, _ = listener.accept()
        mark = len(whole_packets(server))

        # Ctrl+C: the agent stops, and its teardown ends the client and tells the server.
        run.interrupt()
        assert run.wait(30) == 0
        client.settimeout(10)
        assert client.recv(1) == b""
        client.close()
        notice = expect_whole(server, lambda p: p.type == 12, after=mark, timeout=10)
        assert notice.keys == ["ConnectionID", "PacketType"] and notice.fields["ConnectionID"] == "c7"
    finally:
        run.close()
        listener.close()
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


def reg_value(env, verb, name, *data):
    subprocess.run([WINE, "reg", verb, RUN_KEY, "/v", name, *data, "/f"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=verb == "add")


def as_read(value):
    """A value as the reader gives it back from a row: a backslash before each double quote."""
    return value.replace('"', '\\"')


# Programs whose version resources name these (testbed/vendorinfo), run under these file names,
# and startup entries of these names that run them.
HOSTILE = [
    {"program": "kzvendor_quote", "file": "kz]q}{.exe", "startup": 'kz"run", "K": "v',
     "company": 'x", "ScanUuid": "forged', "description": 'd"}, {"K": "v"}], "PacketType": "0'},
    {"program": "kzvendor_slash", "file": "kz{s]}.exe", "startup": "kz}]{",
     "company": "Slash Corp\\", "description": "{tail]\\"},
]


def test_local_names_cannot_change_list_rows(wineserver, test_certs, tmp_path):
    """Programs that any user can build and run, named to break the rows of the process and
    startup lists, come back from the server's reader as one row each with the row's own keys."""
    env = wineserver
    folder = tmp_path / "hostile {names}"
    folder.mkdir()
    programs = []
    try:
        for h in HOSTILE:
            path = folder / h["file"]
            shutil.copy(os.path.join(BUILD_DIR, "testbed", "vendorinfo", h["program"] + ".exe"), path)
            h["path"] = "Z:" + str(path).replace("/", "\\")
            reg_value(env, "add", h["startup"], "/d", '"%s" /min' % h["path"])
            programs.append(subprocess.Popen([WINE, str(path), "300"], env=env, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
        for p in programs:
            assert p.stdout.readline().startswith(b"PID ")
        server = start_server(certs=[test_certs["good"]])
        try:
            with running_agent(env, ca_file=test_certs["ca"], server_address="localhost"):
                server.expect(lambda p: p.type == 0, timeout=60)
                mark = len(server.packets)
                server.send({"PacketType": 5})
                processes = server.expect(lambda p: p.type == 5, after=mark, timeout=30)
                server.send({"PacketType": 8})
                startup = server.expect(lambda p: p.type == 8, after=mark, timeout=30)
        finally:
            server.stop()

        for packet, name_key, keys, company_key in (
                (processes, "processName", ["companyName", "processName", "processorTime"], "companyName"),
                (startup, "ProcessName", ["CompanyName", "ProcessDescription", "ProcessName"], "CompanyName")):
            assert packet.keys == ["ProcessList", "MachineName", "PacketType"], packet
            rows = packet.rows("ProcessList")
            assert rows, packet
            assert all(sorted(r) == keys for r in rows), packet
            # Every row of the text is one row read back: no brace of a value opened or closed one.
            assert len(rows) == packet.fields["ProcessList"].count('{"%s": ' % name_key), packet
        names = [r["processName"] for r in processes.rows("ProcessList")]
        assert "HalvexCloudAgent.exe" in names
        for h in HOSTILE:
            row = [r for r in processes.rows("ProcessList") if r["processName"] == h["file"]]
            assert len(row) == 1, processes
            assert row[0]["companyName"] == as_read(h["company"])
            row = [r for r in startup.rows("ProcessList") if r["ProcessName"] == as_read(h["startup"] + ".exe")]
            assert len(row) == 1, startup
            assert row[0]["ProcessDescription"] == as_read(h["description"])
            assert row[0]["CompanyName"] == as_read(h["company"])
    finally:
        for p in programs:
            p.kill()
            p.wait(10)
        for h in HOSTILE:
            reg_value(env, "delete", h["startup"])
