"""The dataset tree and its locked accessor, checked against the real bcolz."""
import fcntl
import inspect
import json
import os
import pickle
import subprocess
import sys
import textwrap
import time

import bcolz
import numpy as np
import pytest

from orbisk.mod.talvo import setting
from orbisk.mod.talvo.utils import tlbcolz
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
from dataset_tree import dataset, plain_rows, rows_for, table_rows, tree  # noqa: F401

CATALOGUE = list(TlBcolz.name_config)
TABLES = {"index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight"}
DATE_INDEXED = {"daily_option", "fund_net_value", "fund_ota_fee", "fund_ota_quota", "fund_ota_status",
                "index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight",
                "mtss", "money_flow"}
WIDTHS = {"daily": 17, "minute": 10, "daily_fund": 16, "daily_futures": 31, "minute_futures": 11,
          "daily_repo": 10, "minute_repo": 10, "daily_option": 16, "minute_option": 12,
          "daily_metal": 10, "minute_metal": 7, "daily_forex": 5, "minute_forex": 5,
          "fund_net_value": 7, "fund_ota_fee": 11, "fund_ota_quota": 13, "fund_ota_status": 5,
          "index_stocks": 2, "symbol_industry": 16, "concept_stocks": 2, "industry_stocks": 2,
          "index_weight": 2, "mtss": 10, "money_flow": 18, "tick": 53}
TEXT_WIDTHS = {"index_stocks": 70000, "symbol_industry": 21, "concept_stocks": 20000,
               "industry_stocks": 6000, "index_weight": 65000}


