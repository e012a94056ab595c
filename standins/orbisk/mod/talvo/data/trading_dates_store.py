"""Stand-in for the package's trading-dates store (platform).

The file `trading_dates.bcolz` in a data source's root directory is a bcolz carray
of int64: each trading date's midnight as nanoseconds since 1970-01-01 on the naive
scale (the time scale of the datasets), in ascending order.  It is opened through
the dataset accessor (its metadata and chunks checked) and refused when it holds
anything else: another element type, a time that is not a midnight, a date out of
order or twice.
"""
import errno
import os

import numpy as np
import pandas as pd

from orbisk.mod.talvo import setting
from orbisk.mod.talvo.utils.tlbcolz import attach

DAY_NS = 86400 * 10**9


def missing_text(path):
    """What a missing trading dates file says: where the data tree's root comes from
    and where in it the file lies."""
    return ("no trading dates file (the data tree's root is the folder named by the key data.path "
            "of %s, else %s; the trading dates lie in <root>/pellix/%s/trading_dates.bcolz; the root "
            "now is %s)" % (setting.confile.path, setting.ROOT_PATH, path, os.path.dirname(setting.INFO_PATH)))


class TradingDatesStore(object):
    """The trading calendar of one data source; the file is read once, here."""

    def __init__(self, f, path="stock"):
        if not os.path.isdir(f):
            raise FileNotFoundError(errno.ENOENT, missing_text(path), f)
        opened = attach(f, "r")
        if opened.dtype != np.dtype("int64") or opened.ndim != 1:
            raise ValueError("trading dates file %s holds %s, not one int64 per date" % (f, opened.dtype))
        nanos = np.asarray(opened[:], dtype="int64")
        off = np.flatnonzero(nanos % DAY_NS)
        if len(off):
            raise ValueError("trading dates file %s holds %s, which is no midnight"
                             % (f, pd.Timestamp(int(nanos[off[0]]))))
        back = np.flatnonzero(np.diff(nanos) <= 0)
        if len(back):
            raise ValueError("trading dates file %s is not strictly ascending: %s follows %s"
                             % (f, pd.Timestamp(int(nanos[back[0] + 1])).date(),
                                pd.Timestamp(int(nanos[back[0]])).date()))
        self._dates = pd.DatetimeIndex(nanos.view("datetime64[ns]"))

    def get_trading_calendar(self):
        """Ascending trading dates, naive midnight time stamps."""
        return self._dates
