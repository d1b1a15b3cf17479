import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "system"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "browser"))

import pytest  # noqa: E402

from cluster_harness import Cluster  # noqa: E402


@pytest.fixture
def cluster(tmp_path):
    """Two servers on a PostgreSQL of the test's own, behind HAProxy; stopped even when the test fails."""
    c = Cluster(str(tmp_path))
    try:
        yield c
    finally:
        c.close()
