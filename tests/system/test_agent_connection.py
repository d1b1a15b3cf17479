"""The real agent in /debug mode under Wine against the TLS management server."""
import os
import re
import time

import pytest

from agent_connection_support import ipv6_loopback, running_agent, start_server, test_certs, wineserver  # noqa: F401

RECONNECT_MAX_S = 32.767
SLACK_S = 3.0  # one pass of the connection thread, the connect and the handshake


def types(packets):
    return [p.type for p in packets]


def test_session_framing_and_reconnect(wineserver, test_certs):
    server = start_server(certs=[test_certs["good"]])
    try:
        with running_agent(wineserver, ca_file=test_certs["ca"], server_address="localhost") as agent:
            # Hello first, with its keys in the wire order.
            hello = server.expect(lambda p: True, timeout=60)
            assert hello.type == 0
            assert hello.keys == ["IpAddress", "MachineName", "PacketType"]
            agent.wait_line(r"^Connecting to server at: localhost$", 5)

            # The first report set follows at once: UTILIZATION, the first-set types whose handlers
            # this build has (SYSTEM_INFO, UTILIZATION, PROCESS_LIST, DRIVE_LIST), then the heartbeat.
            first = server.expect(lambda p: p.type == 3, timeout=10)
            assert first.arrival - hello.arrival < 1.5
            assert first.keys == ["PeakMemoryUsage", "AverageMemoryUsage", "PeakProcessorUsage",
                                  "AverageProcessorUsage", "AvailableMemory", "VisibleMemory",
                                  "PercentProcessorTime", "Timestamp", "MachineName", "PacketType"]
            heartbeat = server.expect(lambda p: p.type == 0 and p.keys == ["MachineName", "PacketType"], timeout=60)
            burst = server.packets[1:server.packets.index(heartbeat) + 1]
            got = types(burst)
            assert got == [t for t in [3, 4, 3, 5, 6, 0] if t in (3, 0) or t in got]
            assert got.count(3) == 2
            mark = len(server.packets)

            # START_COLLECTION twice and STOP_COLLECTION in one write: answered 2, 1, 2.
            lines_before = len(agent.lines())
            server.send_raw('{"PacketType": "1"}\n{"PacketType": "1"}\n{"PacketType": "2"}\n')
            replies = server.wait_until(lambda: [p for p in server.packets[mark:] if p.type in (1, 2)][:3]
                                        if len([p for p in server.packets[mark:] if p.type in (1, 2)]) >= 3
                                        else None, 10)
            assert types(replies) == [2, 1, 2]
            assert replies[0].fields["Timestamp"] == "" and '"Timestamp": ""' in replies[0].text
            # Two diagnostic lines per packet; the first packet is 19 bytes, the next ones carry
            # the line feed of the one before.
            received = agent.wait_line(r"^(Received|PacketData)\[", 5, after=lines_before, count=6)
            # (PacketData shows the text as written anew, whose line feed ends the line early.)
            assert [l for _, _, l in received[:2]] == ["Received[ PacketType: START_COLLECTION ] ( 19 Bytes )",
                                                       'PacketData[ {"PacketType": "1"}']
            assert received[4][2] == "Received[ PacketType: STOP_COLLECTION ] ( 20 Bytes )"
            mark = len(server.packets)

            # A packet split over two writes is dispatched once, when complete.
            server.send_raw('{"PacketType": ')
            time.sleep(2.5)
            assert not [p for p in server.packets[mark:] if p.type in (1, 2)]
            server.send_raw('"1"}\n')
            assert server.expect(lambda p: p.type in (1, 2), after=mark).type == 1
            mark = len(server.packets)

            # An escaped brace stays inside its value and does not end the packet.
            lines_before = len(agent.lines())
            server.send({"PacketType": 1, "Note": "a}b"})
            assert server.expect(lambda p: p.type in (1, 2), after=mark).type == 2
            data = agent.wait_line(r"^PacketData\[", 5, after=lines_before)[0][2]
            assert '"Note": "a}b"' in data
            # A closing brace as the first byte after a packet does not end a packet: two packets,
            # not three (a lone brace would have been read as a packet of its own).
            lines_before = len(agent.lines())
            mark = len(server.packets)
            server.send_raw('{"PacketType": "1"}}{"PacketType": "2"}')
            got = agent.wait_line(r"^Received\[", 5, after=lines_before, count=2)
            assert got[1][2] == "Received[ PacketType: STOP_COLLECTION ] ( 20 Bytes )"
            time.sleep(2.5)
            assert len([l for _, l in agent.lines()[lines_before:] if l.startswith("Received[")]) == 2
            assert types([p for p in server.packets[mark:] if p.type in (1, 2)]) == [1, 2]
            mark = len(server.packets)

            # A packet beyond the receive bound (1 MiB) is dropped as a whole and reading goes on.
            lines_before = len(agent.lines())
            mark = len(server.packets)
            server.send_raw('{"Big": "' + "x" * (1024 * 1024 + 10) + '"}{"PacketType": "1"}')
            agent.wait_line(r"^Received packet is too large; it is dropped$", 60, after=lines_before)
            reply = server.expect(lambda p: p.type in (1, 2), after=mark, timeout=30)
            time.sleep(2)
            assert [p for p in server.packets[mark:] if p.type in (1, 2)] == [reply]
            received = [l for _, l in agent.lines()[lines_before:] if l.startswith("Received[")]
            assert received == ["Received[ PacketType: START_COLLECTION ] ( 19 Bytes )"]
            mark = len(server.packets)

            # UTILIZATION on request.
            server.send({"PacketType": 3})
            server.expect(lambda p: p.type == 3, after=mark)

            # The server drops the connection: "Connection lost!" and a new hello within the
            # longest reconnect delay; after a reconnect only the hello comes at once.
            lines_before = len(agent.lines())
            mark = len(server.packets)
            closed_at = time.monotonic()
            server.close_client()
            agent.wait_line(r"^Connection lost!$", 10, after=lines_before)
            again = server.expect(lambda p: p.type == 0 and "IpAddress" in p.fields, after=mark,
                                  timeout=RECONNECT_MAX_S + SLACK_S)
            assert again.arrival - closed_at <= RECONNECT_MAX_S + SLACK_S
            assert again.connection > hello.connection
            time.sleep(2.5)
            assert 3 not in types(server.packets[mark:])
    finally:
        server.stop()


