"""Tunnelkit's certificate checks and protocol versions, one TLS session each through kztlsprobe
(no agent delays)."""
import os
import re
import shutil
import subprocess

import pytest

from agent_connection_support import BUILD_DIR, ipv6_loopback, start_server, test_certs, wineserver  # noqa: F401
from kzharness.winerun import WINE

PORT = 18181  # not the agent's port: these runs need no agent


@pytest.fixture
def probe_dir(tmp_path):
    shutil.copy(os.path.join(BUILD_DIR, "testbed", "tlsprobe", "kztlsprobe.exe"), tmp_path)
    shutil.copy(os.path.join(BUILD_DIR, "suite", "tunnelkit", "Tunnelkit.dll"), tmp_path)
    return tmp_path


def probe(env, folder, host="localhost", text=None):
    out = folder / "probe.txt"
    with open(out, "wb") as f:
        args = [WINE, str(folder / "kztlsprobe.exe"), host, str(PORT)] + ([text] if text else [])
        rc = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                            timeout=60).returncode
    return rc, out.read_text(errors="replace").replace("\r", "")


NOT_FOR_IP = "HANDSHAKE FAILED: server certificate is not valid for this IP address"

CASES = [
    # (server certificate, CA file beside the program, host the probe connects to, expected result)
    ("good", "ca", "localhost", "HANDSHAKE OK"),
    ("other", "ca", "localhost", "HANDSHAKE FAILED: server certificate chain is not trusted"),
    ("expired", "ca", "localhost", "HANDSHAKE FAILED: server certificate is outside its validity period"),
    ("wrong_host", "ca", "localhost", "HANDSHAKE FAILED: server certificate is not valid for this host name"),
    # Without the file the machine's roots apply, and they do not know the test CA.
    ("good", None, "localhost", "HANDSHAKE FAILED: server certificate chain is not trusted"),
    # A file that is there but unreadable never widens trust to the machine's roots.
    ("good", "garbage", "localhost", "HANDSHAKE FAILED: CA certificate file is unreadable"),
    # An IP literal is matched against the certificate's IP addresses only, byte for byte: not
    # against a DNS name (or common name) that spells it, not against another address.
    ("ip", "ca", "127.0.0.1", "HANDSHAKE OK"),
    ("ip_as_dns", "ca", "127.0.0.1", NOT_FOR_IP),
    ("other_ip", "ca", "127.0.0.1", NOT_FOR_IP),
    ("good", "ca", "127.0.0.1", NOT_FOR_IP),
    # The same certificate still serves its DNS name, which is matched as before.
    ("ip", "ca", "localhost", "HANDSHAKE OK"),
    ("ipv6", "ca", "::1", "HANDSHAKE OK"),
    ("ip", "ca", "::1", NOT_FOR_IP),
]


@pytest.mark.parametrize("cert,ca,host,expected", CASES)
def test_certificate_checks(wineserver, test_certs, probe_dir, cert, ca, host, expected):
    if ":" in host and not ipv6_loopback():
        pytest.skip("this machine cannot listen on ::1")
    if ca == "ca":
        shutil.copy(test_certs["ca"], probe_dir / "ServerCA.pem")
    elif ca == "garbage":
        (probe_dir / "ServerCA.pem").write_text("-----BEGIN CERTIFICATE-----\nnot base64\n")
    server = start_server(certs=[test_certs[cert]], port=PORT, host="::1" if ":" in host else "127.0.0.1")
    try:
        rc, output = probe(wineserver, probe_dir, host=host, text='{"PacketType": "0"}\n')
        assert output.splitlines()[0] == expected, output
        assert rc == (0 if expected == "HANDSHAKE OK" else 2)
        if rc == 0:
            assert server.expect(lambda p: p.type == 0).text == '{"PacketType": "0"}'
        else:
            # The server completed its side, but not one byte of data followed.
            assert server.wait_until(lambda: server.connections and server.connections[0]["closed"], 10)
            assert server.connections[0]["plain_bytes"] == 0
            assert server.packets == []
    finally:
        server.stop()


def test_session_reads_what_the_server_sends(wineserver, test_certs, probe_dir):
    """Reads a reply that holds an escaped brace, through the same channel used for the write."""
    shutil.copy(test_certs["ca"], probe_dir / "ServerCA.pem")
    server = start_server(certs=[test_certs["good"]], port=PORT)
    try:
        import threading

        def answer():
            server.expect(lambda p: p.type == 1, timeout=30)
            server.send({"PacketType": 2, "Note": "x" * 40000})  # several TLS records
        t = threading.Thread(target=answer)
        t.start()
        rc, output = probe(wineserver, probe_dir, text='{"PacketType": "1"}\n')
        t.join()
        assert rc == 0, output
        reply = [l for l in output.splitlines() if l.startswith("REPLY ")][0]
        assert reply == 'REPLY {"PacketType": "2", "Note": "%s"}' % ("x" * 40000)
    finally:
        server.stop()


