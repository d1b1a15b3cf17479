"""Tunnelkit's certificate checks, one TLS session each through kztlsprobe (no agent delays)."""
import os
import shutil
import subprocess

import pytest

from agent_connection_support import BUILD_DIR, start_server, test_certs, wineserver  # noqa: F401
from winerun import WINE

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


CASES = [
    # (server certificate, CA file beside the program, expected result)
    ("good", "ca", "HANDSHAKE OK"),
    ("other", "ca", "HANDSHAKE FAILED: server certificate chain is not trusted"),
    ("expired", "ca", "HANDSHAKE FAILED: server certificate is outside its validity period"),
    ("wrong_host", "ca", "HANDSHAKE FAILED: server certificate is not valid for this host name"),
    # Without the file the machine's roots apply, and they do not know the test CA.
    ("good", None, "HANDSHAKE FAILED: server certificate chain is not trusted"),
    # A file that is there but unreadable never widens trust to the machine's roots.
    ("good", "garbage", "HANDSHAKE FAILED: CA certificate file is unreadable"),
]


@pytest.mark.parametrize("cert,ca,expected", CASES)
def test_certificate_checks(wineserver, test_certs, probe_dir, cert, ca, expected):
    if ca == "ca":
        shutil.copy(test_certs["ca"], probe_dir / "ServerCA.pem")
    elif ca == "garbage":
        (probe_dir / "ServerCA.pem").write_text("-----BEGIN CERTIFICATE-----\nnot base64\n")
    server = start_server(certs=[test_certs[cert]], port=PORT)
    try:
        rc, output = probe(wineserver, probe_dir, text='{"PacketType": "0"}\n')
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
        reply = output.splitlines()[1]
        assert reply == 'REPLY {"PacketType": "2", "Note": "%s"}' % ("x" * 40000)
    finally:
        server.stop()