def test_retries_while_no_server_listens(wineserver):
    """No Network.ini: the default host; each failed attempt is followed by one retry 10-33 s later."""
    with running_agent(wineserver) as agent:
        attempts = agent.wait_line(r"^Connecting to server at: localhost$", 2 * RECONNECT_MAX_S + 15, count=3)
        gaps = [b[1] - a[1] for a, b in zip(attempts, attempts[1:])]
        assert all(10.0 - 1.0 <= g <= RECONNECT_MAX_S + SLACK_S for g in gaps), gaps
        # Still one attempt at a time: no extra attempts crowd in between.
        time.sleep(8)
        later = [l for _, l in agent.lines() if l.startswith("Connecting to server at:")]
        assert len(later) <= 4


def test_refused_certificates_then_good_one(wineserver, test_certs):
    """Another CA, expired, another host name: each handshake fails and nothing is sent; the
    next attempt with a good certificate says hello. The server changes its certificate after
    each refusal the agent reports."""
    server = start_server(certs=[test_certs["other"]])
    try:
        with running_agent(wineserver, ca_file=test_certs["ca"], server_address="localhost") as agent:
            expected = [("other", "TLS: server certificate chain is not trusted"),
                        ("expired", "TLS: server certificate is outside its validity period"),
                        ("wrong_host", "TLS: server certificate is not valid for this host name")]
            for i, (cert, reason) in enumerate(expected):
                if i:
                    server.use_certificate(*test_certs[cert])
                line = agent.wait_line(r"^TLS: ", RECONNECT_MAX_S + SLACK_S + 10, count=i + 1)[i]
                assert line[2] == reason
                prev = agent.lines()[line[0] - 1][1]
                assert prev == "Socket connected to host but the SSL handshake failed!"
            server.use_certificate(*test_certs["good"])
            hello = server.expect(lambda p: p.type == 0, timeout=RECONNECT_MAX_S + SLACK_S + 10)
            refused = [c for c in server.connections if c["index"] != hello.connection]
            assert len(refused) >= 3
            assert all(c["plain_bytes"] == 0 for c in refused)
            assert all(p.connection == hello.connection for p in server.packets)
    finally:
        server.stop()


@pytest.mark.parametrize("address,cert", [("127.0.0.1", "ip"), ("::1", "ipv6")])
def test_connects_to_an_ip_literal(wineserver, test_certs, address, cert):
    """ServerAddress=127.0.0.1 (or ::1) with a certificate that names DNS:localhost and that IP
    address: the agent connects to that address, says hello and logs its TLS session once."""
    if ":" in address and not ipv6_loopback():
        pytest.skip("this machine cannot listen on ::1")
    server = start_server(certs=[test_certs[cert]], host=address)
    try:
        with running_agent(wineserver, ca_file=test_certs["ca"], server_address=address) as agent:
            hello = server.expect(lambda p: p.type == 0, timeout=60)
            assert hello.keys == ["IpAddress", "MachineName", "PacketType"]
            agent.wait_line(r"^Connecting to server at: %s$" % re.escape(address), 5)
            version = server.connections[hello.connection]["version"]
            session = agent.wait_line(r"^TLS session: ", 5)[0][2]
            assert session.startswith("TLS session: TLS %s, " % version[len("TLSv"):]), (session, version)
            server.expect(lambda p: p.type == 3, timeout=10)  # the first report set follows
            assert len([l for _, l in agent.lines() if l.startswith("TLS session: ")]) == 1
            assert not [l for _, l in agent.lines() if l.startswith("TLS: ")]
    finally:
        server.stop()


def test_server_address_read_whole_and_invalid_one_refused(wineserver):
    """A value that is neither a host name nor an IP address is refused with a line naming it and
    retried like a failed connect; a 253-character name is used whole (nothing is cut)."""
    invalid = "bad_name.example"
    long_name = ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 53, "invalid"])
    assert len(long_name) == 253
    with running_agent(wineserver, server_address=invalid) as agent:
        refused = agent.wait_line(r"^Server address is not a host name of at most 253 characters or an IP "
                                  r'address: "bad_name\.example"$', 30)[0]
        assert not [l for _, l in agent.lines() if l.startswith("Connecting to server at:")]
        with open(os.path.join(agent.folder, "Network.ini"), "w") as f:
            f.write("[CONFIG]\r\nServerAddress=%s\r\n" % long_name)
        attempt = agent.wait_line(r"^Connecting to server at: ", RECONNECT_MAX_S + SLACK_S + 5)[0]
        assert attempt[2] == "Connecting to server at: " + long_name
        assert 10.0 - 1.0 <= attempt[1] - refused[1] <= RECONNECT_MAX_S + SLACK_S
        agent.wait_line(r"^Could not resolve host name, Internet connected\?$", 30)
