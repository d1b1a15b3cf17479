"""The Debian package: built by CPack from this build, checked by lintian and systemd-analyze, then
unpacked into a temporary root whose program, started as the unit's user with the unit's command line
and limits, serves an agent. There is no running systemd here, so the unit itself is verified, not
started."""
import grp
import os
import pwd
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import types
import uuid

import pytest

from console_harness import ADMIN_PASSWORD, AgentKey, Api, ApiError, RawAgent, wait_for

UNIT = "lib/systemd/system/halvex-console.service"
CONF = "etc/halvex-console/console.conf"
LOW_PORT = "usr/share/doc/halvex-console/examples/low-port.conf"


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


@pytest.fixture(scope="module")
def deb():
    """The package made now from the current build (cpack into a folder of the test's own)."""
    given = os.environ.get("KZ_CONSOLE_DEB")
    if given:
        yield given
        return
    cpack, config = os.environ.get("KZ_CPACK"), os.environ.get("KZ_CPACK_CONFIG")
    if not cpack or not config:
        pytest.skip("KZ_CPACK and KZ_CPACK_CONFIG name cpack and the build's CPackConfig.cmake (ctest sets them)")
    out_dir = tempfile.mkdtemp(prefix="hxdeb.")
    try:
        made = run([cpack, "--config", config, "-G", "DEB", "-B", out_dir])
        assert made.returncode == 0, made.stdout + made.stderr
        debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        yield os.path.join(out_dir, debs[0])
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


@pytest.fixture
def root(deb):
    """The package unpacked with dpkg-deb -x into a root any user can walk through (not under /tmp's
    private pytest folders, so that the unit's user reaches the program)."""
    folder = tempfile.mkdtemp(prefix="hxroot.", dir="/tmp")
    os.chmod(folder, 0o755)
    try:
        unpacked = run(["dpkg-deb", "-x", deb, folder])
        assert unpacked.returncode == 0, unpacked.stderr
        os.chmod(folder, 0o755)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def unit_service(root):
    """The [Service] section of the unit: each key with its last value, and "all" with every value of each
    key in order (systemd adds up settings such as SystemCallFilter= given more than once)."""
    service, every, section = {}, {}, None
    with open(os.path.join(root, UNIT)) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]":
                key, _, value = line.partition("=")
                service[key] = value
                every.setdefault(key, []).append(value)
    service["all"] = every
    return service


def mapped(root, path):
    return os.path.join(root, path.lstrip("/"))


def test_package_holds_the_server_and_takes_its_libraries_from_debian(deb):
    fields = {f: run(["dpkg-deb", "-f", deb, f]).stdout.strip() for f in ("Package", "Version", "Architecture",
                                                                            "Depends")}
    assert fields["Package"] == "halvex-console" and fields["Architecture"] == "amd64"
    assert os.path.basename(deb) == "halvex-console_%s_amd64.deb" % fields["Version"]
    # dpkg-shlibdeps found the shared libraries the program links; adduser is for the maintainer scripts.
    depends = [d.split()[0] for d in fields["Depends"].split(", ")]
    for library in ("adduser", "libc6", "libssl3", "libsqlite3-0", "libsodium23", "libstdc++6"):
        assert library in depends, fields["Depends"]
    contents = run(["dpkg-deb", "--contents", deb]).stdout
    paths = {line.split()[-1].lstrip(".") for line in contents.splitlines()}
    for path in ("/usr/bin/halvex-console", "/" + UNIT, "/" + CONF, "/usr/share/doc/halvex-console/copyright"):
        assert path in paths
    assert not any("loadgen" in p for p in paths)
    control = tempfile.mkdtemp(prefix="hxctl.")
    try:
        assert run(["dpkg-deb", "-e", deb, control]).returncode == 0
        with open(os.path.join(control, "conffiles")) as f:
            assert f.read().split() == ["/" + CONF]
        for script in ("postinst", "prerm", "postrm"):
            assert os.stat(os.path.join(control, script)).st_mode & 0o777 == 0o755
            assert run(["sh", "-n", os.path.join(control, script)]).returncode == 0
    finally:
        shutil.rmtree(control)


