"""What outsiders can hold open: idle connections from one address while another address is served,
the process's descriptors run out, and what one connection can write to the log."""
import os
import resource
import select
import socket
import time

import pytest

from console_harness import Console, RawAgent, wait_for

OTHER = "127.0.0.2"  # loopback has all of 127/8: a second client address on this machine
FLOOD = 512


def silent_connections(port, count, source="127.0.0.1"):
    """count TCP connections that never send a byte."""
    return [socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
            for _ in range(count)]


def closed_by_server(sockets):
    """How many of the sockets the server has closed (end of stream or reset)."""
    poller = select.poll()
    for s in sockets:
        poller.register(s, select.POLLIN | select.POLLHUP | select.POLLERR)
    by_fd = {s.fileno(): s for s in sockets}
    closed = 0
    for fd, events in poller.poll(0):
        if events & (select.POLLHUP | select.POLLERR):
            closed += 1
            continue
        try:
            closed += by_fd[fd].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except ConnectionResetError:
            closed += 1
        except BlockingIOError:
            pass
    return closed


def close_all(sockets):
    for s in sockets:
        s.close()


def cpu_seconds(pid):
    """utime + stime of a process, from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def served_from_other_address(console):
    """An administrator and an agent from OTHER: a login, and an action's round trip."""
    api = console.admin(source=OTHER)
    assert api.get("/health")
    agent = RawAgent(console, "PC-OTHER", source=OTHER)
    device = wait_for(lambda: console.device(api, "PC-OTHER"), what="the device from the other address")
    api.post("/devices/%d/admit" % device["id"])
    action = api.post("/actions", {"type": "process_list", "devices": [device["id"]]})["actions"][0]
    request = agent.receive()
    assert '"PacketType": "5"' in request, request
    agent.send({"PacketType": 5, "MachineName": "PC-OTHER", "ProcessList": "[]"})
    wait_for(lambda: api.get("/actions/%d" % action)["state"] == "answered", what="the answer")
    agent.close()


def test_idle_connections_from_one_address_leave_the_ports_to_others(tmp_path):
    # Timeouts long enough that only the per-address limits can be what closes the flood.
    c = Console(str(tmp_path / "data"), extra_conf={
        "handshake_timeout_seconds": 120, "http_header_timeout_seconds": 120,
        "max_agent_connections_per_address": 64, "max_http_connections_per_address": 32})
    c.start()
    http = agents = []
    try:
        http = silent_connections(c.http_port, FLOOD)
        agents = silent_connections(c.agent_port, FLOOD)
        # The HTTPS port keeps the address's 32 newest idle connections (older ones are evicted for
        # them); the agent port refuses beyond 64.
        wait_for(lambda: closed_by_server(http) >= FLOOD - 32, what="idle HTTPS connections to be evicted")
        wait_for(lambda: closed_by_server(agents) >= FLOOD - 64, what="agent connections beyond the limit refused")
        served_from_other_address(c)
        # The flooding address itself still gets in: its own oldest idle connection makes room.
        assert c.admin().get("/health")
        assert c.proc.poll() is None
        assert "agent connections; more are refused" in c.log()
    finally:
        close_all(http)
        close_all(agents)
        c.stop()


# With a reserve the connection caps are reached first; with none the process runs out of
# descriptors in accept itself.
@pytest.mark.parametrize("reserve,reason", [(16, "accepting paused: the cap of"), (0, "out of file descriptors")],
                         ids=["budget", "emfile"])
def test_out_of_descriptors_accepting_pauses_without_spinning_and_the_api_answers(tmp_path, reserve, reason):
    limit = 300

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    # No per-address limit and a small reserve: the flood reaches the process limit itself.
    c = Console(str(tmp_path / "data"), extra_conf={
        "handshake_timeout_seconds": 120, "http_header_timeout_seconds": 120, "threads": 2,
        "max_agent_connections_per_address": 0, "max_http_connections_per_address": 0,
        "descriptor_reserve": reserve})
    c.start(preexec_fn=low_limit)
    held = []
    try:
        assert "descriptor limit %d" % limit in c.log()
        for port in (c.agent_port, c.http_port):
            held += silent_connections(port, 350)
        wait_for(lambda: reason in c.log(), what="the server to say: " + reason)
        wait_for(lambda: len(os.listdir("/proc/%d/fd" % c.proc.pid)) >= limit - 20,
                 what="the server to hold nearly all its descriptors")
        # A bound on busy looping, not a speed figure: a loop re-arming accept would take a core.
        before, started = cpu_seconds(c.proc.pid), time.monotonic()
        time.sleep(3)
        used = cpu_seconds(c.proc.pid) - before
        assert used < 0.3 * (time.monotonic() - started), "%.2f s of processor in 3 s" % used
        # The API answers from another address: an idle connection gives way.
        api = c.admin(source=OTHER)
        assert api.get("/health")
        assert c.proc.poll() is None
        paused = [line for line in c.log().splitlines() if "accepting paused" in line or "out of file" in line]
        assert len(paused) <= 8, "\n".join(paused)
    finally:
        close_all(held)
        c.stop()


def test_one_connection_writes_a_bounded_share_of_the_log(tmp_path):
    c = Console(str(tmp_path / "data"), admission="open", extra_conf={"bad_packets_to_close": 1000})
    c.start()
    try:
        agent = RawAgent(c, "PC-NOISY")
        api = c.admin()
        wait_for(lambda: c.device(api, "PC-NOISY"), what="the device")
        for _ in range(200):
            agent.send(b'{"no type here": "x"}\n')
        wait_for(lambda: "PC-NOISY" in c.log() and "suppressing further lines" in c.log(),
                 what="the suppression line")
        noisy = [line for line in c.log().splitlines() if "PC-NOISY" in line and "dropped" in line]
        assert 1 <= len(noisy) <= 10, "\n".join(noisy)
        assert c.log().count("suppressing further lines") == 1
        assert c.proc.poll() is None
    finally:
        c.stop()