def child(code, **env):
    """Runs `code` in a new interpreter; returns the process (not yet finished)."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, **env))


def finish(proc, timeout=120):
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Catalogue


def test_catalogue_has_every_layout(tree):
    assert list(WIDTHS) == CATALOGUE
    for name in CATALOGUE:
        bz = TlBcolz(name)
        assert len(bz.fields) == WIDTHS[name]
        assert bz.fields is TlBcolz.name_config[name]["fields"]
        assert bz.index == ("date" if name in DATE_INDEXED else "trade_date")
        assert bz.index_col == 0 and bz.fields[0] == bz.index
        assert bz.single == (name not in TABLES)
        if bz.single:
            assert bz.dtype == np.dtype("float64")
        else:
            assert bz.dtype.names[0] == "date" and bz.dtype["date"] == np.dtype("float64")
            assert all(bz.dtype[i] == np.dtype("<U%d" % TEXT_WIDTHS[name]) for i in range(1, len(bz.fields)))
        assert bz.path == os.path.join(str(tree), name)
    assert TlBcolz("minute_repo").fields == TlBcolz("daily_repo").fields
    assert TlBcolz("minute_forex").fields == TlBcolz("daily_forex").fields
    tick = TlBcolz("tick").fields
    assert [tick[i] for i in (9, 19, 29, 39)] == ["b1_p", "a1_p", "b6_p", "a6_p"]
    assert tick[-4:] == ["total_bid", "average_bid", "total_ask", "average_ask"]
    weight = TlBcolz("index_weight")
    assert weight.fields == ["date", "symbol_weight"] and weight.dtype.names == ("date", "stock_symbols")


def test_registry_and_slots(tree, monkeypatch):
    daily = TlBcolz("daily")
    calls = []
    monkeypatch.setattr(TlBcolz, "_init", lambda self, name: calls.append(name) or self)
    assert TlBcolz("daily") is daily and TlBcolz(name="daily") is daily and calls == []
    assert TlBcolz.__slots__ == ("name", "path", "dtype", "index", "fields", "index_col", "single")
    assert not hasattr(daily, "__dict__")
    with pytest.raises(AttributeError):
        daily.other = 1
    # A bare instance has unset slots and fails cleanly.
    bare = object.__new__(TlBcolz)
    with pytest.raises(AttributeError):
        bare.shm_path("X")
    with pytest.raises(AttributeError):
        bare.attach("X")


def test_unknown_name_refused_every_time(tree):
    for _ in range(2):
        with pytest.raises(KeyError) as err:
            TlBcolz("weekly")
        assert err.value.args == ("name (weekly) is not support.",)
    assert "weekly" not in TlBcolz._instance


def test_cache_path_follows_the_configured_data_root(tmp_path, run_fresh):
    home = tmp_path / "home"
    (home / ".pellix").mkdir(parents=True)
    (home / ".pellix" / "config.yml").write_text("data:\n  path: %s\n" % (tmp_path / "d"))
    got = run_fresh("""
        import json
        from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
        print(json.dumps([TlBcolz.CACHE_PATH, TlBcolz("daily").shm_path("X")]))
    """, home)
    assert got == [str(tmp_path / "d" / "tldata"), str(tmp_path / "d" / "tldata" / "daily" / "X")]
    assert TlBcolz.CACHE_PATH == setting.DATA_PATH


def test_shm_path_lock_file_and_list(tree):
    bz = dataset("daily")
    bz.create("000001.XSHE", plain_rows(17, 3))
    assert bz.shm_path("000001.XSHE") == os.path.join(str(tree), "daily", "000001.XSHE")
    # The lock file sits beside the instrument directory, not inside it.
    assert os.path.isfile(os.path.join(str(tree), "daily", "000001.XSHE.lock"))
    assert "000001.XSHE.lock" not in os.listdir(bz.shm_path("000001.XSHE"))
    assert sorted(bz.list()) == ["000001.XSHE", "000001.XSHE.lock"]
    with pytest.raises(FileNotFoundError):
        TlBcolz("minute").list()


@pytest.mark.parametrize("key", ["", ".", "..", "a/b", "/abs", "x\0y"])
@pytest.mark.parametrize("op", ["shm_path", "attach", "create", "append", "delete"])
def test_keys_that_are_not_one_component_are_refused(tree, key, op):
    bz = dataset("daily")
    args = {"create": (key, plain_rows(17, 1)), "append": (key, plain_rows(17, 1))}.get(op, (key,))
    with pytest.raises(ValueError, match="path component"):
        getattr(bz, op)(*args)
    assert os.listdir(bz.path) == [] and os.listdir(str(tree)) == ["daily"]


def test_lock_objects():
    exclusive, shared = tlbcolz.lock("/x/y"), tlbcolz.lock("/x/y", share=True)
    assert exclusive.path == shared.path == "/x/y.lock"
    assert (exclusive.share, shared.share) == (False, True)
    assert exclusive is not tlbcolz.lock("/x/y")


@pytest.mark.parametrize("fn, shown", [
    (tlbcolz.lock, "(rootdir, share=False)"),
    (tlbcolz.attach, "(rootdir, mode='r', **kwargs)"),
    (tlbcolz.searchsorted, "(array, value, side='left')"),
    (tlbcolz.read_rows, "(array, start, stop)"),
    (TlBcolz.attach, "(self, symbol, mode='r')"),
    (TlBcolz.delete, "(self, symbol, force=False)"),
])
def test_signatures_show_the_defaults_calls_take(fn, shown):
    assert str(inspect.signature(fn)) == shown
    assert fn.__doc__ is None or "\n--\n" not in fn.__doc__


def test_left_out_arguments_take_the_defaults_shown(tree):
    bz = dataset("daily")
    bz.create("600000.XSHG", plain_rows(len(bz.fields), 40))
    path = bz.shm_path("600000.XSHG")
    left_out, given = tlbcolz.attach(path), tlbcolz.attach(path, "r")
    assert type(left_out) is type(given) and left_out.mode == given.mode == "r"
    np.testing.assert_array_equal(left_out[:], given[:])
    times = left_out[:, 0]
    for value in (times[0], times[17], times[-1] + 1):
        assert tlbcolz.searchsorted(left_out, value) == tlbcolz.searchsorted(left_out, value, "left")
        assert tlbcolz.searchsorted(left_out, value) == np.searchsorted(times, value)


# ---------------------------------------------------------------------------
# Interop with the real bcolz, one case per catalogue entry


@pytest.mark.parametrize("name", CATALOGUE)
def test_bcolz_written_datasets_read_through_the_accessor(tree, name):
    bz = dataset(name)
    rows = rows_for(bz, 5)
    path = bz.shm_path("SYM")
    if bz.single:
        bcolz.carray(rows, rootdir=path, mode="w").flush()
    else:
        bcolz.ctable(rows, rootdir=path, mode="w").flush()
    opened = bz.attach("SYM")
    assert type(opened) is (bcolz.carray if bz.single else bcolz.ctable)
    got = opened[:]
    if bz.single:
        np.testing.assert_array_equal(got, rows)
    else:
        assert list(got.dtype.names) == list(bz.dtype.names)
        for column in bz.dtype.names:
            np.testing.assert_array_equal(got[column], rows[column])
    with pytest.raises(IOError):
        opened.append(rows[:1])          # opened read-only


@pytest.mark.parametrize("name", CATALOGUE)
def test_create_and_append_read_by_bcolz(tree, name):
    bz = dataset(name)
    first, more = rows_for(bz, 4), rows_for(bz, 3, first=4)
    made = bz.create("SYM", first)
    assert type(made) is (bcolz.carray if bz.single else bcolz.ctable)
    bz.append("SYM", more)
    got = bcolz.open(bz.shm_path("SYM"), "r")[:]
    if bz.single:
        np.testing.assert_array_equal(got, np.vstack([first, more]))
    else:
        assert got.dtype == bz.dtype
        np.testing.assert_array_equal(got, np.concatenate([first, more]))


def test_written_rows_are_on_disk_for_another_process(tree, tmp_path):
    bz = dataset("minute")
    bz.create("A", plain_rows(10, 7))
    bz.append("A", plain_rows(10, 5, first=7))
    got = finish(child("""
        import json, bcolz
        print(json.dumps(bcolz.open(%r, "r")[:].tolist()))
    """ % bz.shm_path("A")))
    np.testing.assert_array_equal(np.array(got), plain_rows(10, 12))


def test_create_over_existing_dataset_fails_and_keeps_rows(tree):
    bz = dataset("daily")
    bz.create("X", plain_rows(17, 3))
    with pytest.raises(IOError, match="already exists"):
        bz.create("X", plain_rows(17, 9, first=100))
    np.testing.assert_array_equal(bz.attach("X")[:], plain_rows(17, 3))


def test_append_to_missing_dataset_writes_nothing(tree):
    bz = dataset("daily")
    with pytest.raises(IOError):
        bz.append("X", plain_rows(17, 1))
    assert bz.list() == ["X.lock"]


@pytest.mark.parametrize("force", [True, 1, "yes"])
def test_delete_missing_dataset(tree, force):
    bz = dataset("daily")
    with pytest.raises(FileNotFoundError):
        bz.delete("X")
    with pytest.raises(FileNotFoundError):
        bz.delete("X", force=False)
    assert bz.delete("X", force=force) is None


def test_delete_keeps_lock_file_and_allows_recreation(tree):
    bz = dataset("daily")
    bz.create("X", plain_rows(17, 3))
    assert bz.delete("X") is None
    assert bz.list() == ["X.lock"]
    with pytest.raises(FileNotFoundError):
        bz.attach("X")
    bz.create("X", plain_rows(17, 2, first=50))
    np.testing.assert_array_equal(bz.attach("X")[:], plain_rows(17, 2, first=50))


# ---------------------------------------------------------------------------
# Datasets of Python objects are refused before any row is read


class _Planted(object):
    """Unpickling it creates the file `marker`: what a planted data file could do."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (self.marker, "w"))