def test_shipped_configuration_is_what_init_writes(root, tmp_path):
    """The conffile lists every setting with its default: the same text `init` writes with no options."""
    folder = str(tmp_path / "data")
    made = run([mapped(root, "/usr/bin/halvex-console"), "init", folder, "--name", "127.0.0.1"],
               input=ADMIN_PASSWORD + "\n")
    assert made.returncode == 0, made.stderr
    with open(os.path.join(folder, "console.conf")) as written, open(os.path.join(root, CONF)) as shipped:
        assert shipped.read() == written.read()


def test_lintian_finds_no_error(deb):
    out = run(["lintian", "--no-tag-display-limit", deb])
    lines = (out.stdout + out.stderr).splitlines()
    errors = [line for line in lines if line.startswith("E:")]
    assert not errors, "\n".join(lines)
    assert out.returncode == 0, "\n".join(lines)


@pytest.mark.parametrize("drop_in", [None, LOW_PORT], ids=["unit", "unit with the low-port drop-in"])
def test_systemd_verifies_the_unit(root, tmp_path, drop_in):
    """systemd-analyze reads the unit as systemd would (unknown keys and bad values are reported, not
    fatal, so any output fails); the program is looked up in the unpacked root, the manual page too."""
    units = tmp_path / "units"
    units.mkdir()
    with open(os.path.join(root, UNIT)) as f:
        text = f.read()
    text = re.sub(r"^ExecStart=/", "ExecStart=%s/" % root.rstrip("/"), text, flags=re.M)
    (units / "halvex-console.service").write_text(text)
    if drop_in:
        (units / "halvex-console.service.d").mkdir()
        shutil.copy(os.path.join(root, drop_in), units / "halvex-console.service.d" / "low-port.conf")
    env = dict(os.environ, SYSTEMD_UNIT_PATH=str(units) + ":", MANPATH=os.path.join(root, "usr/share/man"))
    out = run(["systemd-analyze", "verify", "halvex-console.service"], env=env, cwd=str(tmp_path))
    assert out.returncode == 0 and not (out.stdout + out.stderr).strip(), out.stdout + out.stderr


def test_unit_is_hardened(root):
    service = unit_service(root)
    expected = {"NoNewPrivileges": "yes", "ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes",
                "PrivateDevices": "yes", "CapabilityBoundingSet": "", "AmbientCapabilities": "",
                "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX", "StateDirectory": "halvex-console",
                "UMask": "0077", "User": "halvex", "Type": "simple"}
    for key, value in expected.items():
        assert service.get(key) == value, key
    assert service["all"]["SystemCallFilter"][0] == "@system-service"
    assert int(service.get("LimitNOFILE")) > 100000  # max_agents' default, one descriptor each


@pytest.fixture
def service_user():
    """A system user of the kind the package's postinst makes (adduser --system --group), with a name of
    the test's own so that the machine's halvex account, if any, is left alone; removed after."""
    if os.geteuid() != 0:
        pytest.skip("starting the program as another user needs root")
    name = "hxt" + uuid.uuid4().hex[:8]
    made = run(["adduser", "--system", "--group", "--no-create-home", "--home", "/nonexistent", "--quiet", name])
    assert made.returncode == 0, made.stderr
    try:
        yield pwd.getpwnam(name)
    finally:
        run(["userdel", name])
        try:
            grp.getgrnam(name)
            run(["groupdel", name])
        except KeyError:
            pass


def bound_ports(data):
    """(agent port, HTTPS port) from DATA/ports, which a serving server writes whole; None before."""
    try:
        with open(os.path.join(data, "ports")) as f:
            ports = dict(line.split() for line in f if line.strip())
    except OSError:
        return None
    return int(ports["agents"]), int(ports["api"])


