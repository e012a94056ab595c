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


# ---------------------------------------------------------------------------
# Prices and trading days over the one data source.

from bisect import bisect_left, bisect_right

# Exchange suffixes that index codes may carry, and the data tree's own.
_SUFFIXES = {".SH": ".XSHG", ".SZ": ".XSHE"}


def _source():
    from orbisk.mod.stock.data.rapid_source import RapidSource

    return RapidSource()


def _order_book_id(code):
    for short, full in _SUFFIXES.items():
        if code.endswith(short):
            return code[:-len(short)] + full
    return code


def _nanos(value):
    import pandas as pd
    if value is None or (isinstance(value, str) and not value):
        return None
    return pd.Timestamp(value).value


def _one(code, start, end, fre_step, fields, skip_paused, fq, bar_count):
    import pandas as pd

    wanted = None if fields is None else list(fields)
    source = _source()
    order_book_id = _order_book_id(code)
    if order_book_id not in source.instrument_dict:
        # An index the tree does not hold reads as no bars (the measure engine's
        # benchmark loading relies on the frame's emptiness).
        return pd.DataFrame(columns=wanted or [], index=pd.DatetimeIndex([]))
    frame = source.history_window(order_book_id, end, bar_count, fre_step, wanted, skip_paused, fq, start)
    if (wanted is None or "trade_date" not in wanted) and "trade_date" in frame.columns:
        frame = frame.drop(columns="trade_date")
    return frame


def get_price(security, start_date=None, end_date=None, fre_step="1d", fields=None, skip_paused=False,
              fq="pre", bar_count=0, is_panel=False):
    """Bars of one security (a frame indexed by bar time) or of a list (a mapping
    from code to frame, or a panel when `is_panel`), from `start_date` to
    `end_date`, or the `bar_count` latest up to `end_date` when no start is given.
    `fre_step` is a count and "m" or "d" ("5m", "18m", "3d"): candles of that many
    bars, counted back from the newest.  Index codes may end in ".SH" or ".SZ"."""
    import pandas as pd
    start = _nanos(start_date)
    end = _nanos(end_date)
    if end is None:
        end = pd.Timestamp.now().value
    if isinstance(security, str):
        return _one(security, start, end, fre_step, fields, skip_paused, fq, bar_count)
    out = {}
    for code in security:
        out[code] = _one(code, start, end, fre_step, fields, skip_paused, fq, bar_count)
    if is_panel:
        from orbisk.mod.talvo.utils.compat import pd_Panel

        return pd_Panel.from_dict(out, orient="minor")
    return out


_calendar = {}
# Window bounds already read: text -> nanoseconds (the candle windows repeat them).
_bounds = {}
_BOUNDS_KEPT = 100_000


def _trade_calendar():
    """(data source, trading dates as a list of int nanoseconds, the same as a list
    of time stamps), built once per data source."""
    import pandas as pd
    cached = _calendar.get("value")
    if cached is not None and getattr(_calendar["class"], "_instance", None) is cached[0]:
        return cached
    from orbisk.mod.stock.data.rapid_source import RapidSource

    source = _source()
    days = pd.DatetimeIndex(source.get_trading_calendar()).as_unit("ns")
    cached = (source, days.asi8.tolist(), list(days))
    _calendar["class"] = RapidSource
    _calendar["value"] = cached
    return cached


def _bound(value):
    import numpy as np
    import pandas as pd
    if isinstance(value, str):
        ns = _bounds.get(value)
        if ns is None:
            ns = None
            if len(value) >= 10 and value[4] == "-" and value[7] == "-":
                # ISO text ("2021-01-04 00:00:00"); NumPy would read "20210104" as a year.
                try:
                    ns = int(np.datetime64(value, "ns").astype(np.int64))
                except ValueError:
                    ns = None
            if ns is None:
                ns = pd.Timestamp(value).value
            if len(_bounds) >= _BOUNDS_KEPT:
                _bounds.clear()
            _bounds[value] = ns
        return ns
    return pd.Timestamp(value).value


def get_trade_days(start_date=None, end_date=None, count=None):
    """Trading days as time stamps (a list), ascending: those from `start_date` to
    `end_date`; with `count` and no start, the `count` days up to `end_date` (today
    when None); with a start and `count` and no end, `count` days from the start."""
    import pandas as pd
    cached = _calendar.get("value")
    if cached is None or getattr(_calendar["class"], "_instance", None) is not cached[0]:
        cached = _trade_calendar()
    _, nanos, days = cached
    if count is None and start_date is not None and end_date is not None:
        # The candle windows' call, once per window: two texts, usually read before.
        lo = _bounds.get(start_date) if type(start_date) is str else None
        hi = _bounds.get(end_date) if type(end_date) is str else None
        if lo is None:
            lo = _bound(start_date)
        if hi is None:
            hi = _bound(end_date)
        return days[bisect_left(nanos, lo):bisect_right(nanos, hi)]
    if start_date is not None and end_date is None and count is not None:
        i = bisect_left(nanos, _bound(start_date))
        return days[i:i + max(int(count), 0)]
    end = _bound(end_date) if end_date is not None else pd.Timestamp.now().value
    j = bisect_right(nanos, end)
    if start_date is not None:
        i = bisect_left(nanos, _bound(start_date))
    elif count is not None:
        i = max(j - max(int(count), 0), 0)
    else:
        i = 0
    return days[i:max(i, j)]


def trade_day_nanos():
    """The trading days that `get_trade_days` answers from, as int64 nanoseconds (a
    NumPy array, ascending), for callers that only test windows for a trading day
    and bisect it themselves."""
    import numpy as np
    cached = _trade_calendar()
    held = _calendar.get("nanos")
    if held is None or held[0] is not cached:
        held = (cached, np.asarray(cached[1], dtype=np.int64))
        _calendar["nanos"] = held
    return held[1]


# ---------------------------------------------------------------------------
# Security information.

import re as _re
from types import SimpleNamespace as _Namespace

# Futures products whose exchanges write contract codes in lower case.
_LOWER_CASE_PRODUCTS = frozenset(
    "CU AL ZN PB NI SN AU AG RB WR HC SS FU BU RU SP AO BR SC LU NR BC EC "
    "A B M Y P C CS JD L V PP J JM I EG EB PG RR LH LG SI LC PS".split())
_CONTRACT = _re.compile(r"([A-Z]+)(\d{3,4})\Z")


def get_security_info(symbol):
    """Information on one upper-case contract symbol; `symbol_hq` is its code at the
    futures gateway (lower case for the exchanges that write it so), empty for a
    symbol that is no futures contract."""
    m = _CONTRACT.match(symbol)
    if m is None:
        return _Namespace(symbol=symbol, symbol_hq="")
    hq = symbol.lower() if m.group(1) in _LOWER_CASE_PRODUCTS else symbol
    return _Namespace(symbol=symbol, symbol_hq=hq)
