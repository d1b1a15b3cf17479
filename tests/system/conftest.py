import subprocess
import sys
from pathlib import Path

import pytest

# The helpers shared with the demo steps (scripts/kzharness).
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))

from kzharness.winerun import WINESERVER, wine_env  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def persistent_wineserver():
    """Keeps one Wine session for the whole module run (services need it), and ends it
    even when tests fail, so nothing is left running."""
    env = wine_env()
    # "-p" does not make an already running server persistent: one left lingering by an
    # earlier program (a unit test just before) would still end the session between two
    # tests and shut the services down. Start from a fresh server.
    subprocess.run([WINESERVER, "-k"], env=env, check=False)
    subprocess.run([WINESERVER, "-w"], env=env, check=False)
    subprocess.run([WINESERVER, "-p"], env=env, check=False)
    yield
    subprocess.run([WINESERVER, "-k"], env=env, check=False)