def test_unpacked_program_serves_agents_as_the_unit_user(root, service_user):
    service = unit_service(root)
    uid, gid = service_user.pw_uid, service_user.pw_gid
    data = mapped(root, "/var/lib/" + service["StateDirectory"])
    # What systemd does for StateDirectory= (and postinst before the first start): the user's folder.
    os.makedirs(data, mode=0o700, exist_ok=True)
    os.chown(data, uid, gid)
    os.chmod(data, int(service["StateDirectoryMode"], 8))

    # The administrator's edits of the conffile: loopback addresses and any free ports (the server
    # names the ports it got in DATA/ports).
    agent_port, http_port = 0, 0
    conf = os.path.join(root, CONF)
    with open(conf) as f:
        text = f.read()
    for key, value in (("agent_address", "127.0.0.1"), ("agent_port", agent_port),
                       ("http_address", "127.0.0.1"), ("http_port", http_port)):
        text, count = re.subn(r"^%s = .*$" % key, "%s = %s" % (key, value), text, flags=re.M)
        assert count == 1, key
    with open(conf, "w") as f:
        f.write(text)
    # As postinst's dpkg-statoverride leaves it: readable by root and the service's group.
    os.chown(conf, 0, gid)
    os.chmod(conf, 0o640)

    # The unit's descriptor limit, or this machine's ceiling where even root may not raise it (a container).
    limit = min(int(service["LimitNOFILE"]), resource.getrlimit(resource.RLIMIT_NOFILE)[1])
    umask = int(service["UMask"], 8)

    # The unit's user and limits; setpriv also drops every capability and sets no_new_privs as the unit
    # does (CapabilityBoundingSet=, AmbientCapabilities=, NoNewPrivileges=yes).
    def unit_limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        os.umask(umask)

    as_user = ["setpriv", "--reuid", str(uid), "--regid", str(gid), "--clear-groups", "--no-new-privs",
               "--bounding-set", "-all", "--inh-caps", "-all", "--"]
    spawn = dict(preexec_fn=unit_limits, cwd=mapped(root, service["WorkingDirectory"]))
    program = mapped(root, "/usr/bin/halvex-console")
    # Made by root, the files would be unreadable to the service: init refuses and names the user to run as.
    refused = run([program, "init", data, "--config", conf], input=ADMIN_PASSWORD + "\n")
    assert refused.returncode == 1 and "runuser -u %s" % service_user.pw_name in refused.stderr, refused.stderr
    assert os.listdir(data) == []
    made = run(as_user + [program, "init", data, "--config", conf, "--name", "127.0.0.1"],
               input=ADMIN_PASSWORD + "\n", **spawn)
    assert made.returncode == 0, made.stderr
    assert os.readlink(os.path.join(data, "console.conf")) == conf
    for entry in os.listdir(data):
        st = os.lstat(os.path.join(data, entry))
        assert st.st_uid == uid, entry
        if entry in ("ca.key", "server.key", "console.db"):
            assert st.st_mode & 0o077 == 0, entry

    command = [mapped(root, a) if a.startswith("/") else a for a in service["ExecStart"].split()]
    assert command[:2] == [program, "serve"]
    log_path = os.path.join(root, "serve.log")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(as_user + command, stdout=log, stderr=log, stdin=subprocess.DEVNULL, **spawn)

    def log_text():
        with open(log_path, "rb") as f:
            return f.read().decode(errors="replace")

    ca = os.path.join(data, "ca.crt")
    agent = None
    try:
        def ports_said():
            if proc.poll() is not None:
                raise AssertionError("the server exited with %s:\n%s" % (proc.returncode, log_text()))
            return bound_ports(data)

        agent_port, http_port = wait_for(ports_said, timeout=30, what="the server to say its ports")
        base = "https://127.0.0.1:%d" % http_port

        def answers():
            if proc.poll() is not None:
                raise AssertionError("the server exited with %s:\n%s" % (proc.returncode, log_text()))
            try:
                Api(base, ca).get("/health")
                return True
            except (OSError, ApiError):
                return False

        wait_for(answers, timeout=30, what="the server to listen")
        with open("/proc/%d/status" % proc.pid) as f:
            status = f.read()
        assert re.search(r"^Uid:\s+%d\s+%d" % (uid, uid), status, re.M)
        assert re.search(r"^CapBnd:\s+0+$", status, re.M) and re.search(r"^NoNewPrivs:\s+1$", status, re.M)
        with open("/proc/%d/limits" % proc.pid) as f:
            assert re.search(r"^Max open files\s+%d\s+%d" % (limit, limit), f.read(), re.M)

        agent = RawAgent(types.SimpleNamespace(ca_file=ca, agent_port=agent_port), "PC-PACKAGED",
                         key=AgentKey(os.path.join(root, "agent-keys"), "pc-packaged"))
        api = Api(base, ca)
        api.login("admin", ADMIN_PASSWORD)

        def listed():
            page = api.get("/devices?q=PC-PACKAGED")
            return next((d for d in page["devices"] if d["name"] == "PC-PACKAGED"), None)

        device = wait_for(listed, what=lambda: "the agent in the list; log:\n" + log_text())
        assert device["online"]
    finally:
        if agent:
            agent.close()
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    assert proc.returncode == 0, log_text()


