import subprocess

import pytest

from winerun import wine_env


@pytest.fixture(scope="session", autouse=True)
def persistent_wineserver():
    """Keeps one Wine session for the whole module run (services need it), and ends it
    even when tests fail, so nothing is left running."""
    env = wine_env()
    subprocess.run(["wineserver", "-p"], env=env, check=False)
    yield
    subprocess.run(["wineserver", "-k"], env=env, check=False)
