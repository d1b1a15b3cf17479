#!/usr/bin/env python3
"""TLS management server for the agent's tests and demo (stdlib ssl + asyncio).

Framing: the agent's packets end at a closing brace followed by a line feed (the agent never
escapes braces, and its lists carry bare ones). Packets sent to the agent are written as {"Key": "Value", ...} with double quotes and
closing braces inside values escaped by a backslash.

Scripted use (pytest):

    server = ManagementServer(cert, key)            # or certs=[(cert, key), ...] per connection
    server.start()
    hello = server.expect(lambda p: p.type == 0)    # waits with a deadline
    server.send({"PacketType": 1})
    server.stop()

Interactive/demo use:

    mgmtserver.py --certs DIR            make test certificates in DIR and serve with the good one
    mgmtserver.py --cert C --key K       serve with a given certificate
    --address A   the server address the agent is given (a host name, or an IPv4 or IPv6
                  literal, which the server also listens on); --certs then makes the good
                  certificate for it
    --tls V       protocol versions accepted: 1.2, 1.3, any (1.2 and 1.3; the default), or 1.1
                  (an outdated server, which the agent refuses)
    --client-certs  ask the agent for a client certificate and show its key's fingerprint
  then type a packet type number (or name) to send it, a line starting with "{" to send it as
  it is, "close" to drop the agent, "quit" to end.
"""
import argparse
import asyncio
import ssl
import sys
import threading
import time
import warnings

PACKET_TYPES = [
    "ACK", "START_COLLECTION", "STOP_COLLECTION", "UTILIZATION", "SYSTEM_INFO", "PROCESS_LIST",
    "DRIVE_LIST", "DEFRAG_ANALYSIS", "STARTUP_APPLICATIONS", "DEFRAG_REQUEST", "DEFRAG_COMPLETED",
    "START_REMOTE_DESKTOP_SERVER", "STOP_REMOTE_DESKTOP_SERVER", "START_SCAN", "CHECK_SCAN",
    "STOP_SCAN", "START_FIX", "CHECK_FIX", "STOP_FIX", "SCAN_REPONSE", "FIX_RESPONSE", "END_SCAN",
    "DEFRAG_CHECK",
]

# Accepted protocol versions: (minimum, maximum). "1.1" plays an outdated server that a client
# must refuse.
TLS_VERSIONS = {
    "1.1": ("TLSv1_1", "TLSv1_1"),
    "1.2": ("TLSv1_2", "TLSv1_2"),
    "1.3": ("TLSv1_3", "TLSv1_3"),
    "any": ("TLSv1_2", "TLSv1_3"),
}

