"""Runs a real halvex-console for tests and the demo: a fresh data folder, the server on ports it
picks itself (port 0, read back from its log), an HTTPS API client logged in as the first administrator, and plain TLS agents that speak
the agent's wire format (for the cases a real agent cannot play)."""
import functools
import hashlib
import http.client
import http.cookiejar
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
CONSOLE = os.environ.get("KZ_CONSOLE_BIN", os.path.join(SOURCE_DIR, "build", "console", "console", "app",
                                                        "halvex-console"))
ADMIN_PASSWORD = "correct horse battery"


# The line each listener logs once it is bound: "agents: listening on 0.0.0.0:41234".
LISTENING = re.compile(r" (agents|api): listening on (\S+):(\d+)$", re.M)


def listening_ports(text):
    """{"agents": port, "api": port} from the lines of one server's log (the last of each)."""
    return {m.group(1): int(m.group(3)) for m in LISTENING.finditer(text)}


def wait_for_ports(log_path, offset, proc, timeout=30.0):
    """The ports a server started as proc logs after offset bytes of log_path, once both are there."""
    def read():
        if proc.poll() is not None:
            with open(log_path, "rb") as f:
                raise RuntimeError("the console exited with %s:\n%s" % (proc.returncode,
                                                                        f.read().decode(errors="replace")))
        with open(log_path, "rb") as f:
            f.seek(offset)
            ports = listening_ports(f.read().decode(errors="replace"))
        return ports if len(ports) == 2 else None
    return wait_for(read, timeout=timeout, interval=0.05, what="the console to say its ports")


def log_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def wait_for(predicate, timeout=30.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(interval)


class ApiError(Exception):
    def __init__(self, status, body):
        super().__init__("HTTP %d: %s" % (status, body))
        self.status = status
        self.body = body


class _HttpsFrom(urllib.request.HTTPSHandler):
    """HTTPS connections from a given local address (loopback has all of 127/8)."""

    def __init__(self, context, source):
        super().__init__(context=context)
        self.source = source

    def https_open(self, req):
        connection = functools.partial(http.client.HTTPSConnection, source_address=(self.source, 0))
        return self.do_open(connection, req, context=self._context)


class Api:
    """An HTTPS client of /api/v1 with a cookie session (and its CSRF token) or an API key; source:
    the local address it connects from."""

    def __init__(self, base, ca_file, key=None, source=None):
        self.base = base
        self.context = ssl.create_default_context(cafile=ca_file)
        self.jar = http.cookiejar.CookieJar()
        https = _HttpsFrom(self.context, source) if source else urllib.request.HTTPSHandler(context=self.context)
        self.opener = urllib.request.build_opener(https, urllib.request.HTTPCookieProcessor(self.jar))
        self.csrf = None
        self.key = key

    def login(self, name, password, code=None):
        body = {"name": name, "password": password}
        if code:
            body["code"] = code
        answer = self.call("POST", "/session", body)
        self.csrf = answer["csrf"]
        return answer

    def call(self, method, path, body=None, csrf=True):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + "/api/v1" + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if self.csrf and csrf:
            request.add_header("X-CSRF-Token", self.csrf)
        if self.key:
            request.add_header("Authorization", "Bearer " + self.key)
        try:
            with self.opener.open(request, timeout=30) as response:
                text = response.read().decode()
        except urllib.error.HTTPError as e:
            raise ApiError(e.code, e.read().decode(errors="replace")) from None
        return json.loads(text) if text else None

    def get(self, path):
        return self.call("GET", path)

    def post(self, path, body=None):
        return self.call("POST", path, body if body is not None else {})


class Console:
    """One data folder and, while started, one server process."""

    def __init__(self, folder, admission="approve", names=("127.0.0.1", "localhost"), extra_conf=None,
                 agent_port=None, database=None, copy_of=None):
        """A new data folder made by init, or (copy_of) another server's folder with its own ports:
        a second server of the same database, with the same certificates. The server binds port 0
        for each port (agent_port: that agent port instead) and the ports it got are read from its
        log at the first start; later starts ask for the same ports again, as a restarted server does."""
        self.folder = folder
        # Servers of one database see the same machines: the same keys.
        self._keys = copy_of._keys if copy_of is not None else {}
        self.agent_port = agent_port or 0
        self.http_port = 0
        self.proc = None
        self.log_path = os.path.join(folder + ".log")
        if copy_of is not None:
            shutil.copytree(copy_of.folder, folder)
            extra_conf = dict(extra_conf or {}, agent_port=self.agent_port, http_port=0)
            self.init_output = ""
        else:
            args = [CONSOLE, "init", folder, "--admission", admission, "--agent-port", str(self.agent_port),
                    "--http-port", "0"]
            for name in names:
                args += ["--name", name]
            if database:
                args += ["--database", database]
            out = subprocess.run(args, input=ADMIN_PASSWORD + "\n", capture_output=True, text=True, timeout=60)
            if out.returncode != 0:
                raise RuntimeError("init failed: " + out.stderr)
            self.init_output = out.stdout
        if extra_conf:
            with open(os.path.join(folder, "console.conf"), "a") as f:
                for key, value in extra_conf.items():
                    f.write("%s = %s\n" % (key, value))
        self.ca_file = os.path.join(folder, "ca.crt")
        self.base = None

    def set_ports(self, agent_port, http_port):
        """Pins the ports the next start asks for (0: any free port)."""
        path = os.path.join(self.folder, "console.conf")
        with open(path) as f:
            lines = [line for line in f if not re.match(r"\s*(agent_port|http_port)\s*=", line)]
        lines.append("agent_port = %d\nhttp_port = %d\n" % (agent_port, http_port))
        with open(path, "w") as f:
            f.writelines(lines)

    def start(self, args=(), preexec_fn=None):
        self._log = open(self.log_path, "ab")
        offset = log_size(self.log_path)
        self.proc = subprocess.Popen([CONSOLE, "serve", self.folder] + list(args), stdout=self._log,
                                     stderr=self._log, stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
        ports = wait_for_ports(self.log_path, offset, self.proc)
        if (self.agent_port, self.http_port) != (ports["agents"], ports["api"]):
            self.agent_port, self.http_port = ports["agents"], ports["api"]
            self.set_ports(self.agent_port, self.http_port)
        self.base = "https://127.0.0.1:%d" % self.http_port
        wait_for(self._answers, timeout=30, what="the console to listen")
        return self

    def _answers(self):
        if self.proc.poll() is not None:
            raise RuntimeError("the console exited with %s:\n%s" % (self.proc.returncode, self.log()))
        try:
            Api(self.base, self.ca_file).get("/health")
            return True
        except (OSError, ApiError):
            return False

    def stop(self, kill=False):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self._log.close()
        code = self.proc.returncode if self.proc else None
        self.proc = None
        return code

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def admin(self, source=None):
        api = Api(self.base, self.ca_file, source=source)
        api.login("admin", ADMIN_PASSWORD)
        return api

    def device(self, api, name):
        page = api.get("/devices?q=" + urllib.request.quote(name) + "&limit=1000")
        for d in page["devices"]:
            if d["name"] == name:
                return d
        return None

    def key_of(self, name):
        """The key the machine of this name holds (made at first use)."""
        keys = self._keys
        label = name.strip().lower()
        if label not in keys:
            keys[label] = AgentKey(self.folder + ".keys", label)
        return keys[label]

    def cli(self, *args, input_text=None):
        return subprocess.run([CONSOLE] + list(args), input=input_text, capture_output=True, text=True, timeout=60)


def packet_text(fields):
    """A packet as the agent writes it: "key": "value" pairs, quotes in values escaped, "}\\n"."""
    parts = []
    for key, value in fields.items():
        value = str(value)
        if value.startswith("["):
            parts.append('"%s": %s' % (key, value))
        else:
            parts.append('"%s": "%s"' % (key, value.replace('"', '\\"')))
    return ("{" + ", ".join(parts) + "}\n").encode("cp1252")


class AgentKey:
    """An agent's own key and self-signed certificate (made with openssl, as small as will do), and
    the fingerprint the console pins: the SHA-256 of the public key (SubjectPublicKeyInfo, DER)."""

    def __init__(self, folder, label, kind="ec", extensions=()):
        os.makedirs(folder, exist_ok=True)
        base = os.path.join(folder, "%s-%d" % (re.sub(r"[^A-Za-z0-9_-]", "_", label), time.monotonic_ns()))
        self.cert, self.key = base + ".crt", base + ".key"
        algorithm = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"] if kind == "ec" else \
            ["-newkey", "rsa:2048"]
        added = [a for e in extensions for a in ("-addext", e)]
        subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "3650", "-subj", "/CN=agent"] + algorithm +
                       added + ["-keyout", self.key, "-out", self.cert], check=True, capture_output=True, timeout=60)
        public = subprocess.run(["openssl", "x509", "-in", self.cert, "-pubkey", "-noout"], check=True,
                                capture_output=True, timeout=60).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=public, check=True,
                             capture_output=True, timeout=60).stdout
        self.fingerprint = hashlib.sha256(der).hexdigest()


