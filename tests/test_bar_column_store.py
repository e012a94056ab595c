"""The general bar reader over datasets written with the real bcolz."""
import os

import bcolz
import numpy as np
import pytest

from orbisk.mod.talvo.data import bar_column_store
from orbisk.mod.talvo.data.bar_column_store import BarColumnStore
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
from dataset_tree import BASE, MINUTE, dataset, plain_rows, tree  # noqa: F401

BAR_DATASETS = ["daily", "minute", "daily_fund", "daily_futures", "minute_futures", "daily_repo",
                "minute_repo", "daily_option", "minute_option"]


def stored(name, count, symbol="X"):
    bz = dataset(name)
    rows = plain_rows(len(bz.fields), count)
    bcolz.carray(rows, rootdir=bz.shm_path(symbol), mode="w").flush()
    return rows


def test_class_surface(tree):
    assert BarColumnStore.__doc__ == "\n    行情数据通用读取方式，缓存方式为bcolz\n    "
    store = BarColumnStore("daily")
    assert store.bz is TlBcolz("daily") and store.fields is TlBcolz("daily").fields
    with pytest.raises(KeyError, match="is not support"):
        BarColumnStore("weekly")


@pytest.mark.parametrize("name", BAR_DATASETS)
def test_get_bar_of_every_bar_dataset(tree, name):
    rows = stored(name, 6)
    store = BarColumnStore(name)
    bar = store.get_bar("X", int(rows[3, 0]))
    assert list(bar) == store.fields
    assert [float(v) for v in bar.values()] == rows[3].tolist()
    assert store.get_bar("X", int(rows[3, 0])) is not bar


