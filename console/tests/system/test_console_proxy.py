"""Behind a balancer: the PROXY protocol v2 header is believed only from a trusted proxy's address
(127.0.0.2 here; the loopback network answers on every 127.x address), which must send it; the same
header from anyone else is not read, and the connection fails."""
import socket
import ssl
import struct

import pytest

from console_harness import Console, packet_text, wait_for

SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def header(address, port):
    body = socket.inet_aton(address) + socket.inet_aton("127.0.0.1") + struct.pack(">HH", port, 8181)
    return SIGNATURE + bytes([0x21, 0x11]) + struct.pack(">H", len(body)) + body


@pytest.fixture
def console(tmp_path):
    c = Console(str(tmp_path / "data"), admission="open", extra_conf={"trusted_proxies": "127.0.0.2"})
    c.start()
    yield c
    c.stop()


def connect(port, source, proxy_header, ca_file):
    """A TLS connection from source, with the given bytes sent first; None when the server ends it."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    if proxy_header:
        raw.sendall(proxy_header)
    try:
        return ssl.create_default_context(cafile=ca_file).wrap_socket(raw, server_hostname="127.0.0.1")
    except (ssl.SSLError, OSError):
        raw.close()
        return None


def test_only_a_trusted_proxy_names_the_agents_address(console):
    api = console.admin()
    trusted = connect(console.agent_port, "127.0.0.2", header("203.0.113.7", 4444), console.ca_file)
    assert trusted is not None
    trusted.sendall(packet_text({"PacketType": 0, "MachineName": "PC-BEHIND", "IpAddress": "10.0.0.9"}))
    device = wait_for(lambda: console.device(api, "PC-BEHIND"), what="the device")
    assert device["address"] == "203.0.113.7:4444"

    # Anyone else who sends the header gets no TLS session: the header is taken for a broken hello.
    assert connect(console.agent_port, "127.0.0.1", header("198.51.100.9", 5555), console.ca_file) is None
    # A trusted proxy must send it: without it the connection is closed before TLS.
    assert connect(console.agent_port, "127.0.0.2", b"", console.ca_file) is None
    # An untrusted agent is recorded at its own address.
    plain = connect(console.agent_port, "127.0.0.1", b"", console.ca_file)
    plain.sendall(packet_text({"PacketType": 0, "MachineName": "PC-DIRECT", "IpAddress": "10.0.0.9"}))
    device = wait_for(lambda: console.device(api, "PC-DIRECT"), what="the direct device")
    assert device["address"].startswith("127.0.0.1:")
    assert all(not d["address"].startswith("198.51.100.9") for d in api.get("/devices")["devices"])
    trusted.close()
    plain.close()


def test_the_api_takes_the_client_address_from_a_trusted_proxy_only(console):
    def request(source, proxy_header, method="GET", path="/api/v1/health", body=b""):
        tls = connect(console.http_port, source, proxy_header, console.ca_file)
        if tls is None:
            return None
        tls.sendall(b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n%s" % (method.encode(), path.encode(), len(body), body))
        answer = b""
        while True:
            chunk = tls.recv(65536)
            if not chunk:
                break
            answer += chunk
        tls.close()
        return answer.split(b" ")[1]

    assert request("127.0.0.2", header("203.0.113.8", 4000)) == b"200"
    assert request("127.0.0.1", header("203.0.113.8", 4000)) is None
    assert request("127.0.0.2", b"") is None

    # A login through the proxy is recorded at the address the proxy names.
    login = b'{"name": "admin", "password": "correct horse battery"}'
    assert request("127.0.0.2", header("203.0.113.8", 4000), "POST", "/api/v1/session", login) == b"200"
    entries = console.admin().get("/audit?limit=50")["entries"]
    addresses = [e["detail"].get("address") for e in entries if e["action"] == "session.login"]
    assert "203.0.113.8" in addresses and addresses.count("203.0.113.8") == 1, addresses


def test_behind_a_proxy_the_limit_counts_each_client_and_not_the_proxy(tmp_path):
    c = Console(str(tmp_path / "data"), admission="open", extra_conf={
        "trusted_proxies": "127.0.0.2", "max_agent_connections_per_address": 2})
    c.start()
    held = []
    try:
        def agent(client, port):
            tls = connect(c.agent_port, "127.0.0.2", header(client, port), c.ca_file)
            if tls is None:
                return None
            held.append(tls)
            tls.sendall(packet_text({"PacketType": 0, "MachineName": "PC-%s-%d" % (client, port),
                                     "IpAddress": "10.0.0.9"}))
            return tls

        # Two from one client get in, a third from it does not; the proxy itself carries more than
        # two, and another client it names gets in.
        assert agent("203.0.113.7", 1) and agent("203.0.113.7", 2)
        assert agent("203.0.113.7", 3) is None
        assert agent("203.0.113.9", 1) and agent("203.0.113.9", 2)
        api = c.admin()
        expected = {"PC-203.0.113.7-1", "PC-203.0.113.7-2", "PC-203.0.113.9-1", "PC-203.0.113.9-2"}
        names = wait_for(lambda: (lambda n: n if n >= expected else None)(
            {d["name"] for d in api.get("/devices")["devices"]}), what="the four devices")
        assert names == expected, names
        assert "its address holds 2 agent connections already" in c.log()
    finally:
        for s in held:
            s.close()
        c.stop()
