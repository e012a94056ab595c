"""The close walk-back over 250 missing closes against a direct bcolz + NumPy
rendering, and the trading minutes of a futures day against a pandas
DatetimeIndex.searchsorted rendering (the ten-year minute column in memory on
both sides)."""
import os
import sys
import tempfile

import bcolz
import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _source_tree import MINUTE, daily_rows, open_source  # noqa: E402
from _timing import interleaved, row  # noqa: E402

STOCK = "600000.XSHG"
FUTURE = "RB2105.XSGE"
MISSING = 250


def futures_minutes(days):
    spans = [(9 * 60 + 1, 10 * 60 + 15), (10 * 60 + 31, 11 * 60 + 30), (13 * 60 + 31, 15 * 60),
             (21 * 60 + 1, 23 * 60)]
    minutes = np.concatenate([np.arange(a, b + 1) for a, b in spans]).astype("int64") * MINUTE
    return (np.asarray(days.asi8)[:, None] + minutes[None, :]).ravel()


def main():
    records = [{"order_book_id": STOCK, "type": "stock"}, {"order_book_id": FUTURE, "type": "futures"}]
    make_daily = daily_rows("2011-01-01", "2020-12-31")

    def with_gap(fields, days):
        rows = make_daily(fields, days)
        rows[-MISSING:, list(fields).index("close")] = np.nan
        return rows

    with tempfile.TemporaryDirectory() as root:
        source, days = open_source(root, records, {("daily", STOCK): with_gap})
        ins = source.instrument_dict[STOCK]
        path = os.path.join(root, "tldata", "daily", STOCK)
        close_at = list(source._frequncy_bars["stock_d"].fields).index("close")
        store = source._trading_dates
        day = pd.Timestamp("2020-12-31 15:00")

        def direct():
            rows = bcolz.open(path, mode="r")[:]
            times, closes = rows[:, 0], rows[:, close_at]
            calendar = store.get_trading_calendar().asi8
            at, i = day.value, int(np.searchsorted(calendar, day.normalize().value, side="left")) - 1
            while True:
                k = max(int(np.searchsorted(times, at, side="right")) - 1, 0)
                if closes[k] == closes[k]:
                    return closes[k]
                if i < 0:
                    return np.nan
                at, i = calendar[i], i - 1

        assert source.get_close_price(ins, day) == direct()
        a, b = interleaved([lambda: source.get_close_price(ins, day), direct], repeat=15, number=5)
        row("close walk-back over %d missing closes" % MISSING, a, b)

        # Trading minutes: the column in memory on both sides.
        span = days[(days >= pd.Timestamp("2011-01-01")) & (days <= pd.Timestamp("2020-12-31"))]
        column = futures_minutes(span).astype(np.float64).reshape(-1, 1)

        class InMemory(object):
            fields = ["trade_date"]

            def get_bars(self, order_book_id, dt, fields=None):
                return column

        source._frequncy_bars["futures_m"] = InMemory()
        index = pd.DatetimeIndex(column[:, 0].astype(np.int64).astype("datetime64[ns]"))
        rb = source.instrument_dict[FUTURE]
        when = pd.Timestamp("2020-06-15")

        def pandas_minutes():  # reads `when` at call time
            prev = source.get_pre_trade_date(when)
            start = prev.replace(hour=20, minute=0)
            end = when.replace(hour=15, minute=30)
            lo = index.searchsorted(start, side="left")
            hi = index.searchsorted(end, side="right")
            return set(index[lo:hi])

        assert source.get_trading_minutes_for(rb, when) == pandas_minutes()
        a, b = interleaved([lambda: source.get_trading_minutes_for(rb, when), pandas_minutes],
                           repeat=21, number=20)
        row("trading minutes of a futures day (%d rows in memory)" % len(column), a, b)
        # The same with no bar in the window: the cut alone, no time stamps to make.
        when = pd.Timestamp("2021-06-15")
        assert source.get_trading_minutes_for(rb, when) == pandas_minutes() == set()
        a, b = interleaved([lambda: source.get_trading_minutes_for(rb, when), pandas_minutes],
                           repeat=21, number=200)
        row("trading minutes, window cut alone (empty day)", a, b)


if __name__ == "__main__":
    main()
