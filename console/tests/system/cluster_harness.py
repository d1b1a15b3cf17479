"""Several halvex-console servers for tests, benchmarks and the demo: PostgreSQL in a temporary folder
(initdb and pg_ctl as an unprivileged user, on a Unix socket only), servers that share its database
and the first one's certificates, HAProxy in front of them in TCP mode on loopback ports, and
simulated agents (halvex-loadgen) that log every request they receive. HAProxy cannot bind port 0 and
say which port it got, so its listening sockets are made here on port 0 and handed to it (bind fd@N);
the servers bind port 0 themselves and say their ports in their logs. Everything started here is
stopped by close(), which the callers run also when they fail."""
import collections
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from console_harness import SOURCE_DIR, Console, wait_for

PG_BIN = "/usr/lib/postgresql/15/bin"
LOADGEN = os.environ.get("KZ_LOADGEN_BIN", os.path.join(SOURCE_DIR, "build", "console", "console", "loadgen",
                                                        "halvex-loadgen"))
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
# The balancer's own address towards the servers, their one trusted proxy; tests that reach a server
# directly come from 127.0.0.1 and are not taken for it.
PROXY_SOURCE = "127.0.0.2"


def _as_owner(args):
    # initdb refuses to run as root; the cluster belongs to nobody then.
    return ["runuser", "-u", "nobody", "--"] + args if os.geteuid() == 0 else args


