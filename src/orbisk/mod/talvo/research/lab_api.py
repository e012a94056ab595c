"""Stand-in for the package's research module (platform): the trading days of the
local data tree."""
import os

from orbisk.mod.talvo import setting


def get_all_trade_days():
    """All trading days, ascending, as a DatetimeIndex of naive midnights.

    Read from `<INFO_PATH>/stock/trading_dates.bcolz`; FileNotFoundError when the
    data tree holds none (tools/make_sample_data.py writes a sample tree).
    """
    # Imported here: the store needs pandas and bcolz, which importing the calendar
    # helpers should not load.
    from orbisk.mod.talvo.data.trading_dates_store import TradingDatesStore
    f = os.path.join(setting.INFO_PATH, "stock", "trading_dates.bcolz")
    return TradingDatesStore(f).get_trading_calendar()


# Exchange suffixes of the platform's index codes ("000300.SH") and the data tree's.
_EXCHANGE_SUFFIX = {"SH": "XSHG", "SZ": "XSHE"}
# Column order of the `daily` dataset (one float64 row per bar, time in nanoseconds).
_DAILY_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "is_paused",
                 "high_limit", "low_limit", "quote_rate", "turnover_rate", "amp_rate",
                 "factor", "avg_price", "prev_close", "turnover", "is_st"]


def _order_book_id(symbol):
    code, _, suffix = symbol.rpartition(".")
    return "%s.%s" % (code, _EXCHANGE_SUFFIX[suffix]) if suffix in _EXCHANGE_SUFFIX else symbol


def get_price(symbol, start_date=None, end_date=None, fields=None, fq="post"):
    """Daily bars of one instrument (an index such as "000300.SH" or "000300.XSHG")
    from the data tree's `daily` dataset, as a frame of `fields` (default "close")
    indexed by bar time, rows from `start_date` to `end_date` ("yyyyMMdd" or anything
    pandas reads; None leaves that end open).  An instrument the tree lacks gives an
    empty frame.  Index points carry no adjustment, so `fq` changes nothing here.
    """
    import bcolz
    import numpy as np
    import pandas as pd

    fields = list(fields or ["close"])
    unknown = [f for f in fields if f not in _DAILY_FIELDS]
    if unknown:
        raise ValueError("unknown fields: %s" % unknown)
    path = os.path.join(setting.DATA_PATH, "daily", _order_book_id(symbol))
    if not os.path.isdir(path):
        return pd.DataFrame(columns=fields, index=pd.DatetimeIndex([], name="trade_date"))
    rows = np.asarray(bcolz.open(path, mode="r")[:], dtype="float64").reshape(-1, len(_DAILY_FIELDS))
    times = pd.DatetimeIndex(rows[:, 0].astype("int64").astype("datetime64[ns]"), name="trade_date")
    keep = np.ones(len(times), dtype=bool)
    if start_date:
        keep &= times >= pd.Timestamp(start_date).normalize()
    if end_date:
        keep &= times < pd.Timestamp(end_date).normalize() + pd.Timedelta(days=1)
    columns = {f: rows[keep, _DAILY_FIELDS.index(f)] for f in fields}
    return pd.DataFrame(columns, index=times[keep], columns=fields)
