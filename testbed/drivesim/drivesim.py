"""Simulator of the "KZFileRestore" minifilter driver, for tests and the demo.

The file-restore service talks to its driver through the Filter Manager library. In the test
prefix that library is our stand-in (testbed/fltlib, installed with ``install_standin``), which
carries the communication port over loopback TCP to this simulator. The simulator plays the
driver: it accepts the service's connection, records the commands the service sends, sends
notifications laid out byte for byte as the driver does, collects the replies, and does to real
files in the Wine prefix what the driver would do with a verdict.

Typical use from pytest::

    from drivesim import DriverSimulator, install_standin, DELETE_REQUEST

    install_standin(prefix, build_dir + "/testbed/fltlib/fltlib.dll")
    with DriverSimulator(prefix) as sim:
        env = dict(os.environ, **sim.env)          # or sim.configure_registry(run_wine)
        ... start KZFileRestoreSrv_Win8.exe with env ...
        conn = sim.wait_connected()                 # the service's HELLO; conn.pid
        sim.wait_for_command(REGISTER_SERVICE)      # Command(code=0, value=<service pid>)
        result = sim.delete("\\\\users\\\\me\\\\a.txt", pid=cmd_pid)  # candidate + delete request
        result.reply.verdict, result.hold_name, result.outcome  # "held", "deleted", ...
        sim.wait_disconnected()                     # the service closed the port

API summary (all waits take ``timeout`` seconds and raise ``TimeoutError``):

* ``DriverSimulator(prefix, volumes=None, port=0, status=0)``: ``volumes`` maps NT volume names
  to drive letters (default ``{"\\\\Device\\\\HarddiskVolume1": "C:"}``); ``status`` is the HRESULT
  the port answers a connection with (non-zero makes the service's connect fail).
* ``start()``/``stop()`` or ``with``; ``port``; ``env`` (the environment variable for the
  stand-in); ``configure_registry(run)``/``clear_registry(run)`` write/remove the same setting in
  the prefix registry, for services started by the service controller.
* ``wait_connected()``, ``connections`` (list of ``Connection``: pid, port_name, closed event),
  ``wait_disconnected()``.
* ``commands`` (list of ``Command(code, value, raw, pid)``, pid being the sending connection's),
  ``wait_for_command(code, value=None)``.
* ``send(type, path, ...)`` -> message id; ``send_raw(bytes)``; ``wait_reply(message_id)`` ->
  ``Reply(message_id, verdict, hold_name, length, raw)``; ``reply_for(message_id)`` (or None).
* Driver behaviour: ``announce(path)`` (CandidateNotice), ``not_holdable(path)``,
  ``delete(path, pid, directory=False, announce=True)`` applies the verdict on the real object
  (verdict 0: renamed in its own directory to the hold name; verdict 1: deleted),
  ``held_query(path, reply_length=104)``, ``rename(old, new, directory=False)`` renames the real
  object and sends the RenameNotice.
* ``host_path(path_on_volume, volume=None)``: the Linux path of a volume path in the prefix.
* ``build_notification(...)``: the notification bytes, per the documented layout.
"""

import os
import shutil
import socket
import struct
import subprocess
import threading
import time
from dataclasses import dataclass, field

PORT_NAME = "\\KZFltFileRestore"

# Notification types.
DELETE_REQUEST = 0
HELD_QUERY = 1
RENAME_NOTICE = 2
CANDIDATE_NOTICE = 3
NOT_HOLDABLE_NOTICE = 4

# Command codes.
REGISTER_SERVICE = 0
CAPTURE_SWITCH = 1
ANTI_MALWARE_PROCESS = 2

# Stand-in frame kinds.
_HELLO, _WELCOME, _COMMAND, _NOTIFY, _REPLY = 1, 2, 3, 4, 5

NOTIFICATION_BUFFER = 4096
PATH_OFFSET = 196
REPLY_SIZE = 104
DEFAULT_VOLUME = "\\Device\\HarddiskVolume1"
ERROR_FILE_NOT_FOUND_HR = 0x80070002


@dataclass
class Command:
    code: int
    value: int
    raw: bytes = b""
    pid: int = 0  # process id the sending connection said hello with


