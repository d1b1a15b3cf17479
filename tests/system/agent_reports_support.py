"""Support for the report and action tests: the agent's packets reassembled from the server's
stream. The test server frames at every unescaped closing brace, but list values ("ProcessList",
"DriveList") carry rows in braces, so one list packet reaches it as several pieces."""
import re

_ENTRY = re.compile(r'"(\w+)": (\[.*?\](?=, "|\}$)|"((?:[^"\\]|\\.)*)")', re.S)


def split_stream(text):
    """Whole packet texts of a stream: braces and brackets nest, quoted text is skipped."""
    packets, depth, start, quoted, i = [], 0, None, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "{[":
            if depth == 0:
                start = i
            depth += 1
        elif c in "}]":
            depth -= 1
            if depth == 0 and start is not None:
                packets.append(text[start:i + 1])
                start = None
        i += 1
    return packets


class Whole:
    """One reassembled packet: keys in wire order, values (lists as their raw text)."""

    def __init__(self, text, index):
        self.text = text
        self.index = index
        self.keys, self.fields = [], {}
        for m in _ENTRY.finditer(text):
            self.keys.append(m.group(1))
            self.fields[m.group(1)] = m.group(3) if m.group(3) is not None else m.group(2)
        try:
            self.type = int(self.fields.get("PacketType", ""))
        except ValueError:
            self.type = None

    def rows(self, key):
        """The objects of a list value, each as a dict of its quoted entries (unescaped rows)."""
        value = self.fields.get(key, "")
        return [dict(re.findall(r'"(\w+)": "([^"]*)"', row)) for row in re.findall(r"\{[^{}]*\}", value)]

    def __repr__(self):
        return "Whole(%r)" % self.text[:200]


def whole_packets(server):
    """Every packet of the agent so far, reassembled, in arrival order."""
    with server._cond:
        raw = b"".join(p.raw for p in server.packets)
    return [Whole(t, i) for i, t in enumerate(split_stream(raw.decode("latin-1")))]


def expect_whole(server, match, after=0, timeout=30.0):
    """First reassembled packet at index >= after that matches; AssertionError if none in time."""
    found = server.wait_until(
        lambda: next((p for p in whole_packets_unlocked(server)[after:] if match(p)), None), timeout)
    if found is None:
        raise AssertionError("no matching packet within %.1fs; got %r" % (timeout, whole_packets(server)[after:]))
    return found


def whole_packets_unlocked(server):
    raw = b"".join(p.raw for p in server.packets)
    return [Whole(t, i) for i, t in enumerate(split_stream(raw.decode("latin-1")))]
