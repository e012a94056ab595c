"""Stand-in for the package's history loader (platform); keeps only what the system
calls.

`HistoryLoader(store, dividends).history(...)` cuts a window of stored bars by end,
bar count and start, folds `step` stored bars into one (counted back from the last
bar) and applies the price adjustment of the `factor` column.
"""
import datetime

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


def _fold(rows, names, step):
    """Folds groups of `step` rows, counted back from the last row (the first group
    may be shorter): "open" first, "close", "settle", "open_interest" and any other
    column last, "volume" and "turnover" summed and "high" / "low" the extremes,
    missing values skipped."""
    n = len(rows)
    if step <= 1 or n == 0:
        return rows
    head = n % step
    starts = np.arange(head, n, step)
    if head:
        starts = np.concatenate([[0], starts])
    ends = np.concatenate([starts[1:], [n]]) - 1
    out = rows[ends].copy()
    for j, name in enumerate(names):
        col = rows[:, j]
        if name == "open":
            out[:, j] = col[starts]
        elif name in ("volume", "turnover"):
            out[:, j] = np.add.reduceat(np.nan_to_num(col, nan=0.0), starts)
        elif name == "high":
            out[:, j] = np.fmax.reduceat(col, starts)
        elif name == "low":
            out[:, j] = np.fmin.reduceat(col, starts)
    return out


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
        times = rows[:, 0]
        stop = int(np.searchsorted(times, end_ns, side="right"))
        start_ns = to_ns(start)
        if start_ns is not None:
            first = int(np.searchsorted(times, start_ns, side="left"))
        elif bar_count is not None:
            first = max(stop - int(bar_count) * step, 0)
        else:
            first = 0
        window = rows[first:max(first, stop)]
        window = self._adjust(window, names, all_rows, adjust_type, fq_date)
        window = _fold(window, names, step)
        if start_ns is not None and bar_count:
            window = window[-int(bar_count):]
        wanted = names if fields is None else ([fields] if isinstance(fields, str) else list(fields))
        data = {}
        for name in wanted:
            data[name] = window[:, names.index(name)]
        return {"index": window[:, 0].astype(np.int64), "data": data}
