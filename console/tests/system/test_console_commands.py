"""The commands on good and bad data folders: clear errors for what an administrator gets wrong,
and nothing half-done."""
import os
import socket
import subprocess

import pytest

from console_harness import ADMIN_PASSWORD, CONSOLE, Console


def run(*args, input_text=None):
    return subprocess.run([CONSOLE] + list(args), input=input_text, capture_output=True, text=True, timeout=60)


@pytest.fixture
def folder(tmp_path):
    c = Console(str(tmp_path / "data"))
    return c


def break_file(name, content):
    def apply(c):
        with open(os.path.join(c.folder, name), "wb") as f:
            f.write(content)
    return apply


def occupy_port(c):
    # A port another program holds (and keeps while the server tries it).
    s = socket.socket()
    s.bind(("0.0.0.0", 0))
    s.listen()
    c._held = s
    c.set_ports(s.getsockname()[1], 0)


@pytest.mark.parametrize("damage,message", [
    (lambda c: os.remove(os.path.join(c.folder, "console.conf")), "is .* a data folder"),
    (break_file("console.conf", b"agent_port = many\n"), "bad value for agent_port"),
    (break_file("console.conf", b"no_such_setting = 1\n"), "unknown setting 'no_such_setting'"),
    (break_file("server.crt", b"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"),
     "unreadable certificate"),
    (lambda c: os.remove(os.path.join(c.folder, "server.key")), "cannot read .*server.key"),
    (break_file("console.db", b"this is not a database" * 100), "database"),
    (occupy_port, "cannot listen for agents on .*in use"),
], ids=["no-config", "bad-value", "unknown-setting", "bad-certificate", "no-key", "damaged-database", "port-in-use"])
def test_serve_refuses_a_bad_folder_with_a_clear_error(folder, damage, message):
    import re
    damage(folder)
    out = run("serve", folder.folder)
    assert out.returncode != 0
    assert re.search(message, out.stderr), out.stderr


def test_init_refuses_an_existing_data_folder_and_users_are_managed(folder):
    out = run("init", folder.folder, input_text=ADMIN_PASSWORD + "\n")
    assert out.returncode != 0 and "already a data folder" in out.stderr
    assert run("user", "add", folder.folder, "vera", "--role", "viewer", input_text="short\n").returncode != 0
    assert run("user", "add", folder.folder, "vera", "--role", "viewer", input_text="long enough pw\n").returncode == 0
    assert run("user", "add", folder.folder, "'; DROP TABLE users; --", input_text="long enough pw\n").returncode != 0
    listing = run("user", "list", folder.folder).stdout
    assert "vera\tviewer" in listing and "admin\tadministrator" in listing
    last_admin = run("user", "remove", folder.folder, "admin")
    assert last_admin.returncode != 0 and "last administrator" in last_admin.stderr
    assert run("user", "remove", folder.folder, "vera").returncode == 0
    assert "vera" not in run("user", "list", folder.folder).stdout
    assert "SERVERCA=" in folder.init_output and "SERVERADDRESS=127.0.0.1" in folder.init_output
    assert oct(os.stat(os.path.join(folder.folder, "ca.key")).st_mode & 0o777) == "0o600"
