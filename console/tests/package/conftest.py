import os
import sys

# The agents and the API client the system tests use.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "system"))
