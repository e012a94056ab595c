"""A data tree that a crash, a full disk, a bad copy or a hostile file left behind:
the sample tree copied and one file broken per case, each case read in a child
interpreter under a memory limit.  Every case ends in its clear error (or, for a
cache entry, in the entry fetched again), within seconds."""
import json
import os
import pickle
import shutil
import struct
import subprocess
import sys
import textwrap

import bcolz
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.feather as feather
import pytest

from sample_source import generator, sample_root  # noqa: F401

MEMORY_LIMIT = 3 << 30
SIDE_BY_SIDE = 6
DAILY = os.path.join("tldata", "daily", "600000.XSHG")
CALENDAR = os.path.join("pellix", "stock", "trading_dates.bcolz")
# A day whose daily bar lies in the middle chunk of the dataset above.
MIDDLE_DAY = "2016-06-01"

PRELUDE = """
import json, os, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (%(limit)d, %(limit)d))
root = sys.argv[1]
from orbisk.mod.talvo import setting
setting.INFO_PATH = os.path.join(root, "pellix")
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
TlBcolz.CACHE_PATH = os.path.join(root, "tldata")
import pandas as pd

def chain(e):
    seen = []
    while e is not None and e not in seen:
        seen.append(e)
        e = e.__cause__ or e.__context__
    return [[type(x).__name__, str(x)] for x in seen]

try:
    result = run()
    out = {"ok": result}
except BaseException as e:
    out = {"errors": chain(e)}
usage = resource.getrusage(resource.RUSAGE_SELF)
out["cpu"] = usage.ru_utime + usage.ru_stime
print(json.dumps(out, default=str))
"""

BAR = """
def run():
    from orbisk.mod.talvo.data.bar_column_store import BarColumnStore
    return BarColumnStore("daily").get_bar("600000.XSHG", pd.Timestamp(%r).value)["close"]
""" % MIDDLE_DAY

RESEARCH = """
def run():
    import orbisk.mod.stock.lab_api as lab
    return len(lab.get_trade_days("2020-01-01", "2020-12-31"))
"""

INSTRUMENTS = """
def run():
    from orbisk.mod.stock.data.rapid_source import RapidSource
    return len(RapidSource().instrument_dict)
"""

OFFSET = """
def run():
    from orbisk.mod.stock.data.rapid_source import RapidSource
    return RapidSource().get_offset_bars("600000.XSHG", pd.Timestamp("2020-06-01").value, "1d")
"""

CACHE = """
import logging
logging.basicConfig(level=logging.WARNING)

class Service(object):
    def sql_cache_store(self, sql):
        return pd.DataFrame({"x": [1, 2, 3]})

def run():
    from orbisk.mod.talvo.data import sql_cache_store
    sql_cache_store.tl_api = Service()
    with sql_cache_store.SqlCacheStore() as cache:
        frame = cache.read("select claims")
    return len(frame)
"""


def rewrite_json(path, **changes):
    with open(path) as f:
        data = json.load(f)
    data.update(changes)
    with open(path, "w") as f:
        json.dump(data, f)


def chunk(root, n, dataset=DAILY):
    return os.path.join(root, dataset, "data", "__%d.blp" % n)


def replace(path, make):
    os.remove(path)
    make(path)


def blosc_header_claiming(nbytes):
    """A chunk file whose headers claim `nbytes` of data it does not hold."""
    return b"blpk\x01\x00\x00\x00" + struct.pack("<q", 1) + bytes([2, 1, 0x21, 8]) + \
        struct.pack("<III", nbytes, nbytes, 64) + b"\0" * 48


def write_calendar(root, nanos):
    path = os.path.join(root, CALENDAR)
    shutil.rmtree(path)
    bcolz.carray(nanos, rootdir=path, mode="w").flush()


def calendar_nanos(root):
    return bcolz.open(os.path.join(root, CALENDAR), "r")[:]