@dataclass
class Reply:
    message_id: int
    verdict: int
    hold_name: str
    length: int
    raw: bytes


@dataclass
class Connection:
    pid: int
    port_name: str
    closed: threading.Event = field(default_factory=threading.Event)


@dataclass
class DeleteResult:
    reply: Reply
    hold_name: str
    outcome: str  # "held" (renamed to hold_name), "deleted", or "missing" (nothing to act on)
    held_host_path: str = ""


def _wide(text):
    return text.encode("utf-16-le") + b"\0\0"


def build_notification(ntype, path, message_id=1, volume=DEFAULT_VOLUME, pid=0, size=0,
                       info=(0, 0, 0, 0), is_directory=False, second_path=None,
                       reply_length=REPLY_SIZE):
    """Bytes of one notification: header (reply length, padding, message id), then the body:
    type, process id, size, Info1..Info4, directory flag, the volume name in 64 characters at
    offset 68, the path at 196 and, for a RenameNotice, the second path after it."""
    volume_bytes = _wide(volume)
    if len(volume_bytes) > 128:
        raise ValueError("volume name longer than 63 characters")
    data = struct.pack("<IIQIIqQQQQI", reply_length, 0, message_id, ntype, pid, size, *info,
                       1 if is_directory else 0)
    data += volume_bytes.ljust(128, b"\0")
    assert len(data) == PATH_OFFSET
    data += _wide(path)
    if second_path is not None:
        data += _wide(second_path)
    if len(data) > NOTIFICATION_BUFFER:
        raise ValueError("notification larger than the service's buffer")
    return data


def parse_reply(raw):
    status, _pad, message_id, verdict = struct.unpack_from("<iIQI", raw.ljust(20, b"\0"))
    name_bytes = raw[20:20 + 84]
    name = name_bytes.decode("utf-16-le", errors="replace").split("\0", 1)[0]
    return Reply(message_id=message_id, verdict=verdict, hold_name=name, length=len(raw), raw=raw)


def install_standin(prefix, dll_path, run=None):
    """Puts the stand-in fltlib.dll into the prefix's system folder and makes Wine prefer it to
    its built-in stub (per-user DllOverrides, so services see it too)."""
    system32 = os.path.join(prefix, "drive_c", "windows", "system32")
    shutil.copyfile(dll_path, os.path.join(system32, "fltlib.dll"))
    (run or _run_wine)(prefix, ["reg", "add", "HKCU\\Software\\Wine\\DllOverrides", "/v", "fltlib",
                                "/t", "REG_SZ", "/d", "native", "/f"])


def _wine_setting(variable, key):
    """A setting of the Wine that runs the build: the environment variable as the test rig and
    the scripts set it, otherwise `key` in cmake/wine.conf, the file it comes from (for a loader,
    the 32-bit one's)."""
    if os.environ.get(variable):
        return os.environ[variable]
    conf = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "wine.conf")
    with open(conf) as f:
        for line in f:
            name, sep, value = line.strip().partition("=")
            if sep and name == key:
                return value
    raise RuntimeError(conf + " names no " + key)


def _run_wine(prefix, args):
    # The loader of the build's architecture (KZ_WINE, set by the test rig), never Debian's
    # "wine" script, which picks the 32-bit loader whenever its file exists.
    loader = _wine_setting("KZ_WINE", "i686.KZ_WINE")
    env = dict(os.environ, WINEPREFIX=prefix, WINELOADER=loader, WINEDEBUG="-all",
               WINEDLLOVERRIDES=_wine_setting("KZ_WINEDLLOVERRIDES", "WINEDLLOVERRIDES"))
    env.pop("DISPLAY", None)
    with open(os.devnull, "wb") as null:
        return subprocess.run([loader] + args, stdin=subprocess.DEVNULL, stdout=null, stderr=null,
                              env=env, timeout=120).returncode