@pytest.mark.parametrize("kind", ["carray", "ctable"])
def test_object_datasets_refused_unread(tree, tmp_path, kind):
    bz = dataset("daily" if kind == "carray" else "index_stocks")
    marker = tmp_path / "unpickled"
    path = bz.shm_path("X")
    if kind == "carray":
        bcolz.carray(np.array([_Planted(str(marker))] * 3, dtype=object), rootdir=path).flush()
    else:
        rows = np.array([(1.0, _Planted(str(marker)))], dtype=[("date", "f8"), ("stock_symbols", "O")])
        bcolz.ctable(rows, rootdir=path).flush()
    assert not marker.exists()
    for call in (lambda: bz.attach("X"), lambda: tlbcolz.attach(path, "a"),
                 lambda: bz.append("X", np.array([1.0]))):
        with pytest.raises(ValueError, match="Python objects") as err:
            call()
        assert path in str(err.value)
    assert not marker.exists()


# ---------------------------------------------------------------------------
# Locks between processes


def test_shared_lock_admits_shared_not_exclusive(tree):
    bz = dataset("daily")
    path = bz.shm_path("X")
    probe = """
        import fcntl, json, os
        fd = os.open(%r, os.O_RDONLY)
        got = {}
        for name, flag in (("shared", fcntl.LOCK_SH), ("exclusive", fcntl.LOCK_EX)):
            try:
                fcntl.flock(fd, flag | fcntl.LOCK_NB)
                got[name] = True
                fcntl.flock(fd, fcntl.LOCK_UN)
            except BlockingIOError:
                got[name] = False
        print(json.dumps(got))
    """ % (path + ".lock")
    with tlbcolz.lock(path, share=True):
        assert finish(child(probe)) == {"shared": True, "exclusive": False}
    with tlbcolz.lock(path):
        assert finish(child(probe)) == {"shared": False, "exclusive": False}
    assert finish(child(probe)) == {"shared": True, "exclusive": True}


