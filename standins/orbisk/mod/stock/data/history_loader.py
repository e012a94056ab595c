"""Stand-in for the package's history loader (platform); keeps only what the system
calls.

`HistoryLoader(store, dividends).history(...)` cuts a window of stored bars by end,
bar count and start, folds `step` stored bars into one (counted back from the last
bar) and applies the price adjustment of the `factor` column.  Only the window's
rows are read: its ends are found by bisection over the stored time column, and
paused bars are skipped by reading backwards until enough bars are found.
"""
import numpy as np
import pandas as pd

from orbisk.mod.talvo.utils.tlbcolz import read_rows, searchsorted

NAT = np.iinfo(np.int64).min
# Columns scaled by the adjustment factor.
PRICE_FIELDS = frozenset(["open", "high", "low", "close", "prev_close", "avg_price", "high_limit",
                          "low_limit", "settle", "prev_settle"])
# Rows read at first when paused bars are skipped; each further read doubles it.
_FIRST_BATCH = 256


def to_ns(value):
    """Nanoseconds of a time value; None and NaT give None."""
    if value is None:
        return None
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        value = int(value)
        return None if value == NAT else value
    ts = pd.Timestamp(value)
    return None if ts is pd.NaT else int(ts.value)


# How a column folds into a bar of several rows: 0 last, 1 first, 2 sum, 3 maximum,
# 4 minimum.
_RULES = {"open": 1, "volume": 2, "turnover": 2, "high": 3, "low": 4}


def fold(rows, step, columns, rules):
    """Bars of `step` rows of `rows` (two-dimensional, the bar time in column 0),
    grouped back from the newest row so that only the oldest group may be shorter:
    (bar times as int64, one array per column position of `columns` folded by its
    rule in `rules`).  A group's bar carries the time of its last row.  Sums add
    as numpy.add.reduceat does, with missing values as 0 and infinities as the
    largest finite values when a group's sum is not finite; maximum and minimum
    skip missing values."""
    rows = np.asarray(rows)
    if rows.dtype.kind not in "biuf":
        raise TypeError("bar rows must be numbers, not %s" % rows.dtype)
    if rows.ndim != 2 or rows.shape[1] < 1:
        raise ValueError("bar rows must be two-dimensional with a time column")
    step = int(step)
    if step < 1:
        raise ValueError("step must be at least 1, not %d" % step)
    columns, rules = [int(j) for j in columns], [int(r) for r in rules]
    if len(columns) != len(rules):
        raise ValueError("one rule per column")
    for j in columns:
        if not 0 <= j < rows.shape[1]:
            raise IndexError("column position %d out of range" % j)
    for rule in rules:
        if not 0 <= rule <= 4:
            raise ValueError("unknown fold rule %d" % rule)
    rows = rows.astype(np.float64, copy=False)
    n = len(rows)
    head = n % step
    starts = np.arange(head, n, step)
    if head:
        starts = np.concatenate([[0], starts])
    ends = np.concatenate([starts[1:], [n]]) - 1 if n else starts
    with np.errstate(invalid="ignore"):
        index = rows[ends, 0].astype(np.int64)
    values = []
    for j, rule in zip(columns, rules):
        column = rows[:, j]
        if not n:
            values.append(column[:0].copy())
        elif rule == 0:
            values.append(column[ends])
        elif rule == 1:
            values.append(column[starts])
        elif rule == 2:
            sums = np.add.reduceat(column, starts)
            if not np.isfinite(sums).all():
                sums = np.add.reduceat(np.nan_to_num(column), starts)
            values.append(sums)
        elif rule == 3:
            values.append(np.fmax.reduceat(column, starts))
        else:
            values.append(np.fmin.reduceat(column, starts))
    return index, values


class HistoryLoader(object):
    def __init__(self, store, dividends):
        self._store = store
        self._dividends = dividends

    @staticmethod
    def _read(bars, width, first, stop):
        return np.asarray(read_rows(bars, first, stop), dtype=np.float64).reshape(-1, width)

    def _rows(self, bars, width, first, stop, want, paused):
        """Rows from `first` up to `stop`; with `want`, the last `want` of them (bars
        before `first` are then not read).  With `paused` (a column position), only
        rows not paused: for `want`, read backwards from `stop` until enough."""
        if want is not None:
            first = max(stop - want, 0) if paused is None else 0
        if paused is None:
            return self._read(bars, width, first, max(first, stop))
        if want is None:
            rows = self._read(bars, width, first, max(first, stop))
            return rows[rows[:, paused] == 0]
        parts, found, hi, batch = [], 0, stop, max(want, _FIRST_BATCH)
        while found < want and hi > 0:
            lo = max(hi - batch, 0)
            part = self._read(bars, width, lo, hi)
            part = part[part[:, paused] == 0]
            parts.append(part)
            found += len(part)
            hi, batch = lo, batch * 2
        rows = np.concatenate(parts[::-1]) if parts else np.zeros((0, width))
        return rows[len(rows) - max(want, 0):] if want < len(rows) else rows

    def _adjust(self, rows, names, bars, adjust_type, fq_date):
        if adjust_type not in ("pre", "post") or "factor" not in names or not len(rows):
            return rows
        fi = names.index("factor")
        factor = rows[:, fi]
        if adjust_type == "post":
            scale = factor
        else:
            ref = to_ns(fq_date)
            total = len(bars)
            if not total:
                base = 1.0
            else:
                k = total - 1 if ref is None else max(searchsorted(bars, ref, "right") - 1, 0)
                base = self._read(bars, len(names), k, k + 1)[0, fi]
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
        bars = self._store.get_bars(order_book_id, end_ns)
        names = list(self._store.fields)
        step = int(step)
        if step < 1:
            raise ValueError("step must be at least 1, not %d" % step)
        stop = len(bars) if end_ns is None else searchsorted(bars, end_ns, "right")
        start_ns = to_ns(start)
        first = 0 if start_ns is None else searchsorted(bars, start_ns, "left")
        want = int(bar_count) * step if start_ns is None and bar_count is not None else None
        paused = names.index("is_paused") if skip_paused and "is_paused" in names else None
        window = self._rows(bars, len(names), first, stop, want, paused)
        window = self._adjust(window, names, bars, adjust_type, fq_date)
        wanted = names if fields is None else ([fields] if isinstance(fields, str) else list(fields))
        unknown = [name for name in wanted if name not in names]
        if unknown:
            raise ValueError("fields: %s %s of the bars of %s (they have %s)" % (
                ", ".join(repr(name) for name in unknown), "is no field" if len(unknown) == 1 else "are no fields",
                order_book_id, ", ".join(repr(name) for name in names)))
        columns = [names.index(name) for name in wanted]
        if step <= 1 or len(window) == 0:
            index = window[:, 0].astype(np.int64)
            data = {name: window[:, j] for name, j in zip(wanted, columns)}
        else:
            # Only the asked columns are folded.
            index, values = fold(window, step, columns, [_RULES.get(name, 0) for name in wanted])
            data = dict(zip(wanted, values))
        if start_ns is not None and bar_count:
            keep = int(bar_count)
            index = index[-keep:]
            data = {name: values[-keep:] for name, values in data.items()}
        return {"index": index, "data": data}