# RawAgent's key when none is given: the one of its name (as compared by the console, roughly),
# made once per console, so that a name reconnecting is the same machine.
OWN_KEY = object()


class RawAgent:
    """A TLS connection that speaks the agent's framing, driven by the test. key: an AgentKey to
    present as the client certificate, None for none (an older agent), or by default a key of
    the name's own for this console."""

    def __init__(self, console, name=None, connect=True, source=None, key=OWN_KEY):
        self.console = console
        self.name = name
        self.source = source
        if key is OWN_KEY:
            key = console.key_of(name) if name else None
        self.key = key
        self.buffer = b""
        self.sock = None
        if connect:
            self.connect()

    def connect(self):
        context = ssl.create_default_context(cafile=self.console.ca_file)
        if self.key is not None:
            context.load_cert_chain(self.key.cert, self.key.key)
        raw = socket.create_connection(("127.0.0.1", self.console.agent_port), timeout=10,
                                       source_address=(self.source, 0) if self.source else None)
        self.sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
        if self.name:
            self.send({"PacketType": 0, "MachineName": self.name, "IpAddress": "10.0.0.9"})
        return self

    def send(self, fields):
        self.sock.sendall(packet_text(fields) if isinstance(fields, dict) else fields)

    def receive(self, timeout=10.0):
        """The next packet from the server (escaped closing braces unescaped), or None on close."""
        deadline = time.monotonic() + timeout
        while True:
            end = self._packet_end()
            if end >= 0:
                text, self.buffer = self.buffer[:end + 1], self.buffer[end + 1:]
                return text.replace(b"\\}", b"}").decode("cp1252").strip()
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no packet from the server")
            self.sock.settimeout(remaining)
            try:
                data = self.sock.recv(65536)
            except ssl.SSLError:
                return None
            if not data:
                return None
            self.buffer += data

    def _packet_end(self):
        for i in range(1, len(self.buffer)):
            if self.buffer[i:i + 1] == b"}" and self.buffer[i - 1:i] != b"\\":
                return i
        return -1

    def closed_by_server(self, timeout=10.0):
        """Whether the server closes the connection within the timeout (packets are skipped)."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if self.receive(timeout=max(0.05, deadline - time.monotonic())) is None:
                    return True
        except TimeoutError:
            return False
        except OSError:
            return True
        return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