def handshake_line(output):
    # (Wine's TLS library may print its own complaint first.)
    return next((l for l in output.splitlines() if l.startswith("HANDSHAKE ")), "")


def session_line(output):
    return next((l[len("SESSION "):] for l in output.splitlines() if l.startswith("SESSION ")), None)


def offered(output):
    return next((l[len("OFFERED "):] for l in output.splitlines() if l.startswith("OFFERED ")), "")


def _letters(name):
    for word in ("TLS_", "_WITH", "<unknown>"):
        name = name.replace(word, "")
    return re.sub(r"[^A-Z0-9]", "", name.upper())


def suite_matches(logged, conn):
    """Whether the suite the channel logged is the one the server chose: by its registered number
    where the provider gives one, else by name. Names differ between OpenSSL and Windows
    ("ECDHE-RSA-AES256-GCM-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"), and a provider may
    leave a trailing part unnamed, so the provider's letters must begin the server's."""
    number = re.search(r" \(0x([0-9A-F]{4})\)$", logged)
    if number:
        return int(number.group(1), 16) == conn["cipher_id"]
    own = _letters(logged)
    return len(own) >= 9 and _letters(conn["cipher"]).startswith(own)


@pytest.mark.parametrize("version", ["1.2", "1.3"])
def test_protocol_versions(wineserver, test_certs, probe_dir, version):
    """A server that accepts only TLS 1.2, and one that accepts only TLS 1.3: the session uses
    that version and names its cipher suite. TLS 1.3 is expected wherever the system's provider
    takes the credentials that enable it; where it does not, the channel offers TLS 1.2 only and
    the 1.3-only server is refused, which the test then reports as a skip with what it saw."""
    shutil.copy(test_certs["ca"], probe_dir / "ServerCA.pem")
    server = start_server(certs=[test_certs["good"]], port=PORT, tls=version)
    try:
        rc, output = probe(wineserver, probe_dir, text='{"PacketType": "0"}\n')
        if version == "1.3" and "TLS 1.3" not in offered(output):
            assert rc == 2, output
            assert server.wait_until(lambda: server.connections and server.connections[0]["closed"], 10)
            assert server.connections[0]["handshake"] is False
            pytest.skip("the TLS provider does not enable TLS 1.3 (offered: %s); the 1.3-only server "
                        "was refused: %s" % (offered(output), handshake_line(output)))
        assert rc == 0, output
        assert "TLS 1.2" in offered(output)
        session = session_line(output)
        assert session and session.startswith("TLS %s, " % version), output
        conn = server.connections[0]
        assert conn["version"] == "TLSv" + version
        assert suite_matches(session.split(", ", 1)[1], conn), (session, conn)
        server.expect(lambda p: p.type == 0)
    finally:
        server.stop()


def test_outdated_protocol_is_refused(wineserver, test_certs, probe_dir):
    """A server that speaks only TLS 1.1 gets no session."""
    shutil.copy(test_certs["ca"], probe_dir / "ServerCA.pem")
    server = start_server(certs=[test_certs["good"]], port=PORT, tls="1.1")
    try:
        rc, output = probe(wineserver, probe_dir, text='{"PacketType": "0"}\n')
        assert rc == 2 and handshake_line(output).startswith("HANDSHAKE FAILED: "), output
        assert server.wait_until(lambda: server.connections and server.connections[0]["closed"], 10)
        assert server.connections[0]["handshake"] is False
        assert server.packets == []
    finally:
        server.stop()


def test_failed_handshake_names_its_status(wineserver, probe_dir):
    """A peer that answers the hello with a fatal alert (handshake_failure) fails the handshake with
    the provider's SECURITY_STATUS in the text."""
    import socket
    import threading

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(1)

    def answer():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            try:
                conn.recv(4096)
                conn.sendall(bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28]))
                conn.recv(4096)
            except OSError:
                pass

    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    try:
        rc, output = probe(wineserver, probe_dir, host="localhost")
    finally:
        listener.close()
        thread.join(15)
    line = handshake_line(output)
    assert rc == 2, output
    assert re.fullmatch(r"HANDSHAKE FAILED: .*\((0x[0-9A-F]{8}|error \d+)\)", line), output