# The packet reader's character classes: white space (trimmed from keys and values) and the
# separators skipped after a quoted value.
_WHITE = set(" \t\n\x0b\x0c\r\x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200b)}
_SEPARATORS = set(", \t\n\x0b\x0c\r")
_KEY_NOISE = set('{}",')


def _trim(text):
    begin, end = 0, len(text)
    while begin < end and text[begin] in _WHITE:
        begin += 1
    while end > begin and text[end - 1] in _WHITE:
        end -= 1
    return text[begin:end]


def _find_unquoted(text, start, closer):
    """Index of the first closer at or after start outside double quotes; a double quote
    switches the quoted state unless a backslash stands right before it. -1 when none."""
    quoted = False
    for i in range(start, len(text)):
        c = text[i]
        if c == '"':
            if i > 0 and text[i - 1] != "\\":
                quoted = not quoted
        elif c == closer and not quoted:
            return i
    return -1


def parse_packet(text):
    """The entries of packet text, read the way the agent's own reader reads it: a dict from key
    to value in the order the keys first appear. Values keep their backslashes and are trimmed;
    a list value is its text from "[" to the first "]" outside double quotes."""
    entries = {}
    n, p = len(text), 0
    while True:
        while p < n and text[p] == ":":
            p += 1
        if p >= n:
            break
        colon = text.find(":", p)
        key_token = text[p:colon if colon >= 0 else n]
        p = colon + 1 if colon >= 0 else n + 1
        first = p
        while first < n and text[first] in _WHITE:
            first += 1
        more, value = True, ""
        if first < n and text[first] == "[":
            close = _find_unquoted(text, first, "]")
            if close < 0:
                value, more = "[]", False
            else:
                value, p = text[first:close + 1], close + 1
        else:
            start = text.find('"', p) if p < n else -1
            closed = True
            if start >= 0:
                end = start + 1
                while end < n and not (text[end] == '"' and text[end - 1] != "\\"):
                    end += 1
                if end < n:
                    value, p = text[start + 1:end], end + 1
                else:
                    closed = more = False
            if closed:
                while p < n and text[p] in _SEPARATORS:
                    p += 1
        key = _trim("".join(c for c in key_token if c not in _KEY_NOISE))
        if key:
            entries[key] = _trim(value)
        if not more:
            break
    return entries


def object_list(value):
    """The objects of a list value, each read with parse_packet: an object runs from "{" to the
    first "}" outside double quotes; empty objects are left out."""
    rows = []
    if not value.startswith("["):
        return rows
    pos = 0
    while True:
        start = value.find("{", pos)
        if start < 0:
            break
        close = _find_unquoted(value, start, "}")
        if close < 0:
            break
        if close > start + 1:
            rows.append(parse_packet(value[start + 1:close]))
        pos = close + 1
    return rows


def escape_value(value):
    return str(value).replace('"', '\\"').replace("}", "\\}")


def packet_text(fields):
    """Text of a packet to send: fields is a dict (insertion order kept) or a list of pairs."""
    items = fields.items() if isinstance(fields, dict) else fields
    return "{" + ", ".join('"%s": "%s"' % (k, escape_value(v)) for k, v in items) + "}\n"


def split_packets(buffer):
    """Splits a byte buffer into the agent's packets; returns (packets, rest).

    The agent never escapes closing braces in what it sends (lists of objects carry bare
    braces), and every packet it writes ends with a closing brace and a line feed, so a
    packet ends at "}\n"."""
    packets = []
    start = 0
    while True:
        end = buffer.find(b"}\n", start)
        if end < 0:
            break
        packets.append(buffer[start:end + 2])
        start = end + 2
    return packets, buffer[start:]


class Packet:
    """One packet received from the agent."""

    def __init__(self, raw, arrival, connection):
        self.raw = raw
        self.text = raw.decode("latin-1").strip()
        self.arrival = arrival          # time.monotonic() when its last byte arrived
        self.connection = connection    # index of the connection it came on
        self.fields = parse_packet(self.text)
        self.keys = list(self.fields)
        try:
            self.type = int(self.fields.get("PacketType", ""))
        except ValueError:
            self.type = None

    def rows(self, key):
        """The objects of a list value ("ProcessList", "DriveList"), each a dict of its entries."""
        return object_list(self.fields.get(key, ""))

    @property
    def type_name(self):
        if self.type is not None and 0 <= self.type < len(PACKET_TYPES):
            return PACKET_TYPES[self.type]
        return str(self.type)

    def __repr__(self):
        return "Packet(%s %r)" % (self.type_name, self.text)


class ManagementServer:
    def __init__(self, cert=None, key=None, host="127.0.0.1", port=8181, certs=None, on_event=None, tls="any",
                 client_certs=False):
        """certs: list of (cert, key) used for the 1st, 2nd, ... connection; the last one repeats.
        tls: the protocol versions accepted, "1.2", "1.3" or "any" (both).
        client_certs: ask every client for a certificate and take any (or none); each connection
        then records it ("client_cert", DER) and its key's fingerprint ("client_fingerprint",
        SHA-256 of the SubjectPublicKeyInfo in hex), both None when the client sent none."""
        if tls not in TLS_VERSIONS:
            raise ValueError("tls must be one of %s" % ", ".join(TLS_VERSIONS))
        self.host = host
        self.port = port
        self.tls = tls
        self.client_certs = client_certs
        self._certs = list(certs) if certs else [(cert, key)]
        self._first_index = 0  # connection index the certificate list starts at
        self._on_event = on_event
        self._cond = threading.Condition()
        self.packets = []        # every packet received, in order
        self.connections = []    # per connection: dict(index, opened, handshake, version, cipher,
                                 # cipher_id, plain_bytes, closed)
        self._loop = None
        self._thread = None
        self._server = None
        self._writer = None      # the current agent connection
        self._ready = threading.Event()
        self._error = None

    # --- life cycle -------------------------------------------------------------------------
    def start(self):
        self._thread = threading.Thread(target=self._run, name="mgmtserver", daemon=True)
        self._thread.start()
        if not self._ready.wait(10) or self._error:
            raise RuntimeError("management server did not start: %s" % self._error)
        return self

    def stop(self):
        if self._loop and self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def use_certificate(self, cert, key):
        """Serves every later connection with this certificate."""
        with self._cond:
            self._certs = [(cert, key)]
            self._first_index = len(self.connections)

    def _context(self, index):
        with self._cond:
            index -= self._first_index
            cert, key = self._certs[min(index, len(self._certs) - 1)]
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        low, high = TLS_VERSIONS[self.tls]
        with warnings.catch_warnings():  # naming TLS 1.1 is deprecated
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = getattr(ssl.TLSVersion, low)
            ctx.maximum_version = getattr(ssl.TLSVersion, high)
        if self.tls == "1.1":
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # OpenSSL refuses TLS 1.1 at its default level
        ctx.load_cert_chain(cert, key)
        if self.client_certs:
            from clientcerts import accept_any_client_certificate
            accept_any_client_certificate(ctx)
        return ctx

    def _run(self):
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)
        try:
            self._server = self._loop.run_until_complete(
                asyncio.start_server(self._serve, self.host, self.port, reuse_address=True))
        except OSError as e:
            self._error = e
            self._ready.set()
            return
        self._ready.set()
        try:
            self._loop.run_forever()
        finally:
            self._server.close()
            if self._writer:
                self._writer.transport.abort()
            pending = asyncio.all_tasks(self._loop)
            for task in pending:
                task.cancel()
            self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            self._loop.close()

    def _event(self, text):
        if self._on_event:
            self._on_event(text)

    async def _serve(self, reader, writer):
        with self._cond:
            conn = {"index": len(self.connections), "opened": time.monotonic(), "handshake": None,
                    "version": None, "cipher": None, "cipher_id": None, "plain_bytes": 0, "closed": None,
                    "client_cert": None, "client_fingerprint": None}
            self.connections.append(conn)
            self._cond.notify_all()
        self._event("connection %d from %s" % (conn["index"], writer.get_extra_info("peername")))
        try:
            await writer.start_tls(self._context(conn["index"]))
        except (ssl.SSLError, OSError, ConnectionError) as e:
            with self._cond:
                conn["handshake"] = False
                conn["closed"] = time.monotonic()
                self._cond.notify_all()
            self._event("connection %d: handshake failed (%s)" % (conn["index"], e))
            writer.close()
            return
        tls = writer.get_extra_info("ssl_object")
        cipher = tls.cipher()[0] if tls else None
        client_cert = tls.getpeercert(binary_form=True) if tls and self.client_certs else None
        if client_cert:
            from clientcerts import key_fingerprint
            client_fingerprint = key_fingerprint(client_cert)
        else:
            client_fingerprint = None
        with self._cond:
            conn["handshake"] = True
            conn["version"] = tls.version() if tls else None
            conn["cipher"] = cipher
            conn["client_cert"] = client_cert
            conn["client_fingerprint"] = client_fingerprint
            # The suite's registered number (OpenSSL and Windows name suites differently).
            conn["cipher_id"] = next((c["id"] & 0xFFFF for c in tls.context.get_ciphers()
                                      if c["name"] == cipher), None) if tls else None
            self._cond.notify_all()
        self._event("connection %d: %s, %s" % (conn["index"], conn["version"], conn["cipher"]))
        if self.client_certs:
            self._event("connection %d: client key %s" % (conn["index"], client_fingerprint or "none"))
        self._writer = writer
        buffer = b""
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                now = time.monotonic()
                buffer += data
                found, buffer = split_packets(buffer)
                with self._cond:
                    conn["plain_bytes"] += len(data)
                    for raw in found:
                        packet = Packet(raw, now, conn["index"])
                        self.packets.append(packet)
                        self._event("received %s" % packet.text)
                    self._cond.notify_all()
        except (ssl.SSLError, OSError, ConnectionError) as e:
            self._event("connection %d: %s" % (conn["index"], e))
        finally:
            with self._cond:
                conn["closed"] = time.monotonic()
                self._cond.notify_all()
            if self._writer is writer:
                self._writer = None
            writer.close()
            self._event("connection %d closed" % conn["index"])

    # --- scripting ------------------------------------------------------------------------
    def wait_until(self, predicate, timeout):
        """Waits until predicate() (called under the lock) is true; returns its value or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def expect(self, match, timeout=10.0, after=0):
        """First packet at index >= after for which match(packet) is true; AssertionError if none."""
        def find():
            for p in self.packets[after:]:
                if match(p):
                    return p
            return None
        packet = self.wait_until(find, timeout)
        if packet is None:
            raise AssertionError("no matching packet within %.1fs; received: %r" % (timeout, self.packets[after:]))
        return packet

    def wait_packets(self, count, timeout=10.0):
        """The first `count` packets (AssertionError if they do not arrive in time)."""
        if not self.wait_until(lambda: len(self.packets) >= count, timeout):
            raise AssertionError("expected %d packets within %.1fs, got %r" % (count, timeout, self.packets))
        return list(self.packets[:count])

    def connected(self, timeout=10.0):
        """Waits for a connection with a completed handshake; returns its record."""
        return self.wait_until(
            lambda: next((c for c in self.connections if c["handshake"] and c["closed"] is None), None), timeout)

    def _call(self, coro_fn):
        if not self._loop:
            raise RuntimeError("server not started")
        return asyncio.run_coroutine_threadsafe(coro_fn(), self._loop).result(10)

    def send_raw(self, data):
        """Writes bytes as they are to the current connection (one write)."""
        if isinstance(data, str):
            data = data.encode("latin-1")

        async def write():
            if not self._writer:
                raise RuntimeError("no agent connected")
            self._writer.write(data)
            await self._writer.drain()
        self._call(write)

    def send(self, fields):
        """Sends a packet built from fields ({"PacketType": 1, ...}), escaping values."""
        self.send_raw(packet_text(fields))

    def close_client(self):
        """Closes the agent's TCP connection at once (without waiting for TLS close_notify
        answers, which the agent's TLS stack does not give under Wine)."""
        async def close():
            if self._writer:
                self._writer.transport.abort()
        self._call(close)


