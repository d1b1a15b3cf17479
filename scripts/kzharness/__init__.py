"""Runs the build's programs under Wine together with the peers in testbed/ (management server,
driver simulator): shared by the demo steps (scripts/demo-*.py) and the system tests."""
import os
import sys

SOURCE_DIR = os.environ.get("KZ_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

# The peers are plain modules, each in its own folder.
for _peer in ("mgmtserver", "drivesim"):
    _path = os.path.join(SOURCE_DIR, "testbed", _peer)
    if _path not in sys.path:
        sys.path.insert(0, _path)
