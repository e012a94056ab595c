"""The SQL result cache against the platform client and a loopback peer."""
import base64
import hashlib
import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.feather as feather
import pytest

from orbisk.mod.talvo import setting
from orbisk.mod.talvo.data import sql_cache_store
from orbisk.mod.talvo.data.sql_cache_store import SqlCacheStore
from orbisk.mod.talvo.utils.tlrpc import APIClient
from orbisk.utils.exception import APIException
from platform_peer import ACCOUNTS, Peer, sql_cache_store_route


def answer(query):
    """The service's result of a query: a small frame that names the query."""
    if query.startswith("empty"):
        return pd.DataFrame({"code": pd.Series([], dtype="object"), "value": pd.Series([], dtype="float64")})
    if query.startswith("objects"):
        return pd.DataFrame({"x": [1, "two"]})           # mixed column: feather refuses it
    n = len(query)
    return pd.DataFrame({"query": [query] * 3, "n": np.arange(3) + n, "v": np.linspace(0.5, 1.5, 3)})


def entry_name(query):
    return hashlib.md5(base64.b64encode(query.encode("utf-8"))).hexdigest()


# Every test starts and ends without a token kept from another.
pytestmark = pytest.mark.usefixtures("empty_token_cache")


@pytest.fixture
def info(tmp_path, monkeypatch):
    """The information directory, moved to a temporary folder."""
    path = tmp_path / "info" / "pellix"
    monkeypatch.setattr(setting, "INFO_PATH", str(path))
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path / "root"))
    os.makedirs(str(tmp_path / "root"))
    return path


@pytest.fixture
def peer(monkeypatch, info):
    """A loopback peer with the route, and a logged-in client in place of tl_api."""
    p = Peer()
    p.sql_calls = []
    p.routes["sql_cache_store"] = sql_cache_store_route(answer, p.sql_calls)
    client = APIClient(base_url=p.url)
    client.login("alice", ACCOUNTS["alice"])
    monkeypatch.setattr(sql_cache_store, "tl_api", client)
    yield p
    p.close()


def test_class_surface(info):
    assert SqlCacheStore.__doc__ == "\n    根据sql获取数据，将pg里面的基本信息存储为hdf文件\n    "
    cache = SqlCacheStore()
    assert cache.path == os.path.join(str(info), "extra_store.h5")
    assert not os.path.exists(cache.path)                      # nothing made before entering
    assert sql_cache_store.tl_api is sys.modules["orbisk.mod.talvo.utils.tlrpc"].tl_api


def test_enter_creates_directory_and_exit_lets_errors_pass(info):
    cache = SqlCacheStore()
    with cache as entered:
        assert entered is cache and os.path.isdir(cache.path)
    with cache:                                                   # existing: no error
        pass
    with pytest.raises(ZeroDivisionError):
        with SqlCacheStore():
            1 / 0
    assert cache.__exit__(None, None, None) is None


@pytest.mark.parametrize("query", ["select * from stock", "SELECT * FROM stock", "select *  from stock",
                                   "select '上证' as name"])
def test_one_call_per_query_text(peer, query):
    with SqlCacheStore() as cache:
        first = cache.read(query)
        second = cache.read(query)
    assert peer.sql_calls == [base64.b64encode(query.encode("utf-8")).decode("ascii")]
    pd.testing.assert_frame_equal(first, answer(query))
    pd.testing.assert_frame_equal(second, answer(query))
    entry = os.path.join(cache.path, entry_name(query))
    pd.testing.assert_frame_equal(feather.read_feather(entry), answer(query))
    assert os.listdir(cache.path) == [entry_name(query)]


def test_texts_differing_in_case_or_space_are_different_entries(peer):
    queries = ["select 1", "SELECT 1", "select  1", "select 1 "]
    with SqlCacheStore() as cache:
        for q in queries * 2:
            cache.read(q)
    assert len(peer.sql_calls) == 4 and sorted(os.listdir(cache.path)) == sorted(map(entry_name, queries))


def test_entry_written_by_pyarrow_is_answered_without_call(peer):
    frame = pd.DataFrame({"a": [1.5, 2.5], "b": ["x", "y"]})
    with SqlCacheStore() as cache:
        feather.write_feather(frame, os.path.join(cache.path, entry_name("select a, b")))
        pd.testing.assert_frame_equal(cache.read("select a, b"), frame)
    assert peer.sql_calls == []


def test_empty_frame_is_cached(peer):
    with SqlCacheStore() as cache:
        assert cache.read("empty result").empty
        got = cache.read("empty result")
    assert got.empty and list(got.columns) == ["code", "value"] and len(peer.sql_calls) == 1