def test_init_without_a_folder_uses_the_installed_places(root):
    """With no folder, init reads /etc/halvex-console/console.conf; where the package is not installed
    it says so and makes nothing."""
    if os.path.exists("/etc/halvex-console/console.conf") or os.path.exists("/var/lib/halvex-console"):
        pytest.skip("the package is installed on this machine")
    out = run([mapped(root, "/usr/bin/halvex-console"), "init", "--name", "127.0.0.1"], input=ADMIN_PASSWORD + "\n")
    assert out.returncode == 1
    assert "/etc/halvex-console/console.conf" in out.stderr
    assert not os.path.exists("/var/lib/halvex-console")


def test_installs_removes_and_purges_in_a_debian_root(deb):
    """The maintainer scripts with the real dpkg and apt, in a Debian 12 root of the machine's own (made
    once with `debootstrap --variant=minbase bookworm DIR`, named by KZ_DEBIAN_ROOT; apt there fetches the
    libraries). Where systemd-nspawn is installed, the root is also booted with systemd and the unit seen
    serving. The root is left as it was found: the package purged (the halvex account stays)."""
    debian = os.environ.get("KZ_DEBIAN_ROOT")
    if not debian:
        pytest.skip("KZ_DEBIAN_ROOT names no Debian 12 root to install the package in")
    if os.geteuid() != 0:
        pytest.skip("chroot needs root")

    def inside(command, input_text=None):
        env = dict(PATH="/usr/sbin:/usr/bin:/sbin:/bin", DEBIAN_FRONTEND="noninteractive", LANG="C")
        return subprocess.run(["chroot", debian, "sh", "-c", command], input=input_text, capture_output=True,
                              text=True, timeout=600, env=env)

    def exists(path):
        return os.path.lexists(mapped(debian, path))

    assert not exists("/var/lib/halvex-console"), "the Debian root must not hold the package (apt purge it)"
    shutil.copy(deb, os.path.join(debian, "tmp", os.path.basename(deb)))
    package = "/tmp/" + os.path.basename(deb)
    data, conf = "/var/lib/halvex-console", "/" + CONF
    try:
        installed = inside("apt-get update -qq && apt-get install -y -qq " + package)
        assert installed.returncode == 0, installed.stdout + installed.stderr
        user = inside("getent passwd halvex").stdout.strip().split(":")
        assert user[5] == data and user[6] == "/usr/sbin/nologin", user
        st = os.stat(mapped(debian, data))
        assert st.st_mode & 0o777 == 0o700 and st.st_uid == int(user[2])
        st = os.stat(mapped(debian, conf))
        assert st.st_mode & 0o777 == 0o640 and st.st_uid == 0 and st.st_gid == int(user[3])
        assert exists("/etc/systemd/system/multi-user.target.wants/halvex-console.service")

        assert "runuser -u halvex" in inside("halvex-console init --name 127.0.0.1", "\n").stderr
        made = inside("runuser -u halvex -- halvex-console init --name 127.0.0.1", ADMIN_PASSWORD + "\n")
        assert made.returncode == 0 and "systemctl start halvex-console" in made.stdout, made.stderr
        listed = inside("runuser -u halvex -- halvex-console user list " + data)
        assert listed.returncode == 0 and listed.stdout.startswith("admin\tadministrator"), listed.stderr
        if shutil.which("systemd-nspawn"):
            booted_unit_serves_an_agent(debian, inside, int(user[2]))

        removed = inside("apt-get remove -y -qq halvex-console")
        assert removed.returncode == 0, removed.stderr
        assert not exists("/usr/bin/halvex-console")
        assert exists(data + "/console.db") and exists(conf)
        again = inside("apt-get install -y -qq " + package)
        assert again.returncode == 0, again.stderr
        assert inside("runuser -u halvex -- halvex-console user list " + data).returncode == 0
    finally:
        purged = inside("apt-get purge -y -qq halvex-console")
        os.remove(os.path.join(debian, "tmp", os.path.basename(deb)))
    assert purged.returncode == 0, purged.stderr
    assert not exists(data) and not exists("/etc/halvex-console")
    assert "halvex-console" not in inside("dpkg-statoverride --list").stdout
    assert not exists("/etc/systemd/system/multi-user.target.wants/halvex-console.service")


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return None


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(c) for c in f.read().split()]


