"""The server certificate over its life: renewed from the same CA (also with the CA's key kept
out of the folder), taken by a running server on SIGHUP without dropping connected agents, and
warned about before it or the CA expires."""
import os
import re
import signal
import socket
import ssl
import subprocess

import pytest

from console_harness import ADMIN_PASSWORD, CONSOLE, Console, RawAgent, wait_for


def serial_of(sock):
    return sock.getpeercert()["serialNumber"].upper().lstrip("0")


def file_serial(path):
    out = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-serial"], capture_output=True, text=True,
                         check=True)
    return out.stdout.strip().split("=", 1)[1].upper().lstrip("0")


def names_of(path):
    out = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-ext", "subjectAltName"], capture_output=True,
                         text=True, check=True)
    return out.stdout.split("\n", 1)[1].strip()


def verifies(ca, cert):
    return subprocess.run(["openssl", "verify", "-CAfile", ca, cert], capture_output=True).returncode == 0


def https_serial(console):
    context = ssl.create_default_context(cafile=console.ca_file)
    with socket.create_connection(("127.0.0.1", console.http_port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            return serial_of(s)


def answers_a_request(console, api, agent, name):
    device = console.device(api, name)
    api.post("/actions", {"type": "process_list", "devices": [device["id"]]})
    request = agent.receive(timeout=15)
    return request is not None and '"PacketType": "5"' in request


@pytest.fixture
def console(tmp_path):
    c = Console(str(tmp_path / "data"), admission="open")
    c.start()
    yield c
    c.stop()


def test_a_renewed_certificate_is_taken_on_sighup_and_connected_agents_stay(console, tmp_path):
    api = console.admin()
    old = file_serial(os.path.join(console.folder, "server.crt"))
    before = RawAgent(console, "PC-BEFORE")
    wait_for(lambda: (console.device(api, "PC-BEFORE") or {}).get("online"), what="the first agent online")
    assert serial_of(before.sock) == old

    # A key that does not belong to the certificate is not taken: the server keeps what it serves.
    key = os.path.join(console.folder, "server.key")
    kept = open(key, "rb").read()
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key], check=True)
    console.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: "does not belong to the certificate" in console.log(), what="the refused reload")
    assert serial_of(RawAgent(console).sock) == old
    with open(key, "wb") as f:
        f.write(kept)

    out = console.cli("cert", "renew", console.folder)
    assert out.returncode == 0, out.stderr
    new = file_serial(os.path.join(console.folder, "server.crt"))
    assert new != old and new in out.stdout.upper()
    console.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: re.search(r"reload: server certificate .* loaded: serial 0*%s" % new, console.log()),
             what="the reload")

    after = RawAgent(console, "PC-AFTER")
    assert serial_of(after.sock) == new
    assert https_serial(console) == new
    # The connection made before the reload is the same one and still carries requests both ways.
    assert answers_a_request(console, api, before, "PC-BEFORE")
    assert serial_of(before.sock) == old
    assert console.device(api, "PC-BEFORE")["online"]
    assert answers_a_request(console, api, after, "PC-AFTER")
    assert console.proc.poll() is None


def test_sighup_names_the_changed_settings_that_need_a_restart(console):
    with open(os.path.join(console.folder, "console.conf"), "a") as f:
        f.write("storage_threads = 7\nmax_agents = 1234\n")
    console.proc.send_signal(signal.SIGHUP)
    line = wait_for(lambda: re.search(r"take effect at restart: (.*)", console.log()), what="the reload")
    assert set(line.group(1).split(", ")) == {"storage_threads", "max_agents"}