class Postgres:
    """A PostgreSQL cluster of its own in folder, listening only on a Unix socket there."""

    def __init__(self, folder):
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self.started = False

    def _run(self, args):
        out = subprocess.run(_as_owner(args), capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (args[0], out.stdout, out.stderr))

    def start(self):
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.folder, nobody.pw_uid, nobody.pw_gid)
        self._run([PG_BIN + "/initdb", "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C", "-D", self.data])
        options = "-k %s -c listen_addresses='' -c max_connections=100" % self.folder
        self._run([PG_BIN + "/pg_ctl", "-D", self.data, "-l", os.path.join(self.folder, "log"), "-w", "-o", options,
                   "start"])
        self.started = True
        return self

    def _options(self):
        return "-k %s -c listen_addresses='' -c max_connections=100" % self.folder

    def restart(self, mode):
        """pg_ctl restart: fast ends the sessions cleanly, immediate as a crash would."""
        self._run([PG_BIN + "/pg_ctl", "-D", self.data, "-l", os.path.join(self.folder, "log"), "-m", mode, "-w",
                   "-o", self._options(), "restart"])

    def kill_postmaster(self):
        """SIGKILL to the postmaster; its sessions end as they notice. Started again by start_again()."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            pid = int(f.readline())
        os.kill(pid, signal.SIGKILL)
        return pid

    def start_again(self, timeout=60):
        """pg_ctl start until it works (the killed postmaster's sessions may still hold its memory)."""
        deadline = time.monotonic() + timeout
        while True:
            out = subprocess.run(_as_owner([PG_BIN + "/pg_ctl", "-D", self.data, "-l", os.path.join(self.folder, "log"),
                                            "-w", "-o", self._options(), "start"]),
                                 capture_output=True, text=True, timeout=120)
            if out.returncode == 0:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("pg_ctl start failed: %s%s" % (out.stdout, out.stderr))
            time.sleep(0.5)

    def conninfo(self, database="console"):
        return "host=%s user=postgres dbname=%s" % (self.folder, database)

    def query(self, sql, database="console"):
        """The rows of a query, each a list of text fields."""
        out = subprocess.run([PG_BIN + "/psql", "-X", "-q", "-At", "-F", "\t", "-h", self.folder, "-U", "postgres",
                              "-d", database, "-c", sql], check=True, capture_output=True, text=True, timeout=60)
        return [line.split("\t") for line in out.stdout.splitlines() if line]

    def close(self):
        if self.started:
            subprocess.run(_as_owner([PG_BIN + "/pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop"]),
                           capture_output=True, timeout=120)
            self.started = False
        shutil.rmtree(self.folder, ignore_errors=True)


def haproxy_config(agent_bind, http_bind, servers, maxconn=9000, stats_socket=None):
    """HAProxy in TCP mode (TLS passes through untouched) for the agent and HTTPS ports (each bound as
    given: "127.0.0.1:PORT", or "fd@N" for a listening socket it inherits); servers maps a name to its
    (agent port, HTTPS port). It connects to the servers from PROXY_SOURCE and names each
    client in a PROXY protocol v2 header. A server that stops answering is taken out within a few
    seconds, and a connection it refuses goes to another."""
    lines = ["global", "  maxconn %d" % maxconn] + (["  stats socket %s mode 600" % stats_socket] if stats_socket else []) + [
             "",
             "defaults", "  mode tcp", "  timeout connect 5s", "  timeout client 10m", "  timeout server 10m",
             "  retries 3", "  option redispatch", ""]
    for name, bind, index in (("agents", agent_bind, 0), ("https", http_bind, 1)):
        lines += ["frontend %s" % name, "  bind %s" % bind, "  default_backend %s_servers" % name, "",
                  "backend %s_servers" % name, "  balance leastconn"]
        for server, ports in servers.items():
            lines.append("  server %s 127.0.0.1:%d source %s send-proxy-v2 check check-send-proxy inter 2s fall 2 rise 1"
                         % (server, ports[index], PROXY_SOURCE))
        lines.append("")
    return "\n".join(lines)


def listening_socket():
    """A socket listening on a port of loopback the kernel picks; it stays open while used."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4096)
    return s


class Balancer:
    def __init__(self, folder, servers):
        self.folder = folder
        # Held until close(): HAProxy accepts on them, and they are never released for another to take.
        self.sockets = [listening_socket(), listening_socket()]
        self.agent_port, self.http_port = (s.getsockname()[1] for s in self.sockets)
        self.config_path = os.path.join(folder, "haproxy.cfg")
        self.stats_path = os.path.join(folder, "haproxy.sock")
        with open(self.config_path, "w") as f:
            f.write(haproxy_config("fd@%d" % self.sockets[0].fileno(), "fd@%d" % self.sockets[1].fileno(), servers,
                                   stats_socket=self.stats_path))
        self.proc = None

    def start(self):
        self._log = open(os.path.join(self.folder, "haproxy.log"), "ab")
        self.proc = subprocess.Popen([HAPROXY, "-f", self.config_path, "-db"], stdout=self._log, stderr=self._log,
                                     stdin=subprocess.DEVNULL, pass_fds=[s.fileno() for s in self.sockets])

        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError("haproxy exited with %s" % self.proc.returncode)
            # The ports accept from the start (the sockets are ours); HAProxy is up once its
            # stats socket answers.
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.stats_path)
                return True
            except OSError:
                return False

        wait_for(listening, timeout=30, what="haproxy to listen")
        return self

    def up(self, server):
        """Whether HAProxy's health checks find the server up for both ports."""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.stats_path)
            s.sendall(b"show stat\n")
            text = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                text += chunk
        rows = [line.split(",") for line in text.decode().splitlines() if line and not line.startswith("#")]
        status = {(r[0], r[1]): r[17] for r in rows if len(r) > 17}
        return all(status.get((backend, server), "").startswith("UP") for backend in ("agents_servers", "https_servers"))

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self._log.close()
        self.proc = None
        for s in self.sockets:
            s.close()
        self.sockets = []


class Loadgen:
    """Simulated agents on a port; every request they receive is a line of log_path."""

    def __init__(self, port, ca_file, agents, prefix, log_path, ramp=1000, extra=()):
        self.log_path = log_path
        self.out_path = log_path + ".out"
        args = [LOADGEN, "--host", "127.0.0.1", "--port", str(port), "--ca", ca_file, "--server-name", "127.0.0.1",
                "--agents", str(agents), "--name-prefix", prefix, "--ramp", str(ramp), "--stats-interval", "10",
                "--received-log", log_path] + list(extra)
        self._out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self._out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def received(self):
        """(machine name, packet type, request id) of every request received so far."""
        try:
            with open(self.log_path) as f:
                return [tuple(line.rstrip("\n").split("\t")) for line in f if line.endswith("\n")]
        except OSError:
            return []

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")


class Cluster:
    """PostgreSQL, servers named a, b, ... on its database, and HAProxy in front of them."""

    def __init__(self, root, servers=2, admission="open", extra_conf=None, balancers=1):
        """balancers: HAProxy processes, each in front of every server (one process holds two
        descriptors per agent, and a process may have only so many)."""
        self.root = root
        self.closers = []
        try:
            # Its own folder under /tmp: the unprivileged owner must reach it.
            self.pg = Postgres(tempfile.mkdtemp(prefix="console-pg-"))
            self.closers.append(self.pg.close)
            self.pg.start()
            self.pg.query("CREATE DATABASE console", database="postgres")
            self.servers = {}
            first = None
            for i in range(servers):
                name = chr(ord("a") + i)
                # The simulated agents all come from 127.0.0.1 (the address the PROXY header names).
                conf = dict({"max_agent_connections_per_address": 0}, **(extra_conf or {}), server_id=name,
                            trusted_proxies=PROXY_SOURCE)
                server = Console(os.path.join(root, name), admission=admission, extra_conf=conf,
                                 database="postgres:" + self.pg.conninfo(), copy_of=first)
                first = first or server
                self.servers[name] = server
            for server in self.servers.values():
                self.closers.append(server.stop)
                server.start()
            self.balancers = []
            for i in range(balancers):
                folder = os.path.join(root, "haproxy%d" % i)
                os.makedirs(folder, exist_ok=True)
                balancer = Balancer(folder, {n: (s.agent_port, s.http_port) for n, s in self.servers.items()})
                self.balancers.append(balancer)
                self.closers.append(balancer.close)
                balancer.start()
            self.balancer = self.balancers[0]
        except BaseException:
            self.close()
            raise
        self.ca_file = first.ca_file
        self.base = "https://127.0.0.1:%d" % self.balancer.http_port

    def loadgen(self, agents, prefix, log_name, balancer=0, **kwargs):
        lg = Loadgen(self.balancers[balancer].agent_port, self.ca_file, agents, prefix,
                     os.path.join(self.root, log_name), **kwargs)
        self.closers.append(lg.close)
        return lg

    def holders(self):
        """Online devices per server, from the database."""
        return {row[0]: int(row[1]) for row in
                self.pg.query("SELECT holder, COUNT(*) FROM devices WHERE online = 1 GROUP BY holder")}

    def close(self):
        # Last started, first stopped; every step runs even when one fails.
        errors = []
        while self.closers:
            try:
                self.closers.pop()()
            except Exception as e:  # noqa: BLE001 - reported after everything is stopped
                errors.append(e)
        if errors:
            raise errors[0]



REMOTE_DESKTOP_START = "11"  # the request's packet type, as the load tool logs it


def online(c):
    """Devices the cluster's database has online."""
    return int(c.pg.query("SELECT COUNT(*) FROM devices WHERE online = 1")[0][0])


def held(c):
    """The online devices' ids by the server holding each."""
    out = collections.defaultdict(list)
    for device_id, holder in c.pg.query("SELECT id, holder FROM devices WHERE online = 1 ORDER BY id"):
        out[holder].append(int(device_id))
    return out


def deliveries(lg):
    """How often each remote-desktop connection id reached the load tool's agents."""
    return collections.Counter(tie for _, kind, tie in lg.received() if kind == REMOTE_DESKTOP_START)