def wait_until_blocked_on(pid, path, timeout=120):
    """Waits until the kernel's lock table shows process `pid` waiting for a
    flock on the file `path` (a "->" line of /proc/locks)."""
    st = os.stat(path)
    file_id = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    deadline = time.monotonic() + timeout
    while True:
        with open("/proc/locks") as f:
            for line in f:
                fields = line.split()
                if fields[1:3] == ["->", "FLOCK"] and fields[5:7] == [str(pid), file_id]:
                    return
        assert time.monotonic() < deadline, "process %d never waited for the lock on %s" % (pid, path)
        time.sleep(0.005)


def test_exclusive_write_blocks_attach_in_another_process(tree):
    bz = dataset("daily")
    bz.create("X", plain_rows(17, 3))
    with tlbcolz.lock(bz.shm_path("X")):           # what create/append/delete hold
        reader = child("""
            import json, time
            from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
            TlBcolz.CACHE_PATH = %r
            print("ready", flush=True)
            opened = TlBcolz("daily").attach("X")
            print(json.dumps([time.time(), len(opened)]))
        """ % str(tree))
        assert reader.stdout.readline().strip() == "ready"
        wait_until_blocked_on(reader.pid, bz.shm_path("X") + ".lock")
        released = time.time()
    opened_at, length = finish(reader)
    assert opened_at >= released and length == 3


def test_lock_is_released_when_the_operation_fails(tree):
    bz = dataset("daily")
    with pytest.raises(FileNotFoundError):
        bz.attach("X")
    with pytest.raises(IOError):
        bz.append("X", plain_rows(17, 1))
    fd = os.open(bz.shm_path("X") + ".lock", os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)   # nobody holds it
    finally:
        os.close(fd)


WRITER = """
    import json, sys
    import numpy as np
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
    TlBcolz.CACHE_PATH = %(root)r
    sys.path.insert(0, %(tests)r)
    from dataset_tree import plain_rows
    from pacing import step_done
    bz = TlBcolz("minute")
    done = 1                                # the row the test created
    for step, size in enumerate(%(batches)r, 1):
        bz.append("X", plain_rows(10, size, first=done))
        done += size
        step_done(%(pace)r, step, %(readers)d)
    print(json.dumps(done))
"""

READER = """
    import json, os, sys
    import numpy as np
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
    from orbisk.mod.talvo.data.bar_column_store import BarColumnStore
    TlBcolz.CACHE_PATH = %(root)r
    sys.path.insert(0, %(tests)r)
    from dataset_tree import plain_rows
    from pacing import Reader
    store = BarColumnStore("minute")
    pace = Reader(%(pace)r, %(me)d)
    counts, last_round = [], False
    print("ready", flush=True)
    while True:
        last_round = os.path.exists(%(done)r)
        pace.begin()
        rows = store.get_bars("X")[:]
        if not np.array_equal(rows, plain_rows(10, len(rows))):
            pace.leave()
            print(json.dumps({"torn": len(rows)}))
            sys.exit(0)
        pace.read()
        counts.append(len(rows))
        if last_round:
            break
    print(json.dumps({"counts": counts}))
"""


