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