def booted_unit_serves_an_agent(debian, inside, uid):
    """The Debian root booted with systemd-nspawn (systemd as its first process, the host's network):
    systemd starts the enabled unit with its sandbox, and an agent reaches the server."""
    made = inside("apt-get install -y -qq systemd-sysv")
    assert made.returncode == 0, made.stderr
    agent_port, http_port = 0, 0
    conf = mapped(debian, "/" + CONF)
    with open(conf) as f:
        text = f.read()
    for key, value in (("agent_address", "127.0.0.1"), ("agent_port", agent_port),
                       ("http_address", "127.0.0.1"), ("http_port", http_port)):
        text = re.sub(r"^%s = .*$" % key, "%s = %s" % (key, value), text, flags=re.M)
    with open(conf, "w") as f:
        f.write(text)
    log_path = mapped(debian, "/tmp/boot.log")
    with open(log_path, "wb") as log:
        boot = subprocess.Popen(["systemd-nspawn", "-q", "-D", debian, "--boot", "--register=no", "--keep-unit",
                                 "--machine", "hxt" + uuid.uuid4().hex[:8]],
                                stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)

    def log_text():
        with open(log_path, "rb") as f:
            return f.read().decode(errors="replace")

    ca = mapped(debian, "/var/lib/halvex-console/ca.crt")
    agent = None
    try:
        def ports_said():
            if boot.poll() is not None:
                raise AssertionError("the container ended:\n" + log_text())
            return bound_ports(mapped(debian, "/var/lib/halvex-console"))

        agent_port, http_port = wait_for(ports_said, timeout=120, what="the service to say its ports")
        base = "https://127.0.0.1:%d" % http_port

        def answers():
            if boot.poll() is not None:
                raise AssertionError("the container ended:\n" + log_text())
            try:
                Api(base, ca).get("/health")
                return True
            except (OSError, ApiError):
                return False

        wait_for(answers, timeout=120, what=lambda: "the service to listen; boot log:\n" + log_text())
        init = children(boot.pid)[0]
        systemctl = ["nsenter", "-t", str(init), "-a", "systemctl", "show", "halvex-console", "-p", "ActiveState",
                     "-p", "MainPID", "-p", "User"]
        shown = dict(line.split("=", 1) for line in run(systemctl).stdout.split())
        assert shown["ActiveState"] == "active" and shown["User"] == "halvex", shown
        # The server's process as the host sees it: the unit's user, no capabilities, no new privileges,
        # and the seccomp filters of SystemCallFilter=, RestrictAddressFamilies=, MemoryDenyWriteExecute=...
        server = next(p for p in (int(d) for d in os.listdir("/proc") if d.isdigit()) if command_of(p) ==
                      [b"/usr/bin/halvex-console", b"serve", b"/var/lib/halvex-console"])
        with open("/proc/%d/status" % server) as f:
            status = f.read()
        assert re.search(r"^Uid:\s+%d\s" % uid, status, re.M)
        assert re.search(r"^CapBnd:\s+0+$", status, re.M) and re.search(r"^NoNewPrivs:\s+1$", status, re.M)
        assert re.search(r"^Seccomp:\s+2$", status, re.M)
        agent = RawAgent(types.SimpleNamespace(ca_file=ca, agent_port=agent_port), "PC-BOOTED",
                         key=AgentKey(os.path.join(debian, "tmp", "agent-keys"), "pc-booted"))
        api = Api(base, ca)
        api.login("admin", ADMIN_PASSWORD)
        device = wait_for(lambda: next((d for d in api.get("/devices?q=PC-BOOTED")["devices"]), None),
                          what="the agent in the list")
        assert device["name"] == "PC-BOOTED" and device["online"]
    finally:
        if agent:
            agent.close()
        boot.terminate()  # nspawn halts the container's systemd, which stops the service
        try:
            boot.wait(timeout=90)
        except subprocess.TimeoutExpired:
            os.killpg(boot.pid, signal.SIGKILL)
            boot.wait()
        os.remove(log_path)