def test_readers_never_see_torn_or_shrinking_data(tree, tmp_path):
    bz = dataset("minute")
    bz.create("X", plain_rows(10, 1))
    chunklen = bcolz.open(bz.shm_path("X"), "r").chunklen
    batches = [chunklen - 2, 1, 3, chunklen * 2 + 5, 7, chunklen - 1, 1, chunklen // 2] * 4
    done = str(tmp_path / "done")
    params = {"root": str(tree), "tests": os.path.dirname(__file__), "batches": batches, "done": done,
              "pace": str(tmp_path), "readers": 2}
    readers = [child(READER % dict(params, me=me)) for me in range(2)]
    for reader in readers:
        assert reader.stdout.readline().strip() == "ready"
    writer = child(WRITER % params)         # waits for both readers to read each batch
    try:
        written = finish(writer)
    finally:
        open(done, "w").close()
    total = 1 + sum(batches)
    assert written == total
    seen = set()
    lengths = set(1 + np.cumsum(batches))
    for reader in readers:
        got = finish(reader)
        assert "torn" not in got
        counts = got["counts"]
        assert counts == sorted(counts) and counts[-1] == total
        assert lengths <= set(counts)       # each reader read the dataset after every batch
        seen.update(counts)
    assert len(seen) > 3                    # the readers did read while the writer wrote
    np.testing.assert_array_equal(bcolz.open(bz.shm_path("X"), "r")[:], plain_rows(10, total))


# ---------------------------------------------------------------------------
# Finding times and reading rows of datasets the real bcolz wrote


def ascending_rows(count, width, seed, dtype="float64", noise=False):
    rng = np.random.default_rng(seed)
    steps = rng.integers(1, 5, count).cumsum() * 60 * 10**9
    rows = np.zeros((count, width), dtype=dtype) if width else np.zeros(count, dtype=dtype)
    times = (BASE_TIME + steps).astype(dtype)
    if width:
        rows[:, 0] = times
        rows[:, 1:] = rng.random((count, width - 1)) if noise else np.round(rng.random((count, width - 1)) * 100, 2)
    else:
        rows[:] = times
    return rows


BASE_TIME = 1_262_304_000 * 10**9
LAYOUTS = [
    # (codec, shuffle, rows, width, rows per chunk, element type, incompressible)
    ("lz4", 1, 5000, 10, 512, "float64", False),
    ("lz4", 0, 5000, 10, 512, "float64", False),
    ("lz4", 2, 3000, 10, 256, "float64", False),
    ("blosclz", 1, 5000, 17, 300, "float64", False),
    ("zlib", 1, 4000, 5, 1000, "float64", False),
    ("lz4hc", 1, 4000, 5, 100, "float64", False),
    ("lz4", 1, 4000, 12, 333, "float64", True),     # stored as is: incompressible rows
    ("lz4", 1, 7000, 0, 640, "int64", False),      # one time per row, as the calendar
    ("lz4", 1, 3000, 4, 64, "float32", False),
    ("lz4", 1, 2560, 10, 512, "float64", False),   # no rows after the last full chunk
    ("lz4", 1, 40, 10, 512, "float64", False),     # no full chunk at all
    ("lz4", 1, 0, 10, 512, "float64", False),
]


@pytest.mark.parametrize("codec, shuffle, count, width, chunklen, dtype, noise", LAYOUTS)
def test_times_found_and_rows_read_as_bcolz_wrote_them(tree, codec, shuffle, count, width, chunklen, dtype, noise):
    rows = ascending_rows(count, width, count + width, dtype, noise)
    path = os.path.join(str(tree), "X")
    bcolz.carray(rows, rootdir=path, mode="w", chunklen=chunklen,
                 cparams=bcolz.cparams(clevel=5, shuffle=shuffle, cname=codec)).flush()
    opened = tlbcolz.attach(path)
    assert type(opened) is bcolz.carray and len(opened) == count
    np.testing.assert_array_equal(opened[:], rows)
    times = (rows[:, 0] if width else rows).astype("float64")
    probes = [times[0] - 1, times[-1] + 1] if count else [0, 5]
    probes += list(times[:: max(count // 37, 1)]) + list(times[:: max(count // 41, 1)] + 30e9)
    for value in probes:
        for side in ("left", "right"):
            assert tlbcolz.searchsorted(opened, value, side) == np.searchsorted(times, value, side)
            assert tlbcolz.searchsorted(rows, value, side) == np.searchsorted(times, value, side)
    for a, b in [(0, count), (count // 3, count // 3 + 240), (count - 7, count + 5), (-10, None), (5, 2)]:
        np.testing.assert_array_equal(tlbcolz.read_rows(opened, a, b), rows[a:b])


def test_search_of_anything_else_compares_as_python(tree):
    class Rows(object):
        def __init__(self, values):
            self.values = values

        def __len__(self):
            return len(self.values)

        def __getitem__(self, k):
            return [self.values[k]]

    bars = Rows([1, 3, 3, 7])
    assert [tlbcolz.searchsorted(bars, v, "right") for v in (0, 3, 8)] == [0, 3, 4]
    assert tlbcolz.searchsorted(bars, 3, "left") == 1
    with pytest.raises(TypeError):
        tlbcolz.searchsorted(bars, None)
    with pytest.raises(ValueError, match="side"):
        tlbcolz.searchsorted(bars, 3, "middle")
    assert tlbcolz.searchsorted(np.zeros((0, 3)), None) == 0


# ---------------------------------------------------------------------------
# Readers against an updater that writes the dataset anew

RECREATOR = """
    import json, sys
    import numpy as np
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
    TlBcolz.CACHE_PATH = %(root)r
    sys.path.insert(0, %(tests)r)
    from race_rows import generation
    from pacing import step_done
    bz = TlBcolz("minute")
    for g in range(1, %(generations)d + 1):
        bz.delete("X")
        bz.create("X", generation(g))
        step_done(%(pace)r, g, %(readers)d)
    print(json.dumps(g))
"""

RACE_READER = """
    import errno, json, os, sys
    import numpy as np
    from orbisk.mod.talvo.utils import tlbcolz
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz, read_rows, searchsorted
    from orbisk.mod.talvo.data.bar_column_store import BarColumnStore
    TlBcolz.CACHE_PATH = %(root)r
    sys.path.insert(0, %(tests)r)
    from race_rows import generation, whole
    from pacing import Reader
    store = BarColumnStore("minute")
    pace = Reader(%(pace)r, %(me)d)
    seen = {"whole": 0, "bar": 0, "window": 0, "mixed": [], "errors": {}}
    print("ready", flush=True)
    while not os.path.exists(%(done)r):
        pace.begin()
        try:
            opened = store.get_bars("X")
            rows = opened[:]                          # every chunk, read later than the opening
            if not whole(rows) or len(rows) != len(generation(int(rows[0, 1]))):
                seen["mixed"].append(rows[:, 1].tolist()[::97])
            seen["whole"] += 1
            bar = store.get_bar("X", rows[len(rows) // 2, 0])
            g = bar["open"]
            opened = store.get_bars("X")
            k = searchsorted(opened, rows[len(rows) // 3, 0], "right")
            part = read_rows(opened, 0, k)
            if not whole(part):
                seen["mixed"].append(part[:, 1].tolist()[::97])
            seen["window"] += 1
            seen["bar"] += int(g == bar["close"])
            pace.read()
        except FileNotFoundError:
            seen["errors"]["FileNotFoundError"] = seen["errors"].get("FileNotFoundError", 0) + 1
        except OSError as e:
            assert e.errno == errno.ESTALE, e
            seen["errors"]["stale"] = seen["errors"].get("stale", 0) + 1
    print(json.dumps(seen))
"""


def test_readers_see_one_generation_or_a_clear_error(tree, tmp_path):
    """An updater deletes and writes the dataset anew again and again while two
    readers read it: every read holds rows of one generation, whole, or fails
    with the missing dataset or with the stale-dataset error; none mixes two."""
    import race_rows

    bz = dataset("minute")
    bz.create("X", race_rows.generation(0))
    done = str(tmp_path / "done")
    params = {"root": str(tree), "tests": os.path.dirname(__file__), "done": done, "generations": 120,
              "pace": str(tmp_path), "readers": 2}
    readers = [child(RACE_READER % dict(params, me=me)) for me in range(2)]
    for reader in readers:
        assert reader.stdout.readline().strip() == "ready"
    try:                                    # each generation is read whole by both readers
        assert finish(child(RECREATOR % params)) == 120
    finally:
        open(done, "w").close()
    for reader in readers:
        seen = finish(reader)
        assert seen["mixed"] == []
        assert seen["whole"] > 5 and seen["window"] > 5
        assert seen["whole"] >= 120 and seen["window"] >= 120


@pytest.mark.parametrize("slot, value", [
    ("_leftover", [1, 2]), ("_leftover", np.zeros(1)), ("_decoded", (0, [1])), ("_decoded", (0, np.zeros(2))),
    ("_atom", np.dtype(("f8", (300,)))), ("_atom", "junk"), ("_cparams", None), ("_c", object()),
    ("_cached", (0, 5)), ("rootdir", 5), ("mode", None), ("rootdir", "/elsewhere"),
])
def test_chunk_source_attributes_set_to_anything_change_no_read(tree, slot, value):
    """What bcolz reads chunks from is a record of this module: what any code sets
    on it (bcolz sets its root and mode) is never read back for rows, so every read
    after it still gives the stored rows; an object made by __new__ alone reads
    nothing."""
    path = os.path.join(str(tree), "X")
    rows = np.arange(3000.0).reshape(-1, 3)
    bcolz.carray(rows, rootdir=path, mode="w", chunklen=64).flush()
    opened = tlbcolz.attach(path)
    setattr(opened.chunks, slot, value)
    assert getattr(opened.chunks, slot) is value
    assert tlbcolz.searchsorted(opened, 2900.0) == 967 and tlbcolz.searchsorted(opened, 10.0) == 4
    np.testing.assert_array_equal(tlbcolz.read_rows(opened, 0, 1000), rows[:1000])
    np.testing.assert_array_equal(opened[:], rows)
    assert opened.sum() == rows.sum()            # the chunks iterated in order
    assert len(opened.chunks) == 15 and opened.chunks[0] is opened.chunks[0]
    bare = type(opened.chunks).__new__(type(opened.chunks))
    for call in (lambda: bare[0], lambda: len(bare), lambda: list(bare), lambda: bare.free_cachemem()):
        with pytest.raises(AttributeError, match="not initialised"):
            call()
    with pytest.raises(TypeError, match="made by opening a dataset"):
        type(opened.chunks)()


# ---------------------------------------------------------------------------
# Generations: what is checked once per generation of a column's files


def lay_blocks_out_of_order(chunk_file, seed):
    """Rewrites a chunk file of bcolz (its 16-byte container header, then one Blosc
    buffer: 16-byte header, a 32-bit start per block, the blocks) with the same
    blocks in another order, as Blosc's threads lay them out when they finish
    out of order.  Returns the new starts."""
    import struct

    with open(chunk_file, "rb") as f:
        data = f.read()
    container, buffer = data[:16], data[16:]
    nbytes, blocksize, cbytes = struct.unpack("<III", buffer[4:16])
    assert cbytes == len(buffer)
    count = -(-nbytes // blocksize)
    starts = struct.unpack("<%dI" % count, buffer[16:16 + 4 * count])
    ends = {a: b for a, b in zip(sorted(starts), sorted(starts)[1:] + [cbytes])}
    blocks = [buffer[a:ends[a]] for a in starts]
    order = [int(k) for k in np.random.default_rng(seed).permutation(count)]
    if order == sorted(order):
        order.reverse()
    at, moved = 16 + 4 * count, [0] * count
    for k in order:
        moved[k], at = at, at + len(blocks[k])
    body = b"".join(blocks[k] for k in order)
    with open(chunk_file, "wb") as f:
        f.write(container + buffer[:16] + struct.pack("<%dI" % count, *moved) + body)
    return moved


def test_blocks_compressed_by_several_threads_read_as_written(tree):
    """Blosc's threads lay a chunk's blocks out in the order they finish: the
    rows come back as bcolz wrote them.  The order is made here, not hoped for."""
    rows = ascending_rows(200_000, 3, 5, noise=True)
    path = os.path.join(str(tree), "X")
    threads = bcolz.set_nthreads(4)
    try:
        bcolz.carray(rows, rootdir=path, mode="w", chunklen=50_000,
                     cparams=bcolz.cparams(clevel=1, shuffle=1, cname="lz4")).flush()
    finally:
        bcolz.set_nthreads(threads)
    for k in range(4):
        starts = lay_blocks_out_of_order(os.path.join(path, "data", "__%d.blp" % k), seed=k)
        assert list(starts) != sorted(starts)
    np.testing.assert_array_equal(bcolz.open(path, "r")[:], rows)      # Blosc itself reads them
    opened = tlbcolz.attach(path)
    np.testing.assert_array_equal(tlbcolz.read_rows(opened, 0, len(rows)), rows)
    for value in rows[::9973, 0]:
        assert tlbcolz.searchsorted(opened, value, "right") == np.searchsorted(rows[:, 0], value, "right")


@pytest.mark.parametrize("change", ["append", "rewrite a row", "rewrite the last rows", "write anew"])
def test_a_column_changed_in_place_is_read_anew(tree, change):
    """Opened once (its checked metadata and last rows kept), then changed within
    the same second, in ways that keep some of its files' sizes: the next opening
    reads the new rows."""
    bz = dataset("minute")
    bz.create("X", plain_rows(10, 1500))
    path = bz.shm_path("X")
    np.testing.assert_array_equal(bz.attach("X")[:], plain_rows(10, 1500))
    expected = plain_rows(10, 1500)
    if change == "append":
        bz.append("X", plain_rows(10, 1, first=1500))
        expected = plain_rows(10, 1501)
    elif change in ("rewrite a row", "rewrite the last rows"):
        at = 3 if change == "rewrite a row" else 1499
        with tlbcolz.lock(path):
            opened = bcolz.open(path, "a")
            row = opened[at].copy()
            row[1:] = -row[1:]
            opened[at] = row
            opened.flush()
        expected[at, 1:] = -expected[at, 1:]
    else:
        bz.delete("X")
        bz.create("X", plain_rows(10, 1500, first=7))
        expected = plain_rows(10, 1500, first=7)
    np.testing.assert_array_equal(bz.attach("X")[:], expected)
    np.testing.assert_array_equal(tlbcolz.read_rows(bz.attach("X"), 0, len(expected)), expected)


def test_damage_after_a_reading_is_found_at_the_next_opening(tree):
    bz = dataset("daily")
    bz.create("X", plain_rows(17, 1000))
    path = bz.shm_path("X")
    bz.attach("X")
    last = sorted(os.listdir(os.path.join(path, "data")))[-1]
    with open(os.path.join(path, "data", last), "r+b") as f:
        f.write(b"XXXX")
    with pytest.raises(ValueError, match="container header"):
        bz.attach("X")
    with open(os.path.join(path, "data", last), "r+b") as f:
        f.write(b"blpk")
    np.testing.assert_array_equal(bz.attach("X")[:], plain_rows(17, 1000))
    storage = os.path.join(path, "meta", "storage")
    with open(storage) as f:
        meta = json.load(f)
    with open(storage, "w") as f:
        json.dump(dict(meta, chunklen=0), f)
    with pytest.raises(ValueError, match="chunklen 0"):
        bz.attach("X")


def test_generations_kept_stay_within_their_bounds(tree):
    """Columns whose last rows take megabytes: the kept generations stay within
    their byte bound, and every opening still reads its own rows."""
    rng = np.random.default_rng(3)
    paths = []
    for k in range(12):
        rows = rng.random((200_000, 4))
        path = os.path.join(str(tree), "X%d" % k)
        bcolz.carray(rows, rootdir=path, mode="w", chunklen=300_000).flush()
        paths.append((path, rows))
    for path, rows in paths:
        np.testing.assert_array_equal(tlbcolz.attach(path)[:], rows)
    assert 0 < len(tlbcolz._generations) < 12
    for path, rows in paths[::-1]:
        np.testing.assert_array_equal(tlbcolz.read_rows(tlbcolz.attach(path), 0, len(rows)), rows)


def test_the_column_reader_is_the_sources_own(tree):
    """Other modules read through the reader the chunk source holds: it is handed
    out, never replaced."""
    path = os.path.join(str(tree), "X")
    bcolz.carray(np.arange(3000.0).reshape(-1, 3), rootdir=path, mode="w", chunklen=64).flush()
    opened = tlbcolz.attach(path)
    assert type(opened.chunks._reader).__name__ == "PyCapsule"
    with pytest.raises(AttributeError):
        opened.chunks._reader = tlbcolz.attach(path).chunks._reader


# ---------------------------------------------------------------------------
# Searches compare as numpy.searchsorted does: integers exactly, floats as doubles

def test_a_time_one_nanosecond_off_is_not_the_stored_one():
    d = np.array([1609891200, 1609977600, 1610064000, 1610323200], dtype=np.int64) * 10**9  # 2021-01-06 .. 11
    assert tlbcolz.searchsorted(d, int(d[2]) - 1, "right") == 2
    assert tlbcolz.searchsorted(d, int(d[2]) + 1, "left") == 3


def search_times(dtype, count=3000):
    """Ascending times of `dtype` with ties: nanoseconds past 2^53 (where doubles
    cannot tell 1 ns apart) for the 64-bit kinds, small counts for the others."""
    steps = np.random.default_rng(7).integers(0, 4, count).cumsum()
    if dtype in ("int32", "float32"):
        return (1000 + steps).astype(dtype)
    return (BASE_TIME + steps * 86400 * 10**9).astype("int64").astype(dtype)


def search_probes(times):
    """Values on, 1 below and 1 above stored times (the first and the last
    among them), as Python and numpy ints and floats, and the far ones."""
    whole = times.view("int64") if times.dtype.kind == "M" else times
    picks = [int(v) for v in whole[[0, 1, 700, 701, len(times) // 2, -2, -1]]]
    probes = [p + k for p in picks for k in (-1, 0, 1)]
    probes += [np.int64(p) for p in picks[:3]] + [2**63, 2**64, 2**70, -(2**70), np.uint64(2**64 - 1)]
    if times.dtype.kind != "M":
        probes += [float(p) for p in picks] + [p + 0.5 for p in picks] + [np.float32(picks[0])]
        probes += [float("nan"), float("inf"), float("-inf"), 2**1100]
    return probes


@pytest.mark.parametrize("dtype", ["int64", "datetime64[ns]", "uint64", "int32", "float64", "float32"])
@pytest.mark.parametrize("held", ["array", "rows", "dataset"])
def test_search_answers_as_numpy_searchsorted(tree, dtype, held):
    times = search_times(dtype)
    if held == "array":
        array = times
    else:
        rows = np.zeros((len(times), 3), dtype=dtype) if held == "rows" else times
        if held == "rows":
            rows[:, 0] = times
        path = os.path.join(str(tree), "X")
        bcolz.carray(rows, rootdir=path, mode="w", chunklen=256).flush()
        array = tlbcolz.attach(path)
        assert array.dtype == times.dtype
    whole_times = (times.view("int64") if times.dtype.kind == "M" else times).astype(object)
    for value in search_probes(times):
        for side in ("left", "right"):
            expected = np.searchsorted(times, value, side)
            if isinstance(value, (int, np.integer)) and times.dtype.kind != "f":
                # Integers whole, as Python compares them; numpy agrees where it keeps
                # both in one integer type (it compares uint64 with a signed one as doubles).
                exact = np.searchsorted(whole_times, int(value), side)
                assert times.dtype.kind == "u" or isinstance(value, np.unsignedinteger) or exact == expected
                expected = exact
            assert tlbcolz.searchsorted(array, value, side) == expected, (value, side)
