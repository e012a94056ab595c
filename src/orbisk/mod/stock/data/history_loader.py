"""Stand-in for the package's history loader (platform); keeps only what the system
calls.

`HistoryLoader(store, dividends).history(...)` cuts a window of stored bars by end,
bar count and start, folds `step` stored bars into one (counted back from the last
bar) and applies the price adjustment of the `factor` column.
"""
import datetime
from bisect import bisect_left, bisect_right

import numpy as np
import pandas as pd

NAT = np.iinfo(np.int64).min
# Columns scaled by the adjustment factor.
PRICE_FIELDS = frozenset(["open", "high", "low", "close", "prev_close", "avg_price", "high_limit",
                          "low_limit", "settle", "prev_settle"])


def to_ns(value):
    """Nanoseconds of a time value; None and NaT give None."""
    if value is None:
        return None
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        value = int(value)
        return None if value == NAT else value
    ts = pd.Timestamp(value)
    return None if ts is pd.NaT else int(ts.value)


# Fold rule of a column for the data source's kernel: 0 last, 1 first, 2 sum, 3 maximum,
# 4 minimum.
_RULES = {"open": 1, "volume": 2, "turnover": 2, "high": 3, "low": 4}


class HistoryLoader(object):
    def __init__(self, store, dividends):
        self._store = store
        self._dividends = dividends

    def _adjust(self, rows, names, all_rows, adjust_type, fq_date):
        if adjust_type not in ("pre", "post") or "factor" not in names or not len(rows):
            return rows
        fi = names.index("factor")
        factor = rows[:, fi]
        if adjust_type == "post":
            scale = factor
        else:
            ref = to_ns(fq_date)
            if ref is None or not len(all_rows):
                base = all_rows[-1, fi] if len(all_rows) else 1.0
            else:
                k = int(np.searchsorted(all_rows[:, 0], ref, side="right")) - 1
                base = all_rows[max(k, 0), fi]
            scale = factor / base
        rows = rows.copy()
        for j, name in enumerate(names):
            if name in PRICE_FIELDS:
                rows[:, j] = rows[:, j] * scale
        return rows

    def history(self, order_book_id, end, bar_count, step, fields, skip_paused, adjust_type,
                start=None, fq_date=None, include_now=False):
        """{"index": bar times (int64 nanoseconds), "data": {field: values}}."""
        end_ns = to_ns(end)
        all_rows = np.asarray(self._store.get_bars(order_book_id, end_ns), dtype=np.float64)
        names = list(self._store.fields)
        all_rows = all_rows.reshape(-1, len(names))
        step = int(step)
        if step < 1:
            raise ValueError("step must be at least 1, not %d" % step)
        rows = all_rows
        if skip_paused and "is_paused" in names:
            rows = rows[rows[:, names.index("is_paused")] == 0]
        # Bisection straight over the time column (a strided view): no copy of it.
        times = rows[:, 0]
        stop = bisect_right(times, end_ns)
        start_ns = to_ns(start)
        if start_ns is not None:
            first = bisect_left(times, start_ns)
        elif bar_count is not None:
            first = max(stop - int(bar_count) * step, 0)
        else:
            first = 0
        window = rows[first:max(first, stop)]
        window = self._adjust(window, names, all_rows, adjust_type, fq_date)
        wanted = names if fields is None else ([fields] if isinstance(fields, str) else list(fields))
        columns = [names.index(name) for name in wanted]
        n = len(window)
        if step <= 1 or n == 0:
            index = window[:, 0].astype(np.int64)
            data = {name: window[:, j] for name, j in zip(wanted, columns)}
        else:
            # Only the asked columns are folded, in one pass of the data source's kernel.
            from orbisk.mod.stock.data.rapid_source import _fold_rows

            index, values = _fold_rows(window, step, columns, [_RULES.get(name, 0) for name in wanted])
            data = dict(zip(wanted, values))
        if start_ns is not None and bar_count:
            keep = int(bar_count)
            index = index[-keep:]
            data = {name: values[-keep:] for name, values in data.items()}
        return {"index": index, "data": data}
