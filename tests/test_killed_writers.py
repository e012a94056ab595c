"""Writers killed mid-write: a child process rewriting a file is killed by the
kernel while it writes its temporary (its file size limit ends it there); the
temporary stays behind, and the next writer of the same file removes it (its writer
is gone) while the temporary of a live writer stays. The file itself holds a whole
state throughout."""
import json
import os
import re
import signal
import subprocess
import sys

import pytest

from orbisk.mod.liverun.liverun import JSONAttrs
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