def test_deleting_an_entry_asks_again(peer):
    with SqlCacheStore() as cache:
        cache.read("select 2")
        os.remove(os.path.join(cache.path, entry_name("select 2")))
        cache.read("select 2")
    assert len(peer.sql_calls) == 2


def test_unwritable_frame_leaves_nothing(peer):
    with SqlCacheStore() as cache:
        with pytest.raises(pa.ArrowException):
            cache.read("objects please")
        assert os.listdir(cache.path) == []
        with pytest.raises(pa.ArrowException):
            cache.read("objects please")
    assert len(peer.sql_calls) == 2                              # nothing was cached


def test_read_outside_block_without_directory(peer):
    cache = SqlCacheStore()
    with pytest.raises(FileNotFoundError):
        cache.read("select 3")
    assert len(peer.sql_calls) == 1 and not os.path.exists(cache.path)


def lz4_entry_declaring(size):
    """An LZ4-compressed entry whose one column's buffer declares `size` bytes
    once inflated (its 8-byte prefix) instead of the 8000 it holds."""
    sink = pa.BufferOutputStream()
    feather.write_feather(pa.table({"x": np.zeros(1000, dtype="int64")}), sink, compression="lz4")
    content = sink.getvalue().to_pybytes()
    prefix = (8000).to_bytes(8, "little")
    assert content.count(prefix) == 1
    return content.replace(prefix, size.to_bytes(8, "little"))