def test_renew_with_the_ca_key_kept_offline(tmp_path):
    folder = str(tmp_path / "data")
    offline = str(tmp_path / "vault" / "ca.key")
    os.mkdir(tmp_path / "vault")
    init = [CONSOLE, "init", folder, "--name", "console.example.lan", "--name", "192.0.2.10"]
    inside = subprocess.run(init + ["--ca-key-out", folder + "/ca.key"], input=ADMIN_PASSWORD + "\n",
                            capture_output=True, text=True)
    assert inside.returncode != 0 and "kept elsewhere" in inside.stderr
    out = subprocess.run(init + ["--ca-key-out", offline], input=ADMIN_PASSWORD + "\n", capture_output=True,
                         text=True)
    assert out.returncode == 0, out.stderr
    assert not os.path.exists(os.path.join(folder, "ca.key")) and os.path.exists(offline)
    assert oct(os.stat(offline).st_mode & 0o777) == "0o600"
    cert = os.path.join(folder, "server.crt")
    ca = os.path.join(folder, "ca.crt")
    first = open(cert, "rb").read()

    def renew(*args):
        return subprocess.run([CONSOLE, "cert", "renew", folder] + list(args), capture_output=True, text=True)

    missing = renew()
    assert missing.returncode != 0 and "--ca-key" in missing.stderr
    other = tmp_path / "other"
    assert subprocess.run([CONSOLE, "init", str(other)], input=ADMIN_PASSWORD + "\n",
                          capture_output=True, text=True).returncode == 0
    wrong = renew("--ca-key", str(other / "ca.key"))
    assert wrong.returncode != 0 and "is not the key of the certificate authority" in wrong.stderr
    assert open(cert, "rb").read() == first, "a failed renewal changes nothing"

    kept = renew("--ca-key", offline)
    assert kept.returncode == 0, kept.stderr
    assert open(cert, "rb").read() != first and verifies(ca, cert)
    assert names_of(cert) == "DNS:console.example.lan, IP Address:192.0.2.10"
    changed = renew("--ca-key", offline, "--names", "new.example.lan", "198.51.100.7")
    assert changed.returncode == 0, changed.stderr
    assert verifies(ca, cert)
    assert names_of(cert) == "DNS:new.example.lan, IP Address:198.51.100.7"
    assert oct(os.stat(os.path.join(folder, "server.key")).st_mode & 0o777) == "0o600"


def short_lived_certificate(folder, days):
    """A server certificate from the folder's CA, valid for days."""
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName = IP:127.0.0.1, DNS:localhost\nbasicConstraints = critical,CA:FALSE\n")
    csr = os.path.join(folder, "server.csr")
    key = os.path.join(folder, "server.key")
    short = os.path.join(folder, "short.crt")
    subprocess.run(["openssl", "req", "-new", "-key", key, "-subj", "/CN=127.0.0.1", "-out", csr], check=True,
                   capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(folder, "ca.crt"), "-CAkey",
                    os.path.join(folder, "ca.key"), "-CAcreateserial", "-days", str(days), "-extfile", ext,
                    "-out", short], check=True, capture_output=True)
    chain = open(short).read() + open(os.path.join(folder, "ca.crt")).read()
    with open(os.path.join(folder, "server.crt.new"), "w") as f:
        f.write(chain)
    os.replace(os.path.join(folder, "server.crt.new"), os.path.join(folder, "server.crt"))
    for name in ("ext.cnf", "server.csr", "short.crt"):
        os.remove(os.path.join(folder, name))


def test_a_certificate_near_its_end_is_warned_about(tmp_path):
    c = Console(str(tmp_path / "data"))
    c.start()
    try:
        assert "expires on" not in c.log(), "a fresh certificate raises no warning"
        short_lived_certificate(c.folder, 10)
        c.proc.send_signal(signal.SIGHUP)
        line = wait_for(lambda: re.search(r"warn.*the server certificate \S+ expires on .*, in (\d+) days",
                                          c.log()), what="the warning")
        assert int(line.group(1)) in (9, 10)
        assert "certificate authority" not in c.log()
        # The CA named by ca_cert, read again on SIGHUP too.
        short_ca = os.path.join(c.folder, "short-ca.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", os.path.join(c.folder, "short-ca.key"), "-subj", "/CN=short", "-days", "20",
                        "-out", short_ca], check=True, capture_output=True)
        with open(os.path.join(c.folder, "console.conf"), "a") as f:
            f.write("ca_cert = short-ca.crt\n")
        c.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: re.search(r"the certificate authority \S+short-ca.crt expires on .*, in (19|20) days", c.log()),
                 what="the CA's warning")
        assert "take effect at restart" not in c.log()
    finally:
        c.stop()
    # At start too.
    c.start()
    try:
        assert len(re.findall(r"the server certificate \S+ expires on", c.log())) == 3
    finally:
        c.stop()
