import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The whole run gets a throw-away home before pytest imports any test module: the
# settings module reads ~/.pellix/config.yml when it is first imported, and
# matplotlib and pip keep their caches under the home.  Each test then gets a home
# of its own (below).
RUN_HOME = tempfile.mkdtemp(prefix="orbisk-tests-home-")
os.environ["HOME"] = RUN_HOME
os.environ["MPLCONFIGDIR"] = os.path.join(RUN_HOME, ".config", "matplotlib")
for _name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
    os.environ.pop(_name, None)


def pytest_unconfigure(config):
    shutil.rmtree(RUN_HOME, ignore_errors=True)


@pytest.fixture(autouse=True)
def _no_real_home(monkeypatch, tmp_path_factory):
    """Every test sees a throw-away home directory."""
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def empty_token_cache():
    """The platform client's kept login token is cleared before and after the test."""
    from orbisk.mod.talvo.utils.tlrpc import APIClient
    APIClient._get_token.cache_clear()
    yield
    APIClient._get_token.cache_clear()


@pytest.fixture
def run_fresh():
    """Runs `code` in a new interpreter (module bodies run afresh) with HOME=home.

    The code prints one JSON document; the parsed value is returned.
    """
    def run(code, home, env=None):
        full_env = dict(os.environ, HOME=str(home), **(env or {}))
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                              capture_output=True, text=True, timeout=120)
        if proc.returncode != 0:
            raise AssertionError("child failed:\n" + proc.stderr)
        return json.loads(proc.stdout.strip().splitlines()[-1])
    return run
