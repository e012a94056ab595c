"""Data roots for the data-source benchmarks: the bench-size sample tree (ten years
of minute bars, written once under build/ and kept while the generator is
unchanged), and throw-away roots of the sample trading dates, an instrument list
and bars written through the dataset accessor."""
import hashlib
import importlib.util
import os
import pickle
import shutil

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
MINUTE = 60 * 10**9


def generator():
    spec = importlib.util.spec_from_file_location(
        "make_sample_data_bench", os.path.join(os.path.dirname(HERE), "tools", "make_sample_data.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


TREE = os.path.join(os.path.dirname(HERE), "build", "bench-tree")


def bench_tree():
    """The data root of the bench-size sample tree, written when missing or when the
    generator changed since it was written."""
    tool = os.path.join(os.path.dirname(HERE), "tools", "make_sample_data.py")
    with open(tool, "rb") as f:
        stamp = hashlib.sha1(f.read()).hexdigest()
    mark = os.path.join(TREE, ".written-by")
    if not os.path.exists(mark) or open(mark).read() != stamp:
        shutil.rmtree(TREE, ignore_errors=True)
        generator().make_sample_data(TREE, size="bench")
        with open(mark, "w") as f:
            f.write(stamp)
    return TREE


def use_tree(root):
    """The one data source made anew over the tree at `root`, the settings and the
    dataset accessor pointed at it."""
    from orbisk.mod.talvo import setting
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz

    setting.INFO_PATH = os.path.join(root, "pellix")
    TlBcolz.CACHE_PATH = os.path.join(root, "tldata")
    TlBcolz._instance = {}
    from orbisk.mod.stock.data.rapid_source import RapidSource
    if "_instance" in vars(RapidSource):
        del RapidSource._instance
    return RapidSource()


def bisect_right(array, value):
    """Rows of `array` whose first value is at or before `value`, found as a Python
    programmer finds them in a bcolz array: bisection through its indexing."""
    lo, hi = 0, len(array)
    while lo < hi:
        mid = (lo + hi) // 2
        if array[mid][0] <= value:
            lo = mid + 1
        else:
            hi = mid
    return lo


def session_minutes():
    spans = [(9 * 60 + 31, 11 * 60 + 30), (13 * 60 + 1, 15 * 60)]
    return np.concatenate([np.arange(a, b + 1) for a, b in spans]).astype("int64") * MINUTE


def open_source(root, records, bars):
    """Writes the trading dates, `records` (plain dicts) and `bars` ({(dataset, id):
    rows}) under `root` and returns the data source over them with the days."""
    from orbisk.mod.talvo import setting
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz

    gen = generator()
    days = gen.trading_dates()
    gen.write_trading_dates(root, days)
    info = os.path.join(root, "pellix")
    with open(os.path.join(info, "stock", "instruments.pk"), "wb") as f:
        pickle.dump(records, f)
    TlBcolz.CACHE_PATH = os.path.join(root, "tldata")
    TlBcolz._instance = {}
    for (dataset, oid), make in bars.items():
        bz = TlBcolz(dataset)
        os.makedirs(bz.path, exist_ok=True)
        bz.create(oid, make(bz.fields, days))
    setting.INFO_PATH = info
    from orbisk.mod.stock.data.rapid_source import RapidSource
    if "_instance" in vars(RapidSource):
        del RapidSource._instance
    return RapidSource(), days


def rows_at(fields, times, seed=1):
    rng = np.random.default_rng(seed)
    rows = rng.random((len(times), len(fields))) * 10.0 + 1.0
    rows[:, 0] = times.astype("float64")
    return rows


def daily_rows(first, last, seed=1):
    def make(fields, days):
        d = days[(days >= pd.Timestamp(first)) & (days <= pd.Timestamp(last))]
        return rows_at(fields, np.asarray(d.asi8), seed)
    return make


def minute_rows(first, last, seed=2):
    def make(fields, days):
        d = np.asarray(days[(days >= pd.Timestamp(first)) & (days <= pd.Timestamp(last))].asi8)
        return rows_at(fields, (d[:, None] + session_minutes()[None, :]).ravel(), seed)
    return make
