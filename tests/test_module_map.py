"""Each module keeps what it takes from other modules in the one table at its
top (no import anywhere else in it), and the map of which module uses which,
src/pybridge/MODULES.md, is the one those tables make."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_the_tables_of_ties_and_the_map_agree():
    out = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "module_map.py"), "--check"],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
