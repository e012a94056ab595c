"""The data source's previous, next and own trading date against a pandas
DatetimeIndex.searchsorted rendering over the same store calendar."""
import os
import sys
import tempfile

import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _source_tree import open_source  # noqa: E402
from _timing import interleaved, row  # noqa: E402


def main():
    with tempfile.TemporaryDirectory() as root:
        source, days = open_source(root, [], {})
        store = source._trading_dates
        moments = list(pd.date_range("2006-01-01 09:00", "2026-06-30", periods=200)
                       + pd.Timedelta(minutes=7))

        def py_pre(t):
            cal = store.get_trading_calendar()
            i = cal.searchsorted(pd.Timestamp(t.date()), side="left")
            return cal[i - 1] if i > 0 else None

        def py_after(t):
            cal = store.get_trading_calendar()
            i = cal.searchsorted(pd.Timestamp(t.date()), side="right")
            return cal[i] if i < len(cal) else None

        def py_trading_date(t):
            t = pd.Timestamp(t)
            if t > t.replace(hour=20, minute=0):
                return py_after(t).date()
            return t.date()

        for t in moments:
            assert source.get_pre_trade_date(t) == py_pre(t)
            assert source.get_after_trade_date(t) == py_after(t)
            assert source.get_trading_date(t) == py_trading_date(t)

        for name, ours, theirs in (
                ("previous trading date", source.get_pre_trade_date, py_pre),
                ("next trading date", source.get_after_trade_date, py_after),
                ("own trading date", source.get_trading_date, py_trading_date)):
            a, b = interleaved([lambda: [ours(t) for t in moments], lambda: [theirs(t) for t in moments]],
                               repeat=15, number=5)
            row("%s (per call)" % name, a / len(moments), b / len(moments))


if __name__ == "__main__":
    main()