def empty_daily(root):
    path = os.path.join(root, DAILY)
    shutil.rmtree(path)
    bcolz.carray(np.zeros((0, 17)), rootdir=path, mode="w").flush()


def cache_entry_claiming(rows):
    def damage(root):
        frame = pd.DataFrame({"x": np.arange(777, dtype="int64") % 100, "y": np.linspace(0, 1, 777)})
        sink = pa.BufferOutputStream()
        feather.write_feather(frame, sink, compression="uncompressed")
        data = sink.getvalue().to_pybytes().replace(struct.pack("<q", 777), struct.pack("<q", rows))
        import base64
        import hashlib
        key = base64.b64encode(b"select claims").decode("ascii")
        folder = os.path.join(root, "pellix", "extra_store.h5")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, hashlib.md5(key.encode("ascii")).hexdigest()), "wb") as f:
            f.write(data)
        # And a temporary that a writer killed mid-write left behind.
        with open(os.path.join(folder, ".%s.999999999.0badf00d.tmp" % ("0" * 32)), "wb") as f:
            f.write(b"partial")
    return damage


def references(count):
    def damage(root):
        record = {"order_book_id": "600000.XSHG", "symbol": "600000.XSHG", "type": "CS"}
        with open(os.path.join(root, "pellix", "stock", "instruments.pk"), "wb") as f:
            pickle.dump([record] * count, f, protocol=4)
    return damage


CASES = [
    # (case, damage(root), reader, expected error, its text)
    ("rows per chunk 0", lambda r: rewrite_json(os.path.join(r, DAILY, "meta", "storage"), chunklen=0),
     BAR, "ValueError", "chunklen 0"),
    ("calendar rows per chunk 0", lambda r: rewrite_json(os.path.join(r, CALENDAR, "meta", "storage"), chunklen=0),
     RESEARCH, "ValueError", "chunklen 0"),
    ("element type object", lambda r: rewrite_json(os.path.join(r, DAILY, "meta", "storage"), dtype="object"),
     BAR, "ValueError", "Python objects"),
    ("negative shape", lambda r: rewrite_json(os.path.join(r, DAILY, "meta", "sizes"), shape=[-5, 17]),
     BAR, "ValueError", "shape declares"),
    ("sizes that disagree", lambda r: rewrite_json(os.path.join(r, DAILY, "meta", "sizes"), nbytes=7),
     BAR, "ValueError", "sizes declare"),
    ("random middle chunk", lambda r: open(chunk(r, 1), "wb").write(np.random.default_rng(7).bytes(100_000)),
     BAR, "ValueError", "container header"),
    ("chunk claiming 4 GiB", lambda r: open(chunk(r, 1), "wb").write(blosc_header_claiming(0xFFFFFFF0)),
     BAR, "ValueError", "larger than its layout allows|where the layout declares"),
    ("empty middle chunk", lambda r: open(chunk(r, 1), "wb").close(),
     BAR, "ValueError", "shorter than its headers"),
    ("FIFO for a chunk", lambda r: replace(chunk(r, 1), os.mkfifo), BAR, "OSError", "not a regular file"),
    ("link to an endless device", lambda r: replace(chunk(r, 1), lambda p: os.symlink("/dev/zero", p)),
     BAR, "OSError", "link"),
    ("FIFO for the lock", lambda r: replace(os.path.join(r, DAILY + ".lock"), os.mkfifo),
     BAR, "OSError", "not a regular file"),
    ("dangling lock link", lambda r: replace(os.path.join(r, DAILY + ".lock"),
                                             lambda p: os.symlink(os.path.join(r, "planted"), p)),
     BAR, "OSError", "link"),
    ("no calendar file", lambda r: shutil.rmtree(os.path.join(r, CALENDAR)),
     RESEARCH, "FileNotFoundError", "no trading dates file"),
    ("calendar reversed", lambda r: write_calendar(r, calendar_nanos(r)[::-1].copy()),
     RESEARCH, "ValueError", "not strictly ascending"),
    ("calendar shuffled", lambda r: write_calendar(r, np.random.default_rng(1).permutation(calendar_nanos(r))),
     RESEARCH, "ValueError", "not strictly ascending"),
    ("calendar off midnight", lambda r: write_calendar(r, calendar_nanos(r) + 3600 * 10**9),
     RESEARCH, "ValueError", "no midnight"),
    ("calendar as float64", lambda r: write_calendar(r, calendar_nanos(r).astype("float64")),
     RESEARCH, "ValueError", "not one int64 per date"),
    ("two million references to one record", references(2_000_000),
     INSTRUMENTS, "InstrumentFileError", "holds 2000000 records, more than"),
    ("references to one record", references(400_000),
     INSTRUMENTS, "InstrumentFileError", "repeats references"),
    ("empty daily dataset", empty_daily, OFFSET, "IndexError", "no rows"),
]


