"""Candles of the research candle query read from disk on the bench-size tree,
against reading the same rows with bcolz and aggregating them with pandas.

Minute candles (5, 15, 30, 60 minutes, and 18 through the price function) of a
year of one-minute bars: the rows read with bcolz (their positions known) and
grouped as the candle query groups them, `step` bars counted back from the newest,
each candle stamped with its last bar.  Week, month and year candles of ten and of
twenty years of daily bars: the faster of pandas `resample` and a group-by of calendar periods,
the candle stamped with the last bar of its period."""
import os
import sys

import bcolz
import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from _source_tree import bench_tree, use_tree  # noqa: E402
from _timing import interleaved, row  # noqa: E402

SECURITY = "600036.XSHG"
FIELDS = ["open", "high", "low", "close", "volume", "turnover"]
AGG = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum", "turnover": "sum"}


def positions(path, first, last):
    times = bcolz.open(path, "r")[:, 0]
    return int(np.searchsorted(times, pd.Timestamp(first).value)), \
        int(np.searchsorted(times, pd.Timestamp(last).value, side="right"))


def read_frame(path, fields, start, stop):
    rows = bcolz.open(path, "r")[start:stop]
    index = pd.DatetimeIndex(rows[:, 0].astype(np.int64).astype("datetime64[ns]"))
    return pd.DataFrame(rows[:, [fields.index(f) for f in FIELDS]], index=index, columns=FIELDS)


def minute_candles(lab, root):
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz

    path = os.path.join(root, "tldata", "minute", SECURITY)
    fields = list(TlBcolz.name_config["minute"]["fields"])
    end = "20201231 15:00:00"
    first, stop = positions(path, "2020-01-01", "2020-12-31 15:00")
    for step in (5, 15, 30, 60, 18):
        count = (stop - first) // step
        start = stop - count * step

        def pandas_candles():
            bars = read_frame(path, fields, start, stop)
            groups = np.arange(len(bars)) // step
            candles = bars.groupby(groups).agg(AGG)
            candles.index = bars.index[step - 1::step]
            return candles

        if step == 18:
            def ours():
                return lab.get_price(SECURITY, None, end, "18m", FIELDS, False, None, bar_count=count)
            measure = "candles 18m of a year of minutes through get_price"
        else:
            def ours():
                return lab.get_candle_stick_future(SECURITY, end, "%dm" % step, FIELDS, fq=None, bar_count=count)
            measure = "candles %dm of a year of minutes" % step
        pd.testing.assert_frame_equal(ours(), pandas_candles(), check_freq=False, check_names=False)
        a, b = interleaved([ours, pandas_candles], repeat=15, number=3)
        row("%s, from disk, vs bcolz + pandas group-by" % measure, a, b)


def calendar_candles(lab, root):
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz

    path = os.path.join(root, "tldata", "daily", SECURITY)
    fields = list(TlBcolz.name_config["daily"]["fields"])
    end = "20201231"
    for years, word, count, period, rule in ((10, "week", 522, "W-SUN", "W-SUN"), (10, "month", 120, "M", "ME"),
                                             (10, "year", 10, "Y", "YE"), (20, "week", 1044, "W-SUN", "W-SUN"),
                                             (20, "month", 240, "M", "ME"), (20, "year", 20, "Y", "YE")):
        windows = {"week": lab.get_wek_interval, "month": lab.get_mon_interval, "year": lab.get_yea_interval}
        oldest = windows[word](end, count)[0][0]
        start, stop = positions(path, oldest, "2020-12-31")

        def ours():
            return lab.get_candle_stick_future(SECURITY, end, word, FIELDS, fq=None, bar_count=count)

        def resampled():
            bars = read_frame(path, fields, start, stop)
            return bars.resample(rule).agg(AGG).dropna(subset=["close"])

        def grouped():
            bars = read_frame(path, fields, start, stop)
            keys = bars.index.to_period(period)
            candles = bars.groupby(keys).agg(AGG)
            candles.index = pd.DatetimeIndex(bars.index.to_series().groupby(keys).last().to_numpy())
            return candles

        got = ours()
        pd.testing.assert_frame_equal(got, grouped(), check_freq=False, check_names=False)
        np.testing.assert_array_equal(got.to_numpy(), resampled().to_numpy())
        a, b, c = interleaved([ours, resampled, grouped], repeat=15, number=3)
        row("%s candles of %s years of days, from disk, vs the faster of bcolz + resample (%s) and "
            "bcolz + period group-by (%s)" % (word, {10: "ten", 20: "twenty"}[years], "%.3g ms" % (b * 1e3),
                                              "%.3g ms" % (c * 1e3)), a, min(b, c))


def main():
    root = bench_tree()
    use_tree(root)
    from orbisk.mod.stock import lab_api as lab

    from orbisk.mod.stock.data.data_proxy import DataProxy
    from orbisk.mod.stock.data.rapid_source import RapidSource
    lab.data_proxy = DataProxy(RapidSource())
    minute_candles(lab, root)
    calendar_candles(lab, root)


if __name__ == "__main__":
    main()
