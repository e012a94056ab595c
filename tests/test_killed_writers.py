"""Writers killed mid-write: a child process rewriting a file is killed by the
kernel while it writes its temporary (its file size limit ends it there); the
temporary stays behind, and the next writer of the same file removes it (its writer
is gone) while the temporary of a live writer stays. The file itself holds a whole
state throughout. A trade-log writer killed while it appends a row leaves the rows
before it readable, and the next append cuts the half-written one."""
import json
import os
import re
import signal
import subprocess
import sys
import time

import pandas as pd
import pytest

from orbisk.mod.liverun.liverun import JSONAttrs, LiverunService, runtime_conf
from orbisk.mod.talvo.utils import paths
from pellix.utils.disk_persist_provider import DiskPersistProvider

# Run first in each writer: from `end_past(size)` on, a write past `size` bytes of
# any file ends the process in that write (no core file).
END_PAST = """
import resource, signal
def end_past(size):
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    print("ready", flush=True)
"""

ATTRS_WRITER = END_PAST + """
import sys
from orbisk.mod.liverun.liverun import JSONAttrs
attrs = JSONAttrs(sys.argv[1] + "/__attrs__")
attrs["pad"] = "x" * 50000
end_past(1000)
n = 0
while True:
    n += 1
    attrs["n"] = n
"""

PERSIST_WRITER = END_PAST + """
import sys
from pellix.utils.disk_persist_provider import DiskPersistProvider
provider = DiskPersistProvider(sys.argv[1])
provider.store("portfolio", {"n": 0, "pad": ""})
end_past(1000)
n = 0
while True:
    n += 1
    provider.store("portfolio", {"n": n, "pad": "x" * 2000000})
"""


def attrs_write(folder):
    attrs = JSONAttrs(os.path.join(folder, "__attrs__"))
    attrs["n"] = -1
    return attrs.read()["n"]


def persist_write(folder):
    provider = DiskPersistProvider(folder)
    provider.store("portfolio", {"n": -1})
    return provider.load("portfolio")["n"]


