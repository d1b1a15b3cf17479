"""The agent's own key and certificate: made by the service's install step, kept by a reinstall and
by restarts, removed by /remove; and the certificate a TLS channel presents to a server that asks
for one, named by its key's fingerprint as the server computes it.

Wine's Schannel cannot use a key of the machine's key set (its crypt32 opens the user's key set for
it), so under Wine the real agent connects without presenting its certificate and says why; the
channel's presentation is shown with the same code on a key of the user's key set."""
import os
import re
import shutil
import subprocess
import warnings

import pytest
from cryptography import x509

from agent_connection_support import BUILD_DIR, start_server, test_certs, wineserver  # noqa: F401
from kzharness.winerun import WINE
from test_agent_service import RUNNING, SERVICE, STOPPED, agent_dir, install, log_lines, svcctl  # noqa: F401
from kzharness.agent_host_support import run_on_terminal

AGENT_CONTAINER = "HalvexCloudAgent Identity"
PROBE_PORT = 18181  # the probe's server; the agent's is fixed at 8181
FINGERPRINT = re.compile(r"^[0-9a-f]{64}$")


@pytest.fixture(scope="module")
def probe_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("probe")
    shutil.copy(os.path.join(BUILD_DIR, "testbed", "tlsprobe", "kztlsprobe.exe"), folder)
    shutil.copy(os.path.join(BUILD_DIR, "suite", "tunnelkit", "Tunnelkit.dll"), folder)
    return folder


def probe(env, folder, *args):
    # Output to a file: a Wine system process the run starts may inherit a pipe and hold it open.
    out = folder / "probe.txt"
    with open(out, "wb") as f:
        rc = subprocess.run([WINE, str(folder / "kztlsprobe.exe")] + list(args), env=env, stdin=subprocess.DEVNULL,
                            stdout=f, stderr=subprocess.STDOUT, timeout=120).returncode
    return rc, out.read_text(errors="replace").replace("\r", "")


def shown_identity(env, folder, key_set="machine", container=AGENT_CONTAINER):
    """(fingerprint, common name) of the stored identity, or None when there is none."""
    rc, out = probe(env, folder, "--show-identity", key_set, container)
    if rc == 3:
        assert out.startswith("NO IDENTITY"), out
        return None
    assert rc == 0, out
    _, fingerprint, name = out.split("\n")[0].split(" ", 2)
    return fingerprint, name


def logged_identities(folder):
    """(outcome, fingerprint) of every identity line in the agent's log, in order."""
    found = []
    for line in log_lines(folder):
        m = re.match(r"INFO Agent identity (created|kept|certificate renewed), key fingerprint (\S+)$", line)
        if m:
            found.append((m.group(1), m.group(2)))
        elif "Agent identity removed" in line:
            found.append(("removed", None))
    return found


@pytest.fixture
def clean_identity(wineserver, probe_dir):
    """No agent identity before (the /debug runs of other tests leave theirs) and after."""
    probe(wineserver, probe_dir, "--remove-identity", "machine", AGENT_CONTAINER)
    yield
    probe(wineserver, probe_dir, "--remove-identity", "machine", AGENT_CONTAINER)


