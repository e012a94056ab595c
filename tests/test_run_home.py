"""A plain `pytest`, started by a user whose own home holds a data root or a broken
settings file, runs the suite under a throw-away home: the user's file neither
changes what the tests see nor fails their import, and nothing is written into
the user's home (settings, matplotlib's cache, pip's)."""
import hashlib
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# One test that reads the data root, one module that draws with matplotlib.
SELECTED = ["tests/test_setting.py::test_set_creates_file_and_returns_whole_mapping",
            "tests/test_statistics.py::test_plot_marks_the_deepest_fall"]


def snapshot(folder):
    """Every entry below `folder`: its kind, size, modification time and content."""
    seen = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            digest = None
            if name in files:
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            seen[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns, digest)
    return seen


@pytest.mark.parametrize("config", [
    "data:\n  path: %(elsewhere)s\n",           # a data root of the user's own
    "data: [unclosed\n",                        # a file the settings module cannot read
])
def test_plain_pytest_leaves_the_users_home_alone(tmp_path, config):
    home, elsewhere = tmp_path / "user-home", tmp_path / "user-data"
    (home / ".pellix").mkdir(parents=True)
    elsewhere.mkdir()
    (home / ".pellix" / "config.yml").write_text(config % {"elsewhere": elsewhere}, encoding="utf-8")
    before = snapshot(home)
    # The environment of a user's shell: no caches pointed elsewhere.
    env = {k: v for k, v in os.environ.items()
           if k not in ("MPLCONFIGDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME")}
    env["HOME"] = str(home)
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider",
                           "--basetemp", str(tmp_path / "inner")] + SELECTED,
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
    assert "PASSED " + SELECTED[0] in proc.stdout and "PASSED " + SELECTED[1] in proc.stdout
    assert snapshot(home) == before
    assert os.listdir(elsewhere) == []