def kill_mid_write(code, folder, temporary):
    """Runs `code` over `folder` until the kernel kills it in the write of its
    temporary (a name pattern with %d for its pid); the temporaries left."""
    proc = subprocess.Popen([sys.executable, "-c", code, folder], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        _, err = proc.communicate(timeout=120)
        assert proc.returncode == -signal.SIGXFSZ, (proc.returncode, err)
        ours = re.compile(temporary % proc.pid)
        return [name for name in os.listdir(folder) if ours.match(name)]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("code, target, temporary, live, write", [
    (ATTRS_WRITER, "__attrs__", r"\.__attrs__\.%d\.[0-9a-f]{8}\.tmp\Z", ".__attrs__.%d.0badf00d.tmp", attrs_write),
    (PERSIST_WRITER, "portfolio", r"\.portfolio\.%d\.[a-z0-9_]{8}\.tmp\Z", ".portfolio.%d.abcd_123.tmp",
     persist_write),
])
def test_the_next_writer_removes_what_a_killed_writer_left(tmp_path, code, target, temporary, live, write):
    folder = str(tmp_path)
    left = kill_mid_write(code, folder, temporary)
    assert len(left) == 1
    with open(os.path.join(folder, target)) as f:
        assert "pad" in json.load(f)   # a whole state
    mine = live % os.getpid()    # a writer at work in this process
    open(os.path.join(folder, mine), "w").close()
    other = "." + target + ".x.tmp"    # not a writer's naming
    open(os.path.join(folder, other), "w").close()
    assert write(folder) == -1
    assert sorted(os.listdir(folder)) == sorted([target, mine, other])


# ---------------------------------------------------------------------------
# The trade log: rows of 20 KB appended by the real-time plug-in of a child
# process, numbered from argv[2]; with a size limit argv[3] the child dies of
# SIGXFSZ in the write that crosses it, part way through a row.

TRADE_LOG_WRITER = END_PAST + """
import sys
from types import SimpleNamespace
from orbisk.mod.liverun.mod import LiverunTradeMod
folder, n, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
plugin = LiverunTradeMod()
plugin._persist_path, plugin._signal_mode = folder, False
if limit:
    end_past(limit)
else:
    print("ready", flush=True)
while True:
    row = {"dt": "2020-03-02 09:31:00", "asset_code": "000001.XSHE", "order_id": str(n), "pad": "x" * 20000}
    plugin._signal_execute(SimpleNamespace(trade=SimpleNamespace(output_json=lambda: row)))
    n += 1
"""


def log_line(n):
    row = {"dt": "2020-03-02 09:31:00", "asset_code": "000001.XSHE", "order_id": str(n), "pad": "x" * 20000}
    return json.dumps(row) + "\n"


@pytest.fixture
def trade_log(monkeypatch, tmp_path):
    """A real-time service whose trade log the children write."""
    monkeypatch.setattr(paths, "USER_ROOT", str(tmp_path / "users"))
    monkeypatch.setattr(paths.User, "user_id", "alice")
    start, end, _ = runtime_conf["STOCK"]["DAILY"]
    return LiverunService("STOCK", "DAILY", pd.Timedelta(start), pd.Timedelta(end), "alpha", "source", 10000, None)


def start_writer(folder, first, limit=0):
    proc = subprocess.Popen([sys.executable, "-c", TRADE_LOG_WRITER, folder, str(first), str(limit)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
    return proc


def whole_rows(path):
    """The rows whose line end is in the file, read by the json module alone."""
    with open(path, "rb") as f:
        content = f.read()
    return [json.loads(line) for line in content[:content.rfind(b"\n") + 1].splitlines()]


def order_ids(rows):
    return [int(row["order_id"]) for row in rows]


# Where in its row each child's size limit falls: the first byte, the middle, all
# but the line end, and exactly at a row's end (the write past it has nothing to tear).
TEARS = [1, 10000, len(log_line(0)) - 1, 0, 4096]


def test_writers_killed_part_way_through_a_row_leave_every_whole_row_readable(trade_log):
    folder = trade_log.persist_path
    path = os.path.join(folder, "trade_logs")
    written = ""
    for tear in TEARS:
        # Two whole rows, then the limit `tear` bytes into the third.
        first = len(written) // len(log_line(0))
        limit = len(written) + 2 * len(log_line(0)) + tear
        proc = start_writer(folder, first, limit)
        proc.wait(timeout=60)
        assert proc.returncode == -signal.SIGXFSZ, proc.stderr.read()
        proc.stderr.close()
        proc.stdout.close()
        written += log_line(first) + log_line(first + 1)
        assert os.path.getsize(path) == limit
        rows = trade_log.get_tradelogs()
        assert order_ids(rows) == list(range(first + 2))
        assert [row["pad"] for row in rows] == ["x" * 20000] * (first + 2)
    with open(path) as f:
        left = f.read()
    assert left.startswith(written) and "\n" not in left[len(written):]


def test_writers_killed_again_and_again_lose_no_whole_row(trade_log):
    """Killed at whatever point of whichever row: after every kill the log
    reads, and holds every row whose line end reached the file, in order."""
    folder = trade_log.persist_path
    path = os.path.join(folder, "trade_logs")
    count = 0
    for kill in range(12):
        proc = start_writer(folder, count)
        try:
            # Some rows of this writer in the file, then the kill wherever it falls.
            deadline = time.monotonic() + 60
            while not os.path.exists(path) or os.path.getsize(path) < (count + 3 + kill % 4) * len(log_line(0)):
                assert time.monotonic() < deadline, "the writer wrote nothing"
                time.sleep(0.001)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        expected = whole_rows(path)
        assert order_ids(expected) == list(range(len(expected))) and len(expected) >= count + 3
        rows = trade_log.get_tradelogs()
        for row in rows:
            row["dt"] = str(row["dt"])
        assert rows == expected
        count = len(expected)