class DriverSimulator:
    def __init__(self, prefix, volumes=None, port=0, status=0):
        self.prefix = prefix
        self.volumes = dict(volumes or {DEFAULT_VOLUME: "C:"})
        self.status = status
        self._requested_port = port
        self._listener = None
        self._conn_sock = None
        self._lock = threading.Condition()
        self._commands = []
        self._replies = {}
        self._connections = []
        self._next_id = 1
        self._threads = []
        self._stopping = False
        self.port = 0

    # ---- lifecycle -----------------------------------------------------------------------
    def start(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", self._requested_port))
        self._listener.listen(4)
        self.port = self._listener.getsockname()[1]
        t = threading.Thread(target=self._accept_loop, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self):
        self._stopping = True
        if self._listener is not None:
            try:
                self._listener.close()
            except OSError:
                pass
        with self._lock:
            sock = self._conn_sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def env(self):
        return {"KZ_DRIVESIM_PORT": str(self.port)}

    def configure_registry(self, run=None):
        (run or _run_wine)(self.prefix, ["reg", "add", "HKLM\\Software\\KZTestbed\\DriveSim", "/v", "Port",
                                         "/t", "REG_DWORD", "/d", str(self.port), "/f"])

    def clear_registry(self, run=None):
        (run or _run_wine)(self.prefix, ["reg", "delete", "HKLM\\Software\\KZTestbed\\DriveSim", "/f"])

    # ---- connection ----------------------------------------------------------------------
    def _accept_loop(self):
        while not self._stopping:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            t.start()
            self._threads.append(t)

    @staticmethod
    def _recv_exact(sock, n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def _serve(self, sock):
        conn = None
        try:
            kind, payload = self._read_frame(sock)
            if kind != _HELLO or len(payload) < 4:
                return
            pid = struct.unpack_from("<I", payload)[0]
            name = payload[4:].decode("utf-16-le", errors="replace")
            status = self.status if name == PORT_NAME else ERROR_FILE_NOT_FOUND_HR
            vmap = "".join("%s=%s\n" % (k, v) for k, v in self.volumes.items())
            sock.sendall(self._frame(_WELCOME, struct.pack("<I", status) + vmap.encode("utf-16-le")))
            if status != 0:
                return
            conn = Connection(pid=pid, port_name=name)
            with self._lock:
                self._conn_sock = sock
                self._connections.append(conn)
                self._lock.notify_all()
            while True:
                kind, payload = self._read_frame(sock)
                with self._lock:
                    if kind == _COMMAND:
                        code, value = struct.unpack_from("<II", payload.ljust(8, b"\0"))
                        self._commands.append(Command(code, value, payload, pid))
                    elif kind == _REPLY:
                        reply = parse_reply(payload)
                        self._replies.setdefault(reply.message_id, []).append(reply)
                    self._lock.notify_all()
        except (ConnectionError, OSError):
            pass
        finally:
            with self._lock:
                if conn is not None:
                    conn.closed.set()
                if self._conn_sock is sock:
                    self._conn_sock = None
                self._lock.notify_all()
            try:
                sock.close()
            except OSError:
                pass

    def _read_frame(self, sock):
        kind, length = struct.unpack("<II", self._recv_exact(sock, 8))
        return kind, self._recv_exact(sock, length) if length else b""

    @staticmethod
    def _frame(kind, payload):
        return struct.pack("<II", kind, len(payload)) + payload

    def _wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("drivesim: timed out waiting for " + what)
                self._lock.wait(left)

    @property
    def connections(self):
        with self._lock:
            return list(self._connections)

    @property
    def connected(self):
        with self._lock:
            return self._conn_sock is not None

    def wait_connected(self, timeout=20):
        return self._wait(lambda: self._connections[-1] if self._connections and self._conn_sock else None,
                          timeout, "the service to connect")

    def wait_disconnected(self, timeout=20):
        self._wait(lambda: self._connections and self._conn_sock is None, timeout,
                   "the service to close the port")

    # ---- commands ------------------------------------------------------------------------
    @property
    def commands(self):
        with self._lock:
            return list(self._commands)

    def wait_for_command(self, code, value=None, timeout=20):
        def find():
            for c in self._commands:
                if c.code == code and (value is None or c.value == value):
                    return c
            return None
        return self._wait(find, timeout, "command %d/%s" % (code, value))

    # ---- notifications -------------------------------------------------------------------
    def send_raw(self, data):
        with self._lock:
            sock = self._conn_sock
        if sock is None:
            raise ConnectionError("drivesim: the service is not connected")
        sock.sendall(self._frame(_NOTIFY, data))

    def send(self, ntype, path, **fields):
        with self._lock:
            message_id = self._next_id
            self._next_id += 1
        self.send_raw(build_notification(ntype, path, message_id=message_id, **fields))
        return message_id

    def wait_reply(self, message_id, timeout=20):
        return self._wait(lambda: (self._replies.get(message_id) or [None])[0], timeout,
                          "the reply to message %d" % message_id)

    def reply_for(self, message_id):
        with self._lock:
            return (self._replies.get(message_id) or [None])[0]

    def announce(self, path, pid=0, directory=False, volume=DEFAULT_VOLUME, timeout=20):
        return self.wait_reply(self.send(CANDIDATE_NOTICE, path, pid=pid, is_directory=directory,
                                         volume=volume), timeout)

    def not_holdable(self, path, pid=0, directory=False, volume=DEFAULT_VOLUME, timeout=20):
        return self.wait_reply(self.send(NOT_HOLDABLE_NOTICE, path, pid=pid, is_directory=directory,
                                         volume=volume), timeout)

    def held_query(self, path, reply_length=REPLY_SIZE, volume=DEFAULT_VOLUME, timeout=20):
        return self.wait_reply(self.send(HELD_QUERY, path, reply_length=reply_length, volume=volume), timeout)

    def delete(self, path, pid, directory=False, announce=True, volume=DEFAULT_VOLUME, size=None,
               info=(0, 0, 0, 0), timeout=20):
        """What the driver does for a permanent deletion: announce, ask, then act on the verdict."""
        host = self.host_path(path, volume)
        if size is None:
            size = -1 if directory else (os.path.getsize(host) if os.path.isfile(host) else 0)
        if announce:
            self.announce(path, pid=pid, directory=directory, volume=volume, timeout=timeout)
        reply = self.wait_reply(self.send(DELETE_REQUEST, path, pid=pid, is_directory=directory,
                                          volume=volume, size=size, info=info), timeout)
        if not os.path.lexists(host):
            return DeleteResult(reply, reply.hold_name, "missing")
        if reply.verdict == 0:
            target = os.path.join(os.path.dirname(host), reply.hold_name)
            os.rename(host, target)
            return DeleteResult(reply, reply.hold_name, "held", target)
        if os.path.isdir(host) and not os.path.islink(host):
            shutil.rmtree(host)
        else:
            os.remove(host)
        return DeleteResult(reply, reply.hold_name, "deleted")

    def rename(self, old_path, new_path, directory=False, volume=DEFAULT_VOLUME, pid=0, timeout=20):
        """Renames the real object, then reports it: first path "\\??\\" + drive-letter new path,
        second path the old path on the volume."""
        drive = self.volumes[volume]
        os.rename(self.host_path(old_path, volume), self._host_path_for_new(new_path, volume))
        first = "\\??\\" + drive + (new_path if new_path.startswith("\\") else "\\" + new_path)
        return self.wait_reply(self.send(RENAME_NOTICE, first, second_path=old_path, is_directory=directory,
                                         volume=volume, pid=pid), timeout)

    # ---- paths ---------------------------------------------------------------------------
    def _drive_root(self, volume):
        letter = self.volumes[volume][0].lower()
        if letter == "c":
            return os.path.join(self.prefix, "drive_c")
        return os.path.realpath(os.path.join(self.prefix, "dosdevices", letter + ":"))

    def host_path(self, path_on_volume, volume=DEFAULT_VOLUME):
        """Linux path of a path on a volume, matching existing components without regard to
        case as Windows does; missing components are kept as written."""
        current = self._drive_root(volume)
        for part in [p for p in path_on_volume.split("\\") if p]:
            candidate = os.path.join(current, part)
            if not os.path.lexists(candidate) and os.path.isdir(current):
                for entry in os.listdir(current):
                    if entry.lower() == part.lower():
                        candidate = os.path.join(current, entry)
                        break
            current = candidate
        return current

    def _host_path_for_new(self, new_path, volume):
        parent, _, name = new_path.rstrip("\\").rpartition("\\")
        return os.path.join(self.host_path(parent, volume), name)
