"""Candles through the research candle query against pandas resample of the same
bars, bars in memory on both sides: 5, 15, 30 and 60 minutes (and 18 through the
price function) from one year of one-minute bars; weeks, months and years from
twenty years of daily bars."""
import importlib.util
import os
import sys
import tempfile

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from _timing import interleaved, row  # noqa: E402

from orbisk.mod.talvo import setting  # noqa: E402
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz  # noqa: E402

SECURITY = "600010.XSHG"
FIELDS = ["open", "high", "low", "close", "volume", "turnover"]
AGG = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum", "turnover": "sum"}


def sample_tree(root):
    spec = importlib.util.spec_from_file_location("make_sample_data",
                                                  os.path.join(os.path.dirname(HERE), "tools", "make_sample_data.py"))
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    gen.make_sample_data(root)
    setting.INFO_PATH = os.path.join(root, "pellix")
    TlBcolz.CACHE_PATH = os.path.join(root, "tldata")
    TlBcolz._instance = {}


def walk(fields, times, seed):
    rng = np.random.default_rng(seed)
    n = len(times)
    close = 10 * np.exp(np.cumsum(rng.normal(0, 0.001, n)))
    data = {"open": close * (1 + rng.normal(0, 0.0005, n)), "close": close}
    data["high"] = np.maximum(data["open"], close) * 1.001
    data["low"] = np.minimum(data["open"], close) * 0.999
    data["volume"] = np.round(rng.uniform(100, 10000, n))
    data["turnover"] = data["volume"] * close
    rows = np.zeros((n, len(fields)))
    rows[:, 0] = times
    for j, name in enumerate(fields):
        if name in data:
            rows[:, j] = data[name]
        elif name == "factor":
            rows[:, j] = 1.0
    return rows


class MemoryStore(object):
    """The minute store answering from one array in memory."""

    def __init__(self, fields, rows):
        self.fields = fields
        self.rows = rows

    def get_bars(self, order_book_id, dt=None):
        return self.rows


def minute_bars(lab):
    days = pd.DatetimeIndex(lab.data_proxy._data_source.get_trading_calendar())
    days = days[(days >= "2020-01-01") & (days <= "2020-12-31")].as_unit("ns")
    session = np.concatenate([np.arange(9 * 60 + 31, 11 * 60 + 31), np.arange(13 * 60 + 1, 15 * 60 + 1)])
    times = (days.asi8[:, None] + session[None, :] * 60 * 10**9).ravel()
    fields = list(TlBcolz.name_config["minute"]["fields"])
    rows = walk(fields, times.astype(float), 1)
    loaders = lab.data_proxy._data_source._frequncy_loader
    loaders["stock_m"]._store = MemoryStore(fields, rows)
    frame = pd.DataFrame({f: rows[:, fields.index(f)] for f in FIELDS},
                         index=pd.DatetimeIndex(times.astype("datetime64[ns]")))
    return frame


def main():
    with tempfile.TemporaryDirectory() as root:
        sample_tree(root)
        from orbisk.mod.stock import lab_api as lab

        bars = minute_bars(lab)
        end = "20201231 14:57:00"
        upto = bars[bars.index <= pd.Timestamp("2020-12-31 14:57")]
        for step in (5, 15, 30, 60):
            count = len(upto) // step
            # Unadjusted on both sides: pandas folds the stored prices as they are.
            ours_fn = lambda: lab.get_candle_stick_future(SECURITY, end, "%dm" % step, FIELDS, fq=None,
                                                          bar_count=count)
            theirs_fn = lambda: upto.resample("%dmin" % step, closed="right", label="right").agg(AGG)
            got = ours_fn()
            assert len(got) == count and list(got.columns) == FIELDS
            ours, theirs = interleaved([ours_fn, theirs_fn], repeat=15, number=3)
            row("candles %dm of a year of minutes" % step, ours, theirs)
        count = len(upto) // 18
        ours, theirs = interleaved([
            lambda: lab.get_price(SECURITY, None, end, "18m", FIELDS, False, None, bar_count=count),
            lambda: upto.resample("18min", closed="right", label="right").agg(AGG)], repeat=15, number=3)
        row("candles 18m through get_price", ours, theirs)

        days = pd.DatetimeIndex(lab.data_proxy._data_source.get_trading_calendar())
        days = days[(days >= "2006-01-01") & (days <= "2025-12-31")].as_unit("ns")
        daily = pd.DataFrame({f: walk(["trade_date"] + FIELDS, days.asi8.astype(float), 2)[:, j + 1]
                              for j, f in enumerate(FIELDS)}, index=days)
        stamps = daily.index.asi8

        def loaded(security, start, stop, fre_step, fields, skip_paused, fq, bar_count=0, is_panel=False):
            i = np.searchsorted(stamps, pd.Timestamp(start).value, side="left")
            j = np.searchsorted(stamps, pd.Timestamp(stop).value, side="right")
            return daily.iloc[i:j]

        lab.get_price = loaded
        for word, rule, count in (("week", "W-SUN", 1044), ("month", "ME", 240), ("year", "YE", 20)):
            ours_fn = lambda: lab.get_candle_stick_future(SECURITY, "20251231", word, FIELDS, fq=None,
                                                          bar_count=count)
            theirs_fn = lambda: daily.resample(rule).agg(AGG)
            got = ours_fn()
            assert 0 < len(got) <= count
            ours, theirs = interleaved([ours_fn, theirs_fn], repeat=15, number=3)
            row("%s candles of twenty years of days" % word, ours, theirs)


if __name__ == "__main__":
    main()
