"""A throw-away data root for the data-source benchmarks: the sample trading
dates, an instrument list and bars written through the dataset accessor."""
import importlib.util
import os
import pickle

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
