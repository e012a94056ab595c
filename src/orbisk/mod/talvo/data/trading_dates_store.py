"""Stand-in for the package's trading-dates store (platform).

The file `trading_dates.bcolz` in a data source's root directory is a bcolz carray
of int64: each trading date's midnight as nanoseconds since 1970-01-01 on the naive
scale (the time scale of the datasets), in ascending order.
"""
import errno
import os

import bcolz
import numpy as np
import pandas as pd


class TradingDatesStore(object):
    """The trading calendar of one data source; the file is read once, here."""

    def __init__(self, f, path="stock"):
        if not os.path.isdir(f):
            raise FileNotFoundError(errno.ENOENT, "no trading dates file", f)
        nanos = np.asarray(bcolz.open(f, mode="r")[:], dtype="int64")
        self._dates = pd.DatetimeIndex(nanos.view("datetime64[ns]"))

    def get_trading_calendar(self):
        """Ascending trading dates, naive midnight time stamps."""
        return self._dates