@pytest.mark.parametrize("damage", ["garbage", "truncated", "pandas metadata", "inflated size"])
def test_damaged_entry_is_logged_fetched_again_and_replaced(peer, damage, caplog):
    with SqlCacheStore() as cache:
        entry = os.path.join(cache.path, entry_name("select 4"))
        if damage == "garbage":
            with open(entry, "wb") as f:
                f.write(b"not a feather file")
        elif damage == "inflated size":
            # More memory than any machine has: Arrow's allocation fails.
            with open(entry, "wb") as f:
                f.write(lz4_entry_declaring(1 << 62))
        elif damage == "pandas metadata":
            # Sound to Arrow, but the frame's description in the schema is no JSON.
            table = pa.table({"x": [1, 2]}).replace_schema_metadata({b"pandas": b'{"columns": [}'})
            feather.write_feather(table, entry)
        else:
            cache.read("select 4")
            with open(entry, "r+b") as f:
                f.truncate(os.path.getsize(entry) // 2)
            peer.sql_calls.clear()
        with caplog.at_level("WARNING"):
            frame = cache.read("select 4")
    pd.testing.assert_frame_equal(frame, answer("select 4"))
    assert len(peer.sql_calls) == 1
    assert [r.getMessage() for r in caplog.records] == ["sql_cache_entry_refetched"]
    assert caplog.records[0].path == entry
    pd.testing.assert_frame_equal(feather.read_feather(entry), answer("select 4"))


@pytest.mark.parametrize("kind", ["directory", "fifo", "link"])
def test_entry_that_is_no_regular_file_is_an_error(peer, kind, tmp_path):
    with SqlCacheStore() as cache:
        entry = os.path.join(cache.path, entry_name("select 4"))
        if kind == "directory":
            os.mkdir(entry)
        elif kind == "fifo":
            os.mkfifo(entry)                   # opening it must not wait for a writer
        else:
            feather.write_feather(answer("select 4"), str(tmp_path / "elsewhere"))
            os.symlink(str(tmp_path / "elsewhere"), entry)
        started = time.monotonic()
        with pytest.raises(OSError):
            cache.read("select 4")
        assert time.monotonic() - started < 5
    assert peer.sql_calls == []


def test_service_failures_reach_the_caller_and_write_nothing(peer, monkeypatch):
    peer.routes["sql_cache_store"] = lambda args, user: (500, "查询失败".encode("utf-8"))
    with SqlCacheStore() as cache:
        with pytest.raises(APIException, match="查询失败"):
            cache.read("select 5")
        monkeypatch.setattr(sql_cache_store, "tl_api", APIClient(base_url=peer.url))
        sql_cache_store.tl_api.logout()
        with pytest.raises(APIException, match="账号未登录"):
            cache.read("select 5")
        assert os.listdir(cache.path) == []


def test_processes_missing_together_never_see_a_partial_entry(peer, info, tmp_path):
    rows = 400_000
    peer.routes["sql_cache_store"] = sql_cache_store_route(
        lambda q: pd.DataFrame({"a": np.arange(rows, dtype="float64"), "b": np.arange(rows) % 7}),
        peer.sql_calls)
    go = tmp_path / "go"
    code = textwrap.dedent("""
        import json, os, sys, time
        from orbisk.mod.talvo import setting
        setting.INFO_PATH = %(info)r
        setting.ROOT_PATH = %(root)r
        from orbisk.mod.talvo.data import sql_cache_store
        from orbisk.mod.talvo.utils.tlrpc import APIClient
        client = APIClient(base_url=%(url)r)
        client.login("alice", %(password)r)
        sql_cache_store.tl_api = client
        print("ready", flush=True)
        while not os.path.exists(%(go)r):
            time.sleep(0.005)
        with sql_cache_store.SqlCacheStore() as cache:
            frame = cache.read("select big")
        print(json.dumps([len(frame), float(frame["a"].sum())]), flush=True)
        open(sys.argv[1], "w").close()
        sys.stdin.read()                # kept running until the test has read the entry
    """) % {"info": str(info), "root": setting.ROOT_PATH, "url": peer.url,
            "password": ACCOUNTS["alice"], "go": str(go)}
    done = [tmp_path / ("done-%d" % i) for i in range(3)]
    procs = [subprocess.Popen([sys.executable, "-c", code, str(d)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for d in done]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    entry = os.path.join(str(info), "extra_store.h5", entry_name("select big"))
    go.touch()
    # Read the entry while the processes fill it, until each has its frame and
    # the entry has been read whole at least once.
    seen, deadline = 0, time.monotonic() + 120
    while (seen == 0 or not all(d.exists() for d in done)) and time.monotonic() < deadline:
        if any(p.poll() is not None for p in procs):
            break                                   # one failed: its error is reported below
        try:
            frame = feather.read_feather(entry)
        except FileNotFoundError:
            time.sleep(0.001)
            continue
        assert len(frame) == rows
        seen += 1
    for p in procs:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
        assert json.loads(out.strip().splitlines()[-1]) == [rows, float(rows * (rows - 1) / 2)]
    assert seen >= 1
    assert os.listdir(os.path.dirname(entry)) == [os.path.basename(entry)]   # no temporary left
    assert 1 <= len(peer.sql_calls) <= 3


# ---------------------------------------------------------------------------
# Entries of the first feather format: Arrow's reader trusts the file's own table
# of columns, so that table is checked before the reader opens the file.

def first_format(frame):
    sink = pa.BufferOutputStream()
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        feather.write_feather(frame, sink, version=1)
    return sink.getvalue().to_pybytes()


def column_tables(data):
    """(metadata start, [(column table, its field positions)]) of a first-format file."""
    import struct
    meta_size = struct.unpack_from("<i", data, len(data) - 8)[0]
    base = len(data) - 8 - meta_size

    def fields(t):
        vt = t - struct.unpack_from("<i", data, t)[0]
        size = struct.unpack_from("<H", data, vt)[0]
        return [t + off if off else None
                for off in struct.unpack_from("<%dH" % ((size - 4) // 2), data, vt + 4)]

    root = base + struct.unpack_from("<I", data, base)[0]
    columns = fields(root)[2]
    columns += struct.unpack_from("<I", data, columns)[0]
    out = []
    for k in range(struct.unpack_from("<I", data, columns)[0]):
        at = columns + 4 + 4 * k
        table = at + struct.unpack_from("<I", data, at)[0]
        out.append((table, fields(table)))
    return base, out


def values_table(data, column_fields):
    import struct
    at = column_fields[1]
    return at + struct.unpack_from("<I", data, at)[0]


FIRST_FORMAT = pd.DataFrame({
    "flag": [True, False, True], "small": np.array([1, -2, 3], "int8"), "code": np.array([7, 8, 9], "uint32"),
    "n": [1, 2, 3], "v": [0.5, np.nan, 2.5], "name": ["600000.XSHG", None, "中文"],
    "raw": [b"x", b"", b"yz"], "when": pd.to_datetime(["2020-01-02", "2021-03-04", None]),
    "zoned": pd.to_datetime(["2020-01-02", "2021-03-04", "2022-05-06"]).tz_localize("Asia/Shanghai"),
    "kind": pd.Categorical(["a", "b", "a"]),
})


@pytest.mark.parametrize("columns", [list(FIRST_FORMAT.columns), ["name"], ["kind", "when"], []])
def test_first_format_entries_are_answered_as_written(peer, columns):
    frame = FIRST_FORMAT[columns]
    with SqlCacheStore() as cache:
        entry = os.path.join(cache.path, entry_name("select first"))
        with open(entry, "wb") as f:
            f.write(first_format(frame))
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            got = cache.read("select first")
            want = feather.read_feather(entry)
    pd.testing.assert_frame_equal(got, want)
    assert peer.sql_calls == []


def category_without_levels():
    data = bytearray(first_format(pd.DataFrame({"kind": pd.Categorical(["a", "b"])})))
    _, [(table, fields)] = column_tables(bytes(data))
    import struct
    meta = fields[3] + struct.unpack_from("<I", data, fields[3])[0]
    vt = meta - struct.unpack_from("<i", data, meta)[0]
    data[vt + 4:vt + 6] = b"\0\0"          # the levels' field: absent
    return bytes(data)


def buffer_past_the_end():
    import struct
    data = bytearray(first_format(pd.DataFrame({"v": [1.5, 2.5]})))
    _, [(table, fields)] = column_tables(bytes(data))
    values = values_table(bytes(data), fields)
    vt = values - struct.unpack_from("<i", data, values)[0]
    offset = values + struct.unpack_from("<H", data, vt + 4 + 2 * 2)[0]
    data[offset:offset + 8] = struct.pack("<q", 1 << 40)
    return bytes(data)


def version_outside_its_table():
    """The table's version field moved past the root table onto a 2 further on
    (the column count): a reader that trusts the field table reads a version
    there, and with other offsets reads past the metadata (the fuzzer's crash)."""
    import struct
    data = bytearray(first_format(pd.DataFrame({"v": [1.5, 2.5], "w": [0.5, 1.0]})))
    base, _ = column_tables(bytes(data))
    root = base + struct.unpack_from("<I", data, base)[0]
    vt = root - struct.unpack_from("<i", data, root)[0]
    end = root + struct.unpack_from("<H", data, vt + 2)[0]
    two = next(at for at in range(end, len(data) - 12) if struct.unpack_from("<i", data, at)[0] == 2)
    data[vt + 4 + 2 * 3:vt + 6 + 2 * 3] = struct.pack("<H", two - root)
    return bytes(data)


# An entry the fuzzer made: Arrow's reader took it apart and crashed the process.
FUZZED = base64.b64decode(
    "RkVBMQAAAAAAAAAAAAAAAAEAAAAAAAAAAgAAAAAAAAADAAAAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAAADQPwAAAAAAAOA/AAAAAAAA6D8A"
    "AAAAAADwPxQAAAAAAAAADAAUAAAADAAEAAgADAAAAAEAAAB5AAAAEAAkAAcAAAAIABAAAAAYABAAAAAAAAAKMAAAAAAAAAAFAAAAAAAAACgA"
    "AAAAAAAAAAAAAAgADAAEAAgACAAAAAgAAAAcAAAAAQAAAHgAAAAQACAABwAAAIgAEAAAABgAEAAAAAgAAAAIAAAAHAAAAAEAAAB4AAAAEAAg"
    "AAcAAACIABAAAAAYABAAAAAAAAAECAAAAAAAAAAFAAAAAAAAACgAAAAAAAAAyAAAAEZFQTE=")


@pytest.mark.parametrize("make", [category_without_levels, buffer_past_the_end, version_outside_its_table,
                                  lambda: FUZZED],
                         ids=["category without levels", "buffer past the end", "version outside its table",
                              "fuzzed"])
def test_first_format_entry_that_lies_is_fetched_again(info, tmp_path, make):
    """Read in a child: without the check, Arrow's reader would crash it."""
    entry_dir = os.path.join(str(info), "extra_store.h5")
    os.makedirs(entry_dir)
    with open(os.path.join(entry_dir, entry_name("select lies")), "wb") as f:
        f.write(make())
    code = textwrap.dedent("""
        import logging, sys
        import pandas as pd
        from orbisk.mod.talvo import setting
        from orbisk.mod.talvo.data import sql_cache_store
        setting.INFO_PATH = sys.argv[1]
        class Service(object):
            def sql_cache_store(self, sql):
                return pd.DataFrame({"x": [1, 2, 3]})
        sql_cache_store.tl_api = Service()
        records = []
        handler = logging.Handler()
        handler.emit = lambda record: records.append((record.getMessage(), record.reason))
        logging.getLogger("pellix.system_log").addHandler(handler)
        with sql_cache_store.SqlCacheStore() as cache:
            print(cache.read("select lies")["x"].tolist(), records)
    """)
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", code, str(info)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("[1, 2, 3] [('sql_cache_entry_refetched', ")