def listen_address(server_address):
    """Where a server for agents configured with server_address listens: an IP literal is
    listened on as it is, a host name on the IPv4 loopback."""
    import ipaddress
    try:
        return str(ipaddress.ip_address(server_address))
    except ValueError:
        return "127.0.0.1"


def _main():
    parser = argparse.ArgumentParser(description="Management server for the agent (tests and demo)")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--certs", help="make test certificates in this folder and use the good one")
    parser.add_argument("--address", default="localhost",
                        help="server address the agent is given: host name, IPv4 or IPv6 literal")
    parser.add_argument("--host", help="address to listen on (default: --address when it is an IP "
                                       "literal, else 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8181)
    parser.add_argument("--tls", choices=sorted(TLS_VERSIONS), default="any", help="protocol versions accepted")
    parser.add_argument("--client-certs", action="store_true",
                        help="ask the agent for its certificate and show its key's fingerprint")
    args = parser.parse_args()
    if not args.host:
        args.host = listen_address(args.address)
    if args.certs:
        from certs import make_test_certs
        made = make_test_certs(args.certs, args.address)
        args.cert, args.key = made["good"]
        print("CA certificate for the agent (copy beside it as ServerCA.pem): %s" % made["ca"])
    if not args.cert or not args.key:
        parser.error("give --cert and --key, or --certs DIR")

    started = time.monotonic()

    def show(text):
        print("[%8.3f] %s" % (time.monotonic() - started, text), flush=True)

    server = ManagementServer(args.cert, args.key, args.host, args.port, on_event=show, tls=args.tls,
                              client_certs=args.client_certs)
    server.start()
    show("listening on %s port %d (TLS %s) for agents with ServerAddress=%s; type a packet type "
         "(number or name), a {...} line, close or quit" % (args.host, args.port, args.tls, args.address))
    try:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                if line == "quit":
                    break
                if line == "close":
                    server.close_client()
                elif line.startswith("{"):
                    server.send_raw(line + "\n")
                elif line.isdigit() or line.upper() in PACKET_TYPES:
                    number = int(line) if line.isdigit() else PACKET_TYPES.index(line.upper())
                    server.send({"PacketType": number})
                    show("sent %s" % (PACKET_TYPES[number] if number < len(PACKET_TYPES) else number))
                else:
                    show("unknown command or packet type: %s" % line)
            except RuntimeError as e:
                show("cannot send: %s" % e)
    except KeyboardInterrupt:
        pass
    server.stop()


if __name__ == "__main__":
    _main()
