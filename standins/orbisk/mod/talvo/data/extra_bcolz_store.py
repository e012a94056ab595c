"""Stand-in for the package's extra column store (platform); keeps only what the
system calls.

`ExtraBcolzStore(name)` reads the per-instrument datasets of one dataset kind of
the tree through the dataset accessor and answers column mappings: name ->
one-dimensional array of the selected rows, in stored order.  Rows are found by
bisection over the stored time column and only the selected rows are read.
"""
import numpy as np

from orbisk.mod.talvo.utils.tlbcolz import TlBcolz, read_rows, searchsorted

NAT = np.iinfo(np.int64).min


class ExtraBcolzStore(object):
    def __init__(self, name):
        self._bz = TlBcolz(name)
        self.fields = self._bz.fields

    def _columns(self, opened, fields, start, stop):
        rows = read_rows(opened, start, stop)
        out = {}
        for name in fields:
            j = self.fields.index(name)
            out[name] = rows[:, j] if self._bz.single else rows[rows.dtype.names[j]]
        return out

    def history_bars(self, order_book_id, fields, bar_count, end):
        """The last `bar_count` rows whose time is at or before `end` (nanoseconds)."""
        opened = self._bz.attach(order_book_id, "r")
        stop = searchsorted(opened, end, "right")
        return self._columns(opened, fields, max(stop - int(bar_count), 0), stop)

    def date_range_bars(self, order_book_id, fields, start, end):
        """The rows whose time lies from `start` to `end` (nanoseconds, both included);
        NaT's value as `start` means from the first row."""
        opened = self._bz.attach(order_book_id, "r")
        first = 0 if start == NAT else searchsorted(opened, start, "left")
        stop = searchsorted(opened, end, "right")
        return self._columns(opened, fields, first, max(first, stop))

    def get_bar(self, order_book_id, dt):
        """The row at or before `dt` (nanoseconds) as {field: value}; None when there
        is none."""
        opened = self._bz.attach(order_book_id, "r")
        k = searchsorted(opened, dt, "right") - 1
        if k < 0:
            return None
        cols = self._columns(opened, self.fields, k, k + 1)
        return {name: values[0] for name, values in cols.items()}

    def get_bars(self, order_book_id, fields):
        """Every stored row, the columns of `fields`."""
        opened = self._bz.attach(order_book_id, "r")
        return self._columns(opened, fields, 0, len(opened))
