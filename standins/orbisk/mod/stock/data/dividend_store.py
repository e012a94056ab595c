"""Stand-in for the package's dividend store (platform); keeps only what the system
calls.

The records live in one bcolz table, "dividends.bcolz", beside the stock data
source's instrument list: one row per instrument and ex-date with the columns
`order_book_id` (text), `ex_date` (nanoseconds of the day's midnight) and the
record's eight values.
"""
import os

import numpy as np
import pandas as pd

from orbisk.mod.talvo import setting
from orbisk.mod.talvo.utils.tlbcolz import attach

FIELDS = ("ex_date", "amount", "dividend_ratio", "split_ratio", "allotment_price",
          "allotment_num", "consideration_cash", "consideration_num", "share_split_num")
FILE_NAME = "dividends.bcolz"


class DividendRecord(object):
    """One record; its values are attributes and items."""

    __slots__ = FIELDS + ("order_book_id",)

    def __init__(self, order_book_id, values):
        self.order_book_id = order_book_id
        for name, value in zip(FIELDS, values):
            setattr(self, name, value)

    def __getitem__(self, name):
        if name not in self.__slots__:
            raise KeyError(name)
        return getattr(self, name)

    def __repr__(self):
        return "DividendRecord(%s)" % ", ".join(
            "%s=%r" % (n, getattr(self, n)) for n in self.__slots__)


def _day(dt):
    return int(pd.Timestamp(dt).normalize().value)


class DividendStore(object):
    def __init__(self, path=None):
        self._path = path or os.path.join(setting.INFO_PATH, "stock", FILE_NAME)
        self._rows = None

    def _records(self):
        """{order_book_id: 2-D float array of the nine values, ex_date ascending}."""
        if self._rows is None:
            rows = {}
            if os.path.isdir(self._path):
                # Opened through the dataset accessor: metadata and chunks checked, a
                # table of Python objects refused.
                data = attach(self._path, "r")[:]
                ids = data["order_book_id"].astype(str)
                values = np.column_stack([data[n].astype(np.float64) for n in FIELDS])
                for oid in np.unique(ids):
                    part = values[ids == oid]
                    rows[oid] = part[np.argsort(part[:, 0], kind="stable")]
            self._rows = rows
        return self._rows

    def _on(self, order_book_id, dt, test):
        part = self._records().get(order_book_id)
        if part is None:
            return None
        day = _day(dt)
        for row in part[part[:, 0] == day]:
            if test(row):
                return DividendRecord(order_book_id, row.tolist())
        return None

    def get_dividends_with_ex_date(self, order_book_id, dt):
        """The cash dividend (carrying `amount`) going ex on the day of `dt`, or None."""
        return self._on(order_book_id, dt, lambda r: r[1] > 0)

    def get_splits_with_ex_date(self, order_book_id, dt):
        """The split (carrying `split_ratio`) going ex on the day of `dt`, or None."""
        return self._on(order_book_id, dt, lambda r: r[3] == r[3] and r[3] not in (0.0, 1.0))

    def get_stock_dividends_with_ex_date(self, order_book_id, dt):
        """The stock dividend (carrying `dividend_ratio`) going ex on the day of `dt`, or None."""
        return self._on(order_book_id, dt, lambda r: r[2] > 0)

    def get_pre_with_symbol(self, order_book_id, start, end):
        """The records with `start` <= ex_date <= `end` (nanoseconds) as rows of the nine
        values, or None."""
        part = self._records().get(order_book_id)
        if part is None:
            return None
        picked = part[(part[:, 0] >= int(start)) & (part[:, 0] <= int(end))]
        return [tuple(r) for r in picked.tolist()] or None
