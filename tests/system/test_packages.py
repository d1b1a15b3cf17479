"""The Windows Installer packages made by scripts/package from this build, installed with
msiexec in a fresh private Wine prefix: files, services, registry, the agent's SERVERADDRESS and
SERVERCA properties, refused values, upgrade from a lower version, uninstall; and the
signatures the script makes with a throwaway certificate.

The agent service starts at installation and connects to port 8181: run this module under
flock /tmp/kz-port8181.lock."""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import pytest

from kzharness.winerun import BUILD_DIR, SOURCE_DIR, WINESERVER, exe, reg_query_values, run, wine_env

sys.path.insert(0, str(SOURCE_DIR / "testbed" / "drivesim"))
sys.path.insert(0, str(SOURCE_DIR / "testbed" / "mgmtserver"))
import drivesim  # noqa: E402
from agent_connection_support import start_server  # noqa: E402
from certs import make_test_certs  # noqa: E402
from kzharness.restoresvc_support import DESCRIPTION, wait_until  # noqa: E402

AGENT = "HalvexCloudAgent"
RESTORE = "KZFileRestoreSrv"
APPID = "{3F1C2B7E-5A90-4D2B-9E61-7C4B0A2D8E55}"
EVENTLOG_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
MSI_FAILED = 1603
STOPPED, STOP_PENDING, RUNNING = 1, 3, 4
SAMPLE_INI = (SOURCE_DIR / "agent" / "host" / "install" / "Network.ini").read_bytes()
AGENT_FILES = {"HalvexCloudAgent.exe", "Viewhost.exe", "Basekit.dll", "Compactor.dll", "Deskrelay.dll",
               "Guardstat.dll", "Machinetag.dll", "Sysprobe.dll", "Tunnelkit.dll", "Bootlist.dll", "Hivemend.dll",
               "Junksweep.dll", "Linkmend.dll", "Netboost.dll", "Ramtrim.dll", "README.txt"}


