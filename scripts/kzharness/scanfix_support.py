"""Reading scan-and-fix packets from the management server's stream.

The agent never escapes closing braces in what it sends, so a packet carrying a list of
objects is cut into pieces by the test server's framing. Every packet the agent writes ends
with a closing brace and a line feed, so the whole stream is split there instead."""
import os
import re
import time

from mgmtserver import ManagementServer

from . import winerun
from .agent_host_support import SERVER_PORT

_ENTRY = re.compile(r'"([^"]*)": (?:"((?:[^"\\]|\\.)*)"|(\[[^\]]*\]))')
_OBJECT = re.compile(r"\{([^{}]*)\}")


def stream_packets(server):
    """Every complete packet text the agent sent so far, in order."""
    with server._cond:
        data = b"".join(p.raw for p in server.packets)
    texts = data.decode("latin-1").split("}\n")
    complete = [t.strip() + "}" for t in texts[:-1] if t.strip()]
    # The line feed after the newest packet stays in the server's buffer until more data comes;
    # that packet is complete when it ends in a brace outside any list.
    tail = texts[-1].strip()
    if tail.endswith("}") and tail.count("[") == tail.count("]"):
        complete.append(tail)
    return complete


def fields(text):
    """Entries of one packet text; list values stay text."""
    out = {}
    for m in _ENTRY.finditer(text):
        out[m.group(1)] = m.group(3) if m.group(3) is not None else m.group(2)
    return out


def top_fields(text):
    """Entries of a packet, leaving the objects of its list values out."""
    without_lists = re.sub(r"\[[^\]]*\]", '"[]"', text)
    return fields(without_lists)


def objects(list_text):
    """The objects of a list value, each as a dict."""
    return [fields("{" + body + "}") for body in _OBJECT.findall(list_text)]


def packet_type(text):
    try:
        return int(top_fields(text).get("PacketType", ""))
    except ValueError:
        return None


def problems_text(problem):
    """The START_FIX list value for one problem, closing braces escaped for the agent's framing."""
    body = ", ".join('"%s": "%s"' % (k, v) for k, v in problem.items())
    return "[{" + body + "\\}]"


class PinnedServer(ManagementServer):
    """A management server that turns away further clients while one is connected, so an agent
    of another test run on this machine cannot take over the connection the test drives."""

    async def _serve(self, reader, writer):
        with self._cond:
            busy = any(c["handshake"] and c["closed"] is None for c in self.connections)
        if busy:
            writer.close()
            return
        await super()._serve(reader, writer)


def start_pinned_server(timeout=120, **kwargs):
    """Starts a PinnedServer on 8181, waiting while another test run holds the port."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return PinnedServer(port=SERVER_PORT, **kwargs).start()
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(1)


def plant_leftover(name, env=None):
    """A harmless problem for the Junk Sweep engine: a file in the prefix's temp folder, untouched
    for three days. Returns its Windows path and its path on this host."""
    prefix = (env or os.environ)["WINEPREFIX"]
    temp = winerun.run("cmd.exe", "/c", "echo %TEMP%", env={"WINEPREFIX": prefix}).stdout.strip().splitlines()[-1]
    windows_path = temp.strip() + "\\" + name
    drive, rest = windows_path.split(":", 1)
    assert drive.upper() == "C", windows_path
    host_path = os.path.join(prefix, "drive_c", rest.strip("\\/").replace("\\", "/"))
    os.makedirs(os.path.dirname(host_path), exist_ok=True)
    with open(host_path, "wb") as f:
        f.write(b"leftover from an old install\n")
    old = time.time() - 3 * 24 * 3600
    os.utime(host_path, (old, old))
    return windows_path, host_path