@pytest.fixture(scope="module")
def broken_trees(sample_root, tmp_path_factory):  # noqa: F811
    """One copy of the sample tree per case, broken, each read by its own child
    (the children run side by side): case -> (result, its stderr, the child's
    processor seconds, root).  Processor time, not the clock: side by side on a
    busy machine a child waits for its turn."""
    results, waiting = {}, []
    for case, damage, reader, _, _ in CASES + [(c, d, CACHE, None, None) for c, d in CACHE_CASES]:
        root = str(tmp_path_factory.mktemp("broken"))
        shutil.copytree(str(sample_root), root, dirs_exist_ok=True, symlinks=True)
        damage(root)
        waiting.append((case, textwrap.dedent(reader) + textwrap.dedent(PRELUDE) % {"limit": MEMORY_LIMIT}, root))
    while waiting:
        running = []
        for case, code, root in waiting[:SIDE_BY_SIDE]:
            proc = subprocess.Popen([sys.executable, "-c", code, root], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            running.append((case, proc, root))
        del waiting[:SIDE_BY_SIDE]
        for case, proc, root in running:
            out, err = proc.communicate(timeout=600)
            assert proc.returncode == 0, (case, err[-2000:])
            result = json.loads(out.strip().splitlines()[-1])
            results[case] = (result, err, result.pop("cpu"), root)
    return results


CACHE_CASES = [("cache entry claiming %d rows" % rows, cache_entry_claiming(rows))
               for rows in (10**6, 10**8, 2**31, 2**40)]


@pytest.mark.parametrize("case, damage, reader, error, text", CASES, ids=[c[0] for c in CASES])
def test_each_damage_ends_in_its_clear_error(broken_trees, case, damage, reader, error, text):
    import re

    result, _, seconds, root = broken_trees[case]
    assert "errors" in result, result
    found = [(kind, message) for kind, message in result["errors"]
             if kind == error and re.search(text, message)]
    assert found, result["errors"]
    if reader is RESEARCH:
        # Importing the research module fails with the error itself, not a wrapper.
        assert result["errors"][0][0] == error, result["errors"]
    if error != "IndexError" and "reference" not in case:
        # The error names what is damaged: the dataset or the file.
        assert root in found[0][1] or "lock" in case or "link" in case, found
    assert seconds < 60
    assert not os.path.exists(os.path.join(root, "planted"))   # no file made through a link


@pytest.mark.parametrize("case", [c for c, _ in CACHE_CASES])
def test_a_cache_entry_that_lies_is_fetched_again(broken_trees, case):
    result, err, seconds, root = broken_trees[case]
    assert result == {"ok": 3}
    assert "sql_cache_entry_refetched" in err
    folder = os.path.join(root, "pellix", "extra_store.h5")
    entries = os.listdir(folder)
    assert len(entries) == 1                  # replaced; the dead writer's temporary removed
    assert feather.read_feather(os.path.join(folder, entries[0]))["x"].tolist() == [1, 2, 3]
