"""Daily lookups of the data source, read from disk on the bench-size tree, against
what a Python programmer writes with bcolz and pandas for the same answer.

The close walk-back steps over a suspension of about 270 trading days without a
close; the direct rendering reads the daily rows up to the day and takes the last
close there is.  The trading minutes of a real futures day (night session of the
evening before, day session): the data source reads the contract's whole time
column, as it is asked to; so does the rendering, which then cuts the day with
DatetimeIndex.searchsorted.  The same day with the column in memory on both sides
shows the cut and the session arithmetic alone."""
import os
import sys

import bcolz
import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _source_tree import bench_tree, use_tree  # noqa: E402
from _timing import interleaved, row  # noqa: E402

STOCK = "600010.XSHG"        # no close from 2019-11-01 to 2020-11-30
FUTURE = "rb1910.XSGE"
DAY = pd.Timestamp("2019-06-12")


def main():
    root = bench_tree()
    source = use_tree(root)
    stock = source.instrument_dict[STOCK]
    path = os.path.join(root, "tldata", "daily", STOCK)
    close_at = list(source._frequncy_bars["stock_d"].fields).index("close")
    day = pd.Timestamp("2020-11-30 15:00")

    def direct_close():
        opened = bcolz.open(path, "r")
        times = opened[:, 0]                          # a daily dataset: small enough to read whole
        stop = int(np.searchsorted(times, day.value, side="right"))
        closes = opened[:stop, close_at]
        known = closes[~np.isnan(closes)]
        return known[-1] if len(known) else np.nan

    assert source.get_close_price(stock, day) == direct_close()
    a, b = interleaved([lambda: source.get_close_price(stock, day), direct_close], repeat=15, number=5)
    row("close walk-back over a 270-day suspension, from disk, vs bcolz + NumPy", a, b)

    future = source.instrument_dict[FUTURE]
    minutes_path = os.path.join(root, "tldata", "minute_futures", FUTURE)

    def cut(index):
        prev = source.get_pre_trade_date(DAY)
        lo = index.searchsorted(prev.replace(hour=20, minute=0), side="left")
        hi = index.searchsorted(DAY.replace(hour=15, minute=30), side="right")
        return set(index[lo:hi])

    def pandas_minutes():
        times = bcolz.open(minutes_path, "r")[:, 0]
        return cut(pd.DatetimeIndex(times.astype(np.int64).astype("datetime64[ns]")))

    got = source.get_trading_minutes_for(future, DAY)
    assert got == pandas_minutes() and len(got) > 300
    a, b = interleaved([lambda: source.get_trading_minutes_for(future, DAY), pandas_minutes], repeat=15, number=5)
    row("trading minutes of a futures day, its year of minutes read whole from disk, vs bcolz + "
        "DatetimeIndex.searchsorted", a, b)

    column = bcolz.open(minutes_path, "r")[:, :1]
    index = pd.DatetimeIndex(column[:, 0].astype(np.int64).astype("datetime64[ns]"))

    class InMemory(object):
        fields = ["trade_date"]

        def get_bars(self, order_book_id, dt, fields=None):
            return column

    source._frequncy_bars["futures_m"] = InMemory()
    assert source.get_trading_minutes_for(future, DAY) == cut(index)
    a, b = interleaved([lambda: source.get_trading_minutes_for(future, DAY), lambda: cut(index)],
                       repeat=21, number=20)
    row("trading minutes of a futures day, column in memory on both sides, vs "
        "DatetimeIndex.searchsorted", a, b)


if __name__ == "__main__":
    main()