def test_install_creates_the_key_restart_and_reinstall_keep_it_remove_deletes_it(
        wineserver, probe_dir, clean_identity, agent_dir, tmp_path):
    from certs import make_test_certs

    folder, exe_path = agent_dir
    certs = make_test_certs(str(tmp_path))
    shutil.copy(certs["ca"], os.path.join(folder, "ServerCA.pem"))
    with open(os.path.join(folder, "Network.ini"), "w") as f:
        f.write("[CONFIG]\r\nServerAddress=localhost\r\n")
    assert shown_identity(wineserver, probe_dir) is None

    server = start_server(certs=[certs["good"]], client_certs=True)
    try:
        install(folder, exe_path)
        stored = shown_identity(wineserver, probe_dir)
        assert stored is not None
        fingerprint, name = stored
        assert FINGERPRINT.match(fingerprint)
        assert name and name == name.strip()
        # The install step made it; the service's start found it and kept it.
        assert logged_identities(folder)[:2] == [("created", fingerprint), ("kept", fingerprint)]

        # The server asked for a client certificate; the agent connects either way. Where the
        # provider presents the key (Windows) the server sees exactly the stored key; Wine's cannot
        # use a machine key, and the agent says so.
        hello = server.expect(lambda p: p.type == 0 and "IpAddress" in p.fields, timeout=60)
        seen = server.connections[hello.connection]["client_fingerprint"]
        if seen is None:
            assert any(l.startswith("WARNING TLS session without the agent's certificate: client certificate "
                                    "not usable: ") for l in log_lines(folder)), log_lines(folder)
        else:
            assert seen == fingerprint

        # A restart of the service keeps the key.
        assert svcctl("control", SERVICE, "stop")[0] == 0
        assert svcctl("wait", SERVICE, str(STOPPED), "30000")[0] == 0
        assert svcctl("start", SERVICE)[0] == 0
        assert svcctl("wait", SERVICE, str(RUNNING), "30000")[0] == 0
        server.expect(lambda p: p.type == 0 and p.connection > hello.connection, timeout=60)
        assert shown_identity(wineserver, probe_dir) == stored

        # Installing over the installed service fails for the service, and keeps the key.
        code, terminal = run_on_terminal([exe_path, "/install"], folder, timeout=120)
        assert "Could not install the service" in terminal
        assert shown_identity(wineserver, probe_dir) == stored
        assert set(logged_identities(folder)) == {("created", fingerprint), ("kept", fingerprint)}
    finally:
        server.stop()

    code, terminal = run_on_terminal([exe_path, "/remove"], folder, timeout=120)
    assert shown_identity(wineserver, probe_dir) is None
    assert logged_identities(folder)[-1] == ("removed", None)

    # Installed anew after the removal: a new key, which a console would see as another machine.
    install(folder, exe_path)
    again = shown_identity(wineserver, probe_dir)
    assert again is not None and again[0] != fingerprint and again[1] == name
    run_on_terminal([exe_path, "/remove"], folder, timeout=120)


@pytest.fixture
def user_identity(wineserver, probe_dir):
    container = "KZ probe identity %d" % os.getpid()
    probe(wineserver, probe_dir, "--remove-identity", "user", container)
    yield container
    assert probe(wineserver, probe_dir, "--remove-identity", "user", container)[0] == 0
    assert shown_identity(wineserver, probe_dir, "user", container) is None


def test_the_channel_presents_its_certificate_and_the_server_sees_the_same_key_every_time(
        wineserver, test_certs, probe_dir, user_identity):
    shutil.copy(test_certs["ca"], probe_dir / "ServerCA.pem")
    server = start_server(certs=[test_certs["good"]], port=PROBE_PORT, client_certs=True)
    try:
        printed = []
        for attempt in range(2):
            rc, out = probe(wineserver, probe_dir, "--identity", "user", user_identity, "localhost", str(PROBE_PORT),
                            '{"PacketType": "0"}\n')
            assert rc == 0, out
            lines = out.splitlines()
            assert lines[0].startswith("IDENTITY ") and lines[1] == "HANDSHAKE OK", out
            assert "CLIENT CERTIFICATE NOT OFFERED" not in out
            printed.append(lines[0].split(" ")[1])
        server.expect(lambda p: p.type == 0 and p.connection == 1, timeout=10)
        seen = [c["client_fingerprint"] for c in server.connections]
        assert FINGERPRINT.match(printed[0])
        assert seen == [printed[0], printed[0]] and printed[1] == printed[0]
        assert shown_identity(wineserver, probe_dir, "user", user_identity) == (printed[0], "KZPROBE")
        # A certificate strict readers take: its serial number is positive (RFC 5280).
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            seen_cert = x509.load_der_x509_certificate(server.connections[0]["client_cert"])
        assert seen_cert.serial_number > 0
        assert seen_cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value == \
            x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH])
    finally:
        server.stop()


def test_a_channel_without_a_certificate_still_connects_to_a_server_that_asks_for_one(
        wineserver, test_certs, probe_dir):
    shutil.copy(test_certs["ca"], probe_dir / "ServerCA.pem")
    server = start_server(certs=[test_certs["good"]], port=PROBE_PORT, client_certs=True)
    try:
        rc, out = probe(wineserver, probe_dir, "localhost", str(PROBE_PORT), '{"PacketType": "0"}\n')
        assert rc == 0 and out.splitlines()[0] == "HANDSHAKE OK", out
        assert server.expect(lambda p: p.type == 0).text == '{"PacketType": "0"}'
        assert server.connections[0]["client_fingerprint"] is None
    finally:
        server.stop()