def make_signing_cert(folder):
    """A throwaway self-signed code-signing certificate and its key (PEM)."""
    cert, key = str(folder / "sign.pem"), str(folder / "sign.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                    "-subj", "/CN=KZ Package Test Signer", "-addext", "extendedKeyUsage=codeSigning",
                    "-addext", "keyUsage=digitalSignature", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def package(out, **env):
    result = subprocess.run([str(SOURCE_DIR / "scripts" / "package"), str(BUILD_DIR), str(out)],
                            env=dict(os.environ, **env), capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """Packages of this build, signed with a throwaway certificate, and unsigned packages of a
    lower version of the same build for the upgrade."""
    base = tmp_path_factory.mktemp("packages")
    cert, key = make_signing_cert(base)
    current = package(base / "current", KZ_SIGN_CERT=cert, KZ_SIGN_KEY=key)
    package(base / "old", KZ_PACKAGE_VERSION="1.0.0")
    return {"dir": base / "current", "old": base / "old", "cert": cert, "output": current.stdout,
            "certs": make_test_certs(str(base / "tls"))}


class Prefix:
    """A fresh Wine prefix of the build's kind with its own persistent wineserver."""

    def __init__(self):
        self.path = Path(tempfile.mkdtemp(prefix="kzpkg-prefix-"))
        self.env = {"WINEPREFIX": str(self.path)}
        subprocess.run([WINESERVER, "-k"], env=wine_env(self.env), check=False)
        run("wineboot", "-i", env=self.env, timeout=300)
        subprocess.run([WINESERVER, "-w"], env=wine_env(self.env), check=False)
        subprocess.run([WINESERVER, "-p"], env=wine_env(self.env), check=False)
        self.program_files = self.path / "drive_c" / "Program Files" / "KZ"

    def run(self, *args, timeout=300):
        return run(*args, env=self.env, timeout=timeout)

    def msiexec(self, *args):
        """msiexec with a verbose log; returns (full exit code, log text)."""
        log = self.path / "drive_c" / "msiexec.log"
        if log.exists():
            log.unlink()
        result = run("msiexec", *args, "/qn", "/l*v", "C:\\msiexec.log", env=self.env, timeout=600,
                     full_exit_code=True)
        text = log.read_bytes().decode("utf-16", "replace") if log.exists() else ""
        if text and not text.startswith("=== "):
            text = log.read_bytes().decode("latin-1")
        return result.exit_code, text

    def install(self, msi, *properties):
        return self.msiexec("/i", wine_path(msi), *properties)

    def uninstall(self, msi):
        return self.msiexec("/x", wine_path(msi))

    def service(self, name):
        """The service's configuration and state from kzsvcctl, or None when not installed."""
        result = self.run(exe("testbed/svcctl/kzsvcctl.exe"), "query", name)
        if result.rc != 0:
            return None
        return dict(line.partition(" ")[::2] for line in result.stdout.splitlines())

    def svcctl(self, *args):
        result = self.run(exe("testbed/svcctl/kzsvcctl.exe"), *args)
        return result.rc, dict(line.partition(" ")[::2] for line in result.stdout.splitlines())

    def reg_values(self, key):
        result = self.run("reg", "query", key)
        if result.rc != 0:
            return None
        return reg_query_values(result.stdout)

    def event_text(self, source, text):
        result = self.run(exe("testbed/evtmsg/kzevtmsg.exe"), source, "0", text)
        return result.rc, dict(line.partition(" ")[::2] for line in result.stdout.splitlines())

    def agent_identity(self):
        """The fingerprint of the agent's key in the prefix's machine key set, or None."""
        result = self.run(exe("testbed/tlsprobe/kztlsprobe.exe"), "--show-identity", "machine",
                          "HalvexCloudAgent Identity")
        if result.rc == 3:
            return None
        assert result.rc == 0, result
        return result.stdout.split()[1]

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=wine_env(self.env), check=False)
        shutil.rmtree(self.path, ignore_errors=True)


@pytest.fixture
def prefix():
    p = Prefix()
    try:
        yield p
    finally:
        p.close()


def wine_path(path):
    return "Z:" + str(path).replace("/", "\\")


def folder_files(folder):
    return {p.name for p in folder.iterdir()} if folder.exists() else None


def assert_agent_gone(prefix):
    assert not (prefix.program_files / AGENT).exists(), folder_files(prefix.program_files / AGENT)
    assert prefix.service(AGENT) is None
    assert prefix.reg_values(EVENTLOG_KEY + AGENT) in (None, {})


# ---- signing -------------------------------------------------------------------------------

def test_every_program_library_and_package_is_signed_and_verifies(packages, tmp_path):
    out = packages["dir"]
    assert sorted(p.name for p in out.iterdir()) == ["HalvexCloudAgent.msi", "KZFileRestoreSrv.msi", "KZRegMod.zip"]
    assert "signed and verified" in packages["output"]
    with zipfile.ZipFile(out / "KZRegMod.zip") as z:
        assert z.namelist() == ["KZRegMod.exe"]
        z.extractall(tmp_path / "zip")
    signed = [out / "HalvexCloudAgent.msi", out / "KZFileRestoreSrv.msi", tmp_path / "zip" / "KZRegMod.exe"]
    for msi in ("HalvexCloudAgent.msi", "KZFileRestoreSrv.msi"):
        target = tmp_path / msi
        subprocess.run(["msiextract", "-C", str(target), str(out / msi)], check=True, capture_output=True)
        inside = [p for p in target.rglob("*") if p.suffix.lower() in (".exe", ".dll")]
        assert inside, msi
        signed += inside
    for f in signed:
        ok = subprocess.run(["osslsigncode", "verify", "-CAfile", packages["cert"], "-in", str(f)],
                            capture_output=True, text=True)
        assert ok.returncode == 0 and "Signature verification: ok" in ok.stdout, (f, ok.stdout, ok.stderr)
    # Against another root the same signature is refused: the check above is real.
    other = subprocess.run(["osslsigncode", "verify", "-CAfile", packages["certs"]["ca"], "-in",
                            str(out / "HalvexCloudAgent.msi")], capture_output=True, text=True)
    assert other.returncode != 0


def msi_table(msi, table):
    text = subprocess.run(["msiinfo", "export", str(msi), table], check=True, capture_output=True,
                          text=True).stdout
    return [line.split("\t") for line in text.replace("\r", "").splitlines()[3:] if line]


def test_package_tables(packages):
    """What Wine cannot show: the rows Windows Installer acts on."""
    agent, restore = packages["dir"] / "HalvexCloudAgent.msi", packages["dir"] / "KZFileRestoreSrv.msi"
    # Name, display name, type (own process + interactive / own process), start (auto), error
    # control (normal), no account (local system), dependencies.
    assert [r[1:6] + [r[7], r[8]] for r in msi_table(agent, "ServiceInstall")] == [
        [AGENT, "Halvex Cloud Agent", "272", "2", "1", "", ""]]
    assert [r[1:6] + [r[7], r[8], r[12]] for r in msi_table(restore, "ServiceInstall")] == [
        [RESTORE, RESTORE, "16", "2", "1", "RPCSS[~][~]", "", DESCRIPTION]]
    # Events: agent started at install (1), stopped at install and uninstall (2, 0x20), deleted at
    # uninstall (0x80); the restore service is not started by the package, like its verb.
    assert [r[1:3] for r in msi_table(agent, "ServiceControl")] == [[AGENT, "163"]]
    assert [r[1:3] for r in msi_table(restore, "ServiceControl")] == [[RESTORE, "162"]]
    types = {r[0]: int(r[1]) for r in msi_table(agent, "CustomAction")}
    assert types["WriteAgentConfigRollback"] & 0x500 == 0x500  # in-script rollback
    assert types["WriteAgentConfigCommit"] & 0x600 == 0x600  # in-script commit
    assert types["WriteAgentConfig"] & 0xC00 == 0xC00  # deferred, as local system
    assert types["CheckAgentSettings"] & 0x400 == 0  # immediate
    assert types["RemoveAgentIdentity"] & 0xC00 == 0xC00  # deferred, as local system
    for msi, exe_name in ((agent, AGENT + ".exe"), (restore, "KZFileRestoreSrv_Win8.exe")):
        values = {r[3]: r[4] for r in msi_table(msi, "Registry") if "EventLog" in r[2]}
        assert values == {"EventMessageFile": "#%[#" + exe_name + "]", "TypesSupported": "#7"}
    properties = {r[0]: r[1] for r in msi_table(agent, "Property")}
    assert {"SERVERADDRESS", "SERVERCA"} <= set(properties["SecureCustomProperties"].split(";"))
    assert properties["ALLUSERS"] == "1"  # per machine
    upgrade = msi_table(agent, "Upgrade")
    assert {r[0] for r in upgrade} == {"{34390771-DB52-4F9B-B334-A6A9445A3448}"}
    assert {r[0] for r in msi_table(restore, "Upgrade")} == {"{8C232218-4967-4C54-AD61-375131B8997A}"}
    sequence = {r[0]: int(r[2]) for r in msi_table(agent, "InstallExecuteSequence")}
    assert sequence["CheckAgentSettings"] < sequence["InstallInitialize"] < sequence["RemoveExistingProducts"]
    assert sequence["RemoveExistingProducts"] < sequence["InstallFiles"] < sequence["WriteAgentConfig"]
    assert sequence["WriteAgentConfig"] < sequence["StartServices"]
    # The identity goes after the service, at a real uninstall only (an upgrade keeps it).
    assert sequence["DeleteServices"] < sequence["RemoveAgentIdentity"] < sequence["InstallFinalize"]
    conditions = {r[0]: r[1] for r in msi_table(agent, "InstallExecuteSequence")}
    assert conditions["RemoveAgentIdentity"] == 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE'


# ---- agent -----------------------------------------------------------------------------------

def test_agent_package_installs_configures_runs_and_uninstalls(packages, prefix):
    certs = packages["certs"]
    msi = packages["dir"] / "HalvexCloudAgent.msi"
    folder = prefix.program_files / AGENT
    server = start_server(certs=[certs["good"]])
    try:
        code, log = prefix.install(msi, "SERVERADDRESS=localhost", "SERVERCA=" + wine_path(certs["ca"]))
        assert code == 0, log[-3000:]
        # Hello from the service the package started, through the configured name and CA.
        hello = server.expect(lambda p: p.type == 0 and "IpAddress" in p.fields, timeout=90)
        assert "MachineName" in hello.fields
    finally:
        server.stop()
    # The service made its key when the package started it.
    identity = prefix.agent_identity()
    assert identity is not None

    assert folder_files(folder) == AGENT_FILES | {"Network.ini", "ServerCA.pem", AGENT + ".log"}
    ini = (folder / "Network.ini").read_bytes().decode("latin-1")
    assert "ServerAddress=localhost" in ini.replace("\r", "").split("\n")
    assert "ServerAddress=mgmt.example" not in ini
    assert ini.startswith("; Network.ini")  # the commented file, with the value set in it
    assert (folder / "ServerCA.pem").read_bytes() == Path(certs["ca"]).read_bytes()
    assert not [n for n in os.listdir(folder) if "kzsetup" in n]

    config = prefix.service(AGENT)
    assert config["TYPE"] == "272"  # own process + interactive, as /install
    assert config["START"] == "2"
    assert config["ERRORCONTROL"] == "1"
    assert config["ACCOUNT"] == "LocalSystem"
    assert config["DISPLAY"] == "Halvex Cloud Agent"
    assert config["PATH"].strip('"').lower() == "c:\\program files\\kz\\halvexcloudagent\\halvexcloudagent.exe"
    assert config["STATE"] == str(RUNNING)

    rc, text = prefix.event_text(AGENT, "Service Starting")
    assert rc == 0, text
    assert text["KIND"] == "REG_EXPAND_SZ" and text["TYPES"] == "7"
    assert text["FILE"].lower().endswith("\\kz\\halvexcloudagent\\halvexcloudagent.exe")
    assert text["TEXT"] == "Service Starting"

    # The stop control is answered at once (stop pending); the service reports stopped after.
    rc, fields = prefix.svcctl("control", AGENT, "stop")
    assert rc == 0 and fields["STATE"] in (str(STOP_PENDING), str(STOPPED)), fields
    assert prefix.svcctl("wait", AGENT, str(STOPPED), "30000")[0] == 0
    rc, fields = prefix.svcctl("start", AGENT)
    assert rc == 0, fields
    assert prefix.svcctl("wait", AGENT, str(RUNNING), "30000")[0] == 0
    assert prefix.agent_identity() == identity

    # The log rotated once at its size limit: the previous file goes with the folder too.
    (folder / (AGENT + ".log.1")).write_bytes(b"2026-01-01T00:00:00Z INFO rotated\r\n")
    code, log = prefix.uninstall(msi)
    assert code == 0, log[-3000:]
    assert_agent_gone(prefix)
    assert prefix.agent_identity() is None
    assert "removed the agent's key and certificate" in log


REFUSED = [
    (["SERVERADDRESS=bad_name.example"], 'SERVERADDRESS "bad_name.example" is not a valid server address'),
    (["SERVERADDRESS=" + "a" * 64 + ".example"], "is not a valid server address"),
    (["SERVERADDRESS=localhost:8181"], "is not a valid server address"),
    (["SERVERADDRESS=localhost", "SERVERCA=C:\\missing\\ca.pem"], 'SERVERCA "C:\\missing\\ca.pem" cannot be read'),
    (["SERVERCA=C:\\windows\\win.ini"], "does not hold a certificate in PEM form"),
]


def test_agent_package_refuses_bad_values_and_leaves_nothing(packages, prefix):
    # One prefix for all cases: each must also find nothing left by the one before.
    for properties, message in REFUSED:
        code, log = prefix.install(packages["dir"] / "HalvexCloudAgent.msi", *properties)
        assert code == MSI_FAILED, (properties, log[-3000:])
        assert message in log, properties
        assert_agent_gone(prefix)
        assert not prefix.program_files.exists() or not os.listdir(prefix.program_files)


def test_agent_installation_failing_after_the_configuration_rolls_it_back(packages, prefix):
    """A service of the same name left by an earlier folder install, with another program: the
    service start fails after Network.ini and ServerCA.pem were written, and the rollback takes
    the files and the configuration away again. (Windows already refuses to register the service;
    Wine registers nothing, fails the start, and its rollback deletes the old service too.)"""
    assert prefix.run("sc", "create", AGENT, "binPath=", "C:\\old\\HalvexCloudAgent.exe").rc == 0
    code, log = prefix.install(packages["dir"] / "HalvexCloudAgent.msi", "SERVERADDRESS=localhost",
                               "SERVERCA=" + wine_path(packages["certs"]["ca"]))
    assert code in (MSI_FAILED, 1627), log[-3000:]  # Wine: 1627, the function failed
    assert "ServerAddress=localhost in" in log  # the configuration had been written
    assert not (prefix.program_files / AGENT).exists(), folder_files(prefix.program_files / AGENT)


def test_agent_upgrade_keeps_configuration_and_plain_install_has_commented_ini(packages, prefix):
    certs = packages["certs"]
    old, new = packages["old"] / "HalvexCloudAgent.msi", packages["dir"] / "HalvexCloudAgent.msi"
    folder = prefix.program_files / AGENT
    # A server name no one answers: the service runs, but nothing connects anywhere.
    code, log = prefix.install(old, "SERVERADDRESS=upgrade.invalid", "SERVERCA=" + wine_path(certs["ca"]))
    assert code == 0, log[-3000:]
    assert prefix.service(AGENT)["STATE"] == str(RUNNING)
    ini_before = (folder / "Network.ini").read_bytes()
    identity = prefix.agent_identity()
    assert identity is not None

    code, log = prefix.install(new)
    assert code == 0, log[-3000:]
    assert (folder / "Network.ini").read_bytes() == ini_before
    assert (folder / "ServerCA.pem").read_bytes() == Path(certs["ca"]).read_bytes()
    assert prefix.service(AGENT)["STATE"] == str(RUNNING)
    # One product left: the older one was removed by the upgrade.
    products = prefix.run("reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s")
    assert products.stdout.count("Halvex Cloud Agent") == 1, products.stdout
    # An upgrade keeps the key: the older product's removal runs with UPGRADINGPRODUCTCODE set,
    # and the identity's removal is conditioned on its absence (test_package_tables). Wine's msi
    # removes the older product with a plain "msiexec /i {code} REMOVE=ALL" and never sets it, so
    # there the older uninstall takes the key along, as it takes the log (which only the data-file
    # removal, under the same condition, deletes). The upgraded service has a key either way.
    after = prefix.agent_identity()
    assert after is not None
    log_lines = (folder / (AGENT + ".log")).read_text(errors="replace").splitlines()
    older_log_kept = any(identity in l for l in log_lines)
    if older_log_kept:
        assert after == identity
    else:
        assert [l.split(" ", 1)[1] for l in log_lines if "identity" in l] == [
            "INFO Agent identity created, key fingerprint " + after]

    code, log = prefix.uninstall(new)
    assert code == 0, log[-3000:]
    assert_agent_gone(prefix)
    assert prefix.agent_identity() is None

    # Without the properties: the commented Network.ini of the folder install and no CA file.
    code, log = prefix.install(new)
    assert code == 0, log[-3000:]
    assert (folder / "Network.ini").read_bytes() == SAMPLE_INI
    assert not (folder / "ServerCA.pem").exists()
    code, log = prefix.uninstall(new)
    assert code == 0, log[-3000:]
    assert_agent_gone(prefix)


# ---- restore service -------------------------------------------------------------------------

def test_restore_package_registers_like_the_service_verb_runs_and_uninstalls(packages, prefix):
    msi = packages["dir"] / "KZFileRestoreSrv.msi"
    folder = prefix.program_files / "KZFileRestoreSrv_Win8"
    code, log = prefix.install(msi)
    assert code == 0, log[-3000:]
    expected = {"KZFileRestoreSrv_Win8.exe", "KZCommon.dll"}
    if any(BUILD_DIR.rglob("KZFileRestore.exe")):  # the restore program, where the build has it
        expected.add("KZFileRestore.exe")
    assert folder_files(folder) == expected

    config = prefix.service(RESTORE)
    assert config["TYPE"] == "16"
    assert config["START"] == "2"  # automatic, as after the "Service" verb
    assert config["ERRORCONTROL"] == "1"
    assert config["ACCOUNT"] == "LocalSystem"
    assert config["DISPLAY"] == RESTORE
    # Wine's service manager does not report dependencies (not even for "sc create depend=");
    # the package's ServiceInstall row carries RPCSS (test_package_tables).
    assert config["DEPENDENCIES"] in ("RPCSS", "")
    assert config["DESCRIPTION"] == DESCRIPTION
    assert config["PATH"].strip('"').lower() == "c:\\program files\\kz\\kzfilerestoresrv_win8\\kzfilerestoresrv_win8.exe"
    assert config["STATE"] == str(STOPPED)  # like the verb, the package does not start it
    assert prefix.reg_values("HKCR\\AppID\\" + APPID) == {"(Default)": ("REG_SZ", "KZFileRestore"),
                                                         "LocalService": ("REG_SZ", RESTORE)}
    assert prefix.reg_values("HKCR\\AppID\\KZFileRestore.EXE") == {"AppID": ("REG_SZ", APPID)}
    rc, text = prefix.event_text(RESTORE, "Service stopped")
    assert rc == 0, text
    assert text["KIND"] == "REG_EXPAND_SZ"
    assert text["TEXT"] == "Service stopped"

    # Runs as the service against the driver simulator, and stops.
    drivesim.install_standin(str(prefix.path), exe("testbed/fltlib/fltlib.dll"),
                             run=lambda _p, args: prefix.run(*args).rc)
    with drivesim.DriverSimulator(str(prefix.path)) as sim:
        sim.configure_registry(lambda _p, args: prefix.run(*args).rc)
        assert prefix.run("net", "start", RESTORE).rc == 0
        conn = sim.wait_connected(timeout=60)
        assert sim.wait_for_command(drivesim.REGISTER_SERVICE).value == conn.pid
        assert prefix.svcctl("wait", RESTORE, str(RUNNING), "30000")[0] == 0
        assert prefix.run("net", "stop", RESTORE).rc == 0
        sim.wait_disconnected(timeout=60)
        assert prefix.svcctl("wait", RESTORE, str(STOPPED), "30000")[0] == 0
    assert (folder / "FileRestore.dat").exists()  # made by the service; goes with the uninstall

    code, log = prefix.uninstall(msi)
    assert code == 0, log[-3000:]
    assert not folder.exists(), folder_files(folder)
    assert prefix.service(RESTORE) is None
    assert prefix.reg_values("HKCR\\AppID\\" + APPID) is None
    assert prefix.reg_values("HKCR\\AppID\\KZFileRestore.EXE") is None
    assert prefix.reg_values("HKCR\\AppID") is not None
    assert prefix.reg_values(EVENTLOG_KEY + RESTORE) in (None, {})