@pytest.mark.parametrize("dt, row", [
    (BASE + 2 * MINUTE, 2),            # exactly a bar's time
    (BASE + 2 * MINUTE + 1, 2),        # between bars: the last at or before
    (BASE + 2 * MINUTE - MINUTE // 2, 1),
    (BASE - 10 * MINUTE, 0),           # before the first bar: the first bar
    (BASE + 99 * MINUTE, 4),           # after the last bar: the last bar
    (float(BASE + 3 * MINUTE), 3),
])
def test_get_bar_selection(tree, dt, row):
    rows = stored("minute", 5)
    assert BarColumnStore("minute").get_bar("X", dt)["close"] == rows[row, 4]


@pytest.mark.parametrize("dt", [None, "2023-11-14", object()])
def test_get_bar_time_that_cannot_be_placed(tree, dt):
    stored("minute", 5)
    assert BarColumnStore("minute").get_bar("X", dt) == {}


def test_get_bar_on_empty_and_missing_datasets(tree):
    bz = dataset("minute")
    bz.create("E", np.zeros((0, 10)))
    store = BarColumnStore("minute")
    assert store.get_bar("E", BASE) == {}
    with pytest.raises(FileNotFoundError):
        store.get_bar("missing", BASE)
    with pytest.raises(FileNotFoundError):
        store.get_bars("missing")


@pytest.mark.parametrize("damage, error", [
    ("delete", ValueError),             # bcolz: chunk file not found
    ("garble", RuntimeError),           # Blosc: cannot decompress
    ("unreadable", OSError),
])
def test_get_bar_reports_a_damaged_dataset(tree, damage, error):
    bz = dataset("minute")
    chunklen = 64
    bcolz.carray(plain_rows(10, chunklen * 4 + 3), rootdir=bz.shm_path("X"), chunklen=chunklen).flush()
    chunk = os.path.join(bz.shm_path("X"), "data", "__0.blp")
    if damage == "delete":
        os.remove(chunk)
    elif damage == "garble":
        with open(chunk, "r+b") as f:
            f.seek(16 + 16)            # past the bloscpack and Blosc headers
            f.write(b"\xff" * 64)
    else:
        os.remove(chunk)
        os.mkdir(chunk)                # a directory where the chunk file was
    store = BarColumnStore("minute")
    with pytest.raises(error):
        store.get_bar("X", BASE)
    # Bars in intact chunks still read.
    assert store.get_bar("X", BASE + (chunklen * 4 + 2) * MINUTE)["close"] == (chunklen * 4 + 2) * 1000 + 4.25


def test_object_dataset_refused(tree):
    bz = dataset("minute")
    bcolz.carray(np.array([1.0, "a"], dtype=object), rootdir=bz.shm_path("X")).flush()
    store = BarColumnStore("minute")
    for call in (lambda: store.get_bar("X", BASE), lambda: store.get_bars("X")):
        with pytest.raises(ValueError, match="Python objects"):
            call()


def test_get_bars_whole_and_sliced(tree):
    rows = stored("minute", 4)
    store = BarColumnStore("minute")
    for args, kwargs in [(("X",), {}), (("X", None), {}), (("X", []), {}), (("X",), {"dt": BASE})]:
        got = store.get_bars(*args, **kwargs)
        assert type(got) is bcolz.carray
        np.testing.assert_array_equal(got[:], rows)
    np.testing.assert_array_equal(store.get_bars("X", ["close", "open"]), rows[:, [4, 1]])
    np.testing.assert_array_equal(store.get_bars("X", fields=["close", "close"]), rows[:, [4, 4]])
    np.testing.assert_array_equal(store.slice_fields(rows, ["volume"]), rows[:, [5]])
    with pytest.raises(ValueError, match="not in list"):
        store.get_bars("X", ["close", "settle"])


def test_get_date_range(tree):
    rows = stored("daily", 7)
    store = BarColumnStore("daily")
    assert store.get_date_range("X") == (rows[0, 0], rows[6, 0])
    dataset("daily").create("E", np.zeros((0, 17)))
    with pytest.raises(IndexError):
        store.get_date_range("E")


def test_subclass_get_bars_takes_over(tree):
    rows = stored("minute", 5)
    calls = []

    class Completing(BarColumnStore):
        def get_bars(self, order_book_id, dt):
            calls.append((order_book_id, dt))
            return rows[:2]

    store = Completing("minute")
    assert store.get_bar("X", BASE + 4 * MINUTE)["close"] == rows[1, 4]
    assert calls == [("X", BASE + 4 * MINUTE)]
    with pytest.raises(TypeError):
        store.get_date_range("X")               # the completing get_bars needs dt


def test_get_bar_lets_the_bars_error_pass(tree):
    class Failing(BarColumnStore):
        def get_bars(self, order_book_id, **kwargs):
            raise KeyError("remote")

    with pytest.raises(KeyError, match="remote"):
        Failing("minute").get_bar("X", BASE)


def test_bisection_helper_is_read_through_the_module(tree, monkeypatch):
    stored("minute", 5)
    monkeypatch.setattr(bar_column_store, "get_divider_fdx", lambda array, dt: 99)
    assert BarColumnStore("minute").get_bar("X", BASE) == {}


def test_foreign_and_bare_objects_fail_cleanly(tree):
    bare = BarColumnStore.__new__(BarColumnStore)
    for call in (lambda: bare.get_bar("X", 1), lambda: bare.get_bars("X"),
                 lambda: BarColumnStore.get_bars(object(), "X"),
                 lambda: BarColumnStore.slice_fields(object(), np.zeros((1, 2)), ["a"])):
        with pytest.raises(AttributeError):
            call()


def test_sample_data_bars_read_back(tree, tmp_path):
    import pandas as pd

    from sample_source import load_generator
    gen = load_generator()
    days = pd.bdate_range("2024-03-01", "2024-03-29")
    written = gen.write_bars(str(tmp_path / "root"), days)
    assert TlBcolz.CACHE_PATH == str(tree)          # the tool restores the accessor's root
    TlBcolz.CACHE_PATH, TlBcolz._instance = written, {}
    for symbol, daily, minute, _, _ in gen.BAR_INSTRUMENTS:
        store = BarColumnStore(daily)
        first, last = store.get_date_range(symbol)
        assert (first, last) == (days[0].value, days[-1].value)
        bar = store.get_bar(symbol, days[3].value)
        assert bar["low"] <= min(bar["open"], bar["close"]) <= max(bar["open"], bar["close"]) <= bar["high"]
        times = BarColumnStore(minute).get_bars(symbol, ["trade_date"])[:, 0]
        assert np.all(np.diff(times) > 0) and times[0] > days[-5].value


@pytest.mark.parametrize("raised, absorbed", [
    (IndexError("index past the last row"), True),
    (TypeError("a time that cannot be compared"), True),
    (MemoryError(), False),
    (SystemError("error return without exception set"), False),
    (OSError(116, "dataset was written anew after it was opened"), False),
    (ValueError("dataset is damaged"), False),
])
def test_only_a_row_that_is_not_there_reads_as_no_bar(tree, monkeypatch, raised, absorbed):
    stored("minute", 5)

    def divider(array, dt):
        raise raised

    monkeypatch.setattr(bar_column_store, "get_divider_fdx", divider)
    store = BarColumnStore("minute")
    if absorbed:
        assert store.get_bar("X", BASE) == {}
    else:
        with pytest.raises(type(raised)):
            store.get_bar("X", BASE)


@pytest.mark.parametrize("sizes, storage, text", [
    ({"shape": [-3, 10]}, {}, "shape declares"),
    ({"nbytes": 80}, {}, "sizes declare"),
    ({}, {"chunklen": 0}, "chunklen 0"),
    ({}, {"dtype": "object"}, "Python objects"),
    ({}, {"dtype": "V16"}, "is not read"),
    ({}, {"dtype": "no such type"}, "unknown element type"),
])
def test_damaged_metadata_is_an_error_not_no_bar(tree, sizes, storage, text):
    import json

    stored("minute", 5)
    meta = os.path.join(dataset("minute").shm_path("X"), "meta")
    for name, changes in (("sizes", sizes), ("storage", storage)):
        with open(os.path.join(meta, name)) as f:
            data = json.load(f)
        data.update(changes)
        with open(os.path.join(meta, name), "w") as f:
            json.dump(data, f)
    with pytest.raises(ValueError, match=text):
        BarColumnStore("minute").get_bar("X", BASE)
