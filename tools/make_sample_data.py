"""Writes a small, deterministic sample data tree under a data root.

    python tools/make_sample_data.py DATA_ROOT [--start 2005-01-01] [--end 2026-12-31]

DATA_ROOT is what the user configuration's `data.path` names (by default the
user's root directory ~/.pellix); the tree follows the layout the package reads:

    DATA_ROOT/pellix/stock/trading_dates.bcolz   trading dates (bcolz carray of int64
                                                 nanoseconds of each date's midnight)

The trading dates are the sessions of the Shanghai Stock Exchange from the
`exchange_calendars` package (a development dependency), so the sample calendar
has the real holidays.  Each part is written whole: it is built beside its target
and moved into place, so a reader never sees half of it.
"""
import argparse
import os
import shutil
import sys

import bcolz
import numpy as np
import pandas as pd

DEFAULT_START = "2005-01-01"
DEFAULT_END = "2026-12-31"
EXCHANGE = "XSHG"


def trading_dates(start=DEFAULT_START, end=DEFAULT_END):
    """Sessions of the Shanghai exchange from `start` to `end`, naive midnights."""
    import exchange_calendars

    calendar = exchange_calendars.get_calendar(EXCHANGE, start=start, end=end)
    sessions = pd.DatetimeIndex(calendar.sessions)
    if sessions.tz is not None:
        sessions = sessions.tz_localize(None)
    return sessions.normalize().as_unit("ns")


def _replace_dir(target, build):
    """Runs build(tmp) to make a directory, then moves it to `target` (replacing one)."""
    parent = os.path.dirname(target)
    os.makedirs(parent, exist_ok=True)
    tmp = "%s.tmp-%d" % (target, os.getpid())
    old = "%s.old-%d" % (target, os.getpid())
    shutil.rmtree(tmp, ignore_errors=True)
    try:
        build(tmp)
        if os.path.exists(target):
            os.rename(target, old)
        os.rename(tmp, target)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(old, ignore_errors=True)


def write_trading_dates(root, dates):
    """Writes the trading dates store of the stock data source; returns its path."""
    nanos = np.asarray(pd.DatetimeIndex(dates).as_unit("ns").asi8, dtype="int64")
    if len(nanos) and np.any(np.diff(nanos) <= 0):
        raise ValueError("trading dates must be strictly ascending")

    def build(path):
        carray = bcolz.carray(nanos, rootdir=path, mode="w")
        carray.flush()

    target = os.path.join(root, "pellix", "stock", "trading_dates.bcolz")
    _replace_dir(target, build)
    return target


# The parts of the tree, in writing order: (name, writer(root, dates) -> path).
# Instruments, bars of stocks, futures, options and an index come here as well.
PARTS = [
    ("trading dates", write_trading_dates),
]


# Bars of a few instruments, written through the dataset accessor:
# DATA_ROOT/tldata/<dataset>/<order_book_id> (bcolz carrays, column 0 the bar time in
# nanoseconds).  Daily bars cover every trading date; minute bars the last few.
BAR_INSTRUMENTS = [
    # (order_book_id, daily dataset, minute dataset, first price, session kind)
    ("000001.XSHE", "daily", "minute", 11.0, "stock"),
    ("600000.XSHG", "daily", "minute", 8.0, "stock"),
    ("IF2612.CCFX", "daily_futures", "minute_futures", 3800.0, "futures"),
    ("10006000.XSHG", "daily_option", "minute_option", 0.25, "stock"),
]
MINUTE_DAYS = 5


def _session_minutes(kind):
    """Minutes after midnight at which the day's minute bars close."""
    if kind == "futures":
        spans = [(9 * 60 + 1, 10 * 60 + 15), (10 * 60 + 31, 11 * 60 + 30), (13 * 60 + 31, 15 * 60),
                 (21 * 60 + 1, 23 * 60)]
    else:
        spans = [(9 * 60 + 31, 11 * 60 + 30), (13 * 60 + 1, 15 * 60)]
    return np.concatenate([np.arange(a, b + 1) for a, b in spans])


def _bar_rows(fields, times, first_price, seed):
    """Deterministic bars: a random walk of closes with opens, highs, lows and volumes
    around it; every other column a plausible constant or derived value."""
    rng = np.random.default_rng(seed)
    n = len(times)
    close = first_price * np.exp(np.cumsum(rng.normal(0.0, 0.01, n)))
    prev_close = np.concatenate([[first_price], close[:-1]])
    open_ = prev_close * (1 + rng.normal(0.0, 0.002, n))
    high = np.maximum(open_, close) * (1 + np.abs(rng.normal(0.0, 0.003, n)))
    low = np.minimum(open_, close) * (1 - np.abs(rng.normal(0.0, 0.003, n)))
    volume = np.round(rng.uniform(1e4, 1e6, n))
    known = {
        "trade_date": times, "date": times, "open": open_, "high": high, "low": low, "close": close,
        "volume": volume, "prev_close": prev_close, "turnover": volume * close,
        "avg_price": (high + low) / 2, "high_limit": np.round(prev_close * 1.1, 2),
        "low_limit": np.round(prev_close * 0.9, 2), "factor": np.ones(n), "is_paused": np.zeros(n),
        "is_st": np.zeros(n), "settle": close, "prev_settle": prev_close,
        "open_interest": np.round(rng.uniform(1e4, 5e4, n)),
        "quote_rate": (close / prev_close - 1) * 100,
    }
    rows = np.zeros((n, len(fields)))
    for j, name in enumerate(fields):
        if name in known:
            rows[:, j] = known[name]
    return rows


def write_bars(root, dates):
    """Writes the sample bars under `root`/tldata; returns that directory."""
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz

    target = os.path.join(root, "tldata")
    saved = TlBcolz.CACHE_PATH, TlBcolz._instance
    TlBcolz.CACHE_PATH, TlBcolz._instance = target, {}
    try:
        days = np.asarray(pd.DatetimeIndex(dates).as_unit("ns").asi8, dtype="int64")
        for seed, (symbol, daily, minute, price, kind) in enumerate(BAR_INSTRUMENTS):
            minutes = _session_minutes(kind).astype("int64") * 60 * 10**9
            recent = days[-MINUTE_DAYS:]
            minute_times = (recent[:, None] + minutes[None, :]).ravel()
            for name, times in ((daily, days), (minute, minute_times)):
                bz = TlBcolz(name)
                os.makedirs(bz.path, exist_ok=True)
                bz.delete(symbol, force=True)
                bz.create(symbol, _bar_rows(bz.fields, times.astype("float64"), price, seed))
    finally:
        TlBcolz.CACHE_PATH, TlBcolz._instance = saved
    return target


PARTS.append(("bars", write_bars))


def make_sample_data(root, start=DEFAULT_START, end=DEFAULT_END):
    """Writes every part under `root`; returns {part name: path written}."""
    dates = trading_dates(start, end)
    return {name: writer(root, dates) for name, writer in PARTS}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", help="data root (the configured data.path, or ~/.pellix)")
    parser.add_argument("--start", default=DEFAULT_START, help="first calendar date")
    parser.add_argument("--end", default=DEFAULT_END, help="last calendar date")
    args = parser.parse_args(argv)
    for name, path in make_sample_data(args.root, args.start, args.end).items():
        print("%-14s %s" % (name, path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
