"""Device identity across servers: a connection that proves the device's key on one server makes
the server that holds an unproven connection of that device close it, so that the agent's next
attempt gets the device."""
import pytest

from cluster_harness import Cluster
from console_harness import RawAgent, wait_for


def holder_of(c, name):
    rows = c.pg.query("SELECT online, holder FROM devices WHERE name = '%s'" % name)
    return rows[0][1] if rows and rows[0][0] == "1" else None


def test_a_proven_connection_on_one_server_closes_an_unproven_holder_on_another(tmp_path):
    c = Cluster(str(tmp_path), extra_conf={"unproven_devices": "allow"})
    try:
        a, b = c.servers["a"], c.servers["b"]
        # Straight to the servers (not through HAProxy): the test chooses who holds the device.
        unproven = RawAgent(a, "PC-CLAIM", key=None)
        wait_for(lambda: holder_of(c, "PC-CLAIM") == "a", what="server a to hold the device")
        # A key pinned while the unproven connection holds the device (say, from before it was).
        key = b.key_of("PC-CLAIM")
        c.pg.query("UPDATE devices SET key_fingerprint = '%s' WHERE name = 'PC-CLAIM'" % key.fingerprint)

        first = RawAgent(b, "PC-CLAIM")
        assert first.closed_by_server()  # held elsewhere: refused this time, and the holder told
        assert unproven.closed_by_server()
        wait_for(lambda: holder_of(c, "PC-CLAIM") is None, what="server a to let the device go")
        again = RawAgent(b, "PC-CLAIM")
        wait_for(lambda: holder_of(c, "PC-CLAIM") == "b", what="the proven connection to hold the device")
        assert "proved its key" in a.log()
        # The unproven connection is refused now that a key is pinned.
        assert RawAgent(a, "PC-CLAIM", key=None).closed_by_server()
        again.close()
    finally:
        c.close()
