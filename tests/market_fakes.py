"""Small fakes of the price board and the data source for position tests.

They answer exactly the calls that the engine's environment makes of the real
ones (`get_last_price`/`get_close_price` of the board; `get_pre_close_price`,
`get_close_price`, `get_pre_trade_date`, `get_bar`, `get_dividend`, `get_split`,
`get_settle_price`, `get_pre_settle_price` and `instrument_dict` of the data
source), from tables a test fills in, so the
real `EquityPriceBoard` and `RapidSource` can take their place.
"""
import bisect
import datetime as dt
import math
from types import SimpleNamespace

import pandas as pd

from pellix.core.bar_dict_price_board import BarDictPriceBoard

NaN = float("nan")


class FakeBarDict(dict):
    """The engine's bar collection: order_book_id -> bar (with `last`, `close`) at time `dt`."""

    def __init__(self, when=None):
        super().__init__()
        self.dt = when

    def set_bar(self, order_book_id, last=NaN, close=NaN):
        self[order_book_id] = SimpleNamespace(last=last, close=close)


class FakePriceBoard(BarDictPriceBoard):
    """The board over the bar collection: NaN before the first bar of the run."""

    def __init__(self, bar_dict):
        super().__init__()
        self._bar_dict = bar_dict
        self.calls = []

    def get_last_price(self, order_book_id):
        self.calls.append(("last", order_book_id))
        if self._bar_dict.dt is None:
            return NaN
        return self._bar_dict[order_book_id].last

    def get_close_price(self, order_book_id):
        self.calls.append(("close", order_book_id))
        if self._bar_dict.dt is None:
            return NaN
        return self._bar_dict[order_book_id].close

    def get_open_price(self, order_book_id):
        """The open of the instrument's bar (its `open`, NaN when the bar has none)."""
        self.calls.append(("open", order_book_id))
        if self._bar_dict.dt is None:
            return NaN
        return getattr(self._bar_dict[order_book_id], "open", NaN)


class FakeRapidSource(object):
    """Daily closes per (order_book_id, date) over a trading calendar, plus the day's
    cash dividends (records with `amount`) and split ratios."""

    def __init__(self, instruments, trading_dates):
        self.instrument_dict = {i.order_book_id: i for i in instruments}
        self.trading_dates = sorted(trading_dates)
        self.daily_bars = {}
        self.dividends = {}
        self.splits = {}

    def set_close(self, order_book_id, day, close):
        self.daily_bars[(order_book_id, day)] = {"close": close}

    def get_bar(self, instrument, day, frequency):
        if frequency != "1d":
            return self.stored_bar(instrument.order_book_id, day, frequency)
        return self.daily_bars.get((instrument.order_book_id, _day(day)))

    def get_pre_trade_date(self, trading_dt):
        day = _day(trading_dt) - dt.timedelta(days=1)
        while day >= self.trading_dates[0]:
            if day in self.trading_dates:
                return day
            day -= dt.timedelta(days=1)
        return None

    def get_close_price(self, instrument, trade_date):
        bar = self.get_bar(instrument, trade_date, "1d")
        if bar is None:
            return NaN
        close = bar.get("close")
        if close is not None and not math.isnan(close):
            return close
        return self.get_pre_close_price(instrument, trade_date)

    def get_pre_close_price(self, instrument, trade_date):
        day = self.get_pre_trade_date(trade_date)
        if day is None:
            return NaN
        return self.get_close_price(instrument, day)

    def set_settle(self, order_book_id, day, settle=NaN, prev_settle=None):
        """The day's settlement price (and, when given, the previous one) of a contract."""
        bar = self.daily_bars.setdefault((order_book_id, _day(day)), {})
        bar["settle"] = settle
        if prev_settle is not None:
            bar["prev_settle"] = prev_settle

    def get_settle_price(self, instrument, date):
        bar = self.get_bar(instrument, date, "1d")
        if bar is None:
            return NaN
        return bar["settle"]

    def get_pre_settle_price(self, instrument, trade_date):
        bar = self.get_bar(instrument, trade_date, "1d")
        try:
            return bar["prev_settle"]
        except Exception:
            day = self.get_pre_trade_date(trade_date)
            if day is None:
                return NaN
            return self.get_settle_price(instrument, day)

    def get_dividend(self, order_book_id, day):
        amount = self.dividends.get((order_book_id, _day(day)))
        return None if amount is None else SimpleNamespace(amount=amount)

    def get_split(self, order_book_id, day):
        return self.splits.get((order_book_id, _day(day)))


    # Bar records per time and frequency ---------------------------------------

    def _rows(self, order_book_id, frequency):
        """{nanoseconds: record} of one instrument's stored bars of the frequency's unit."""
        tables = self.__dict__.setdefault("bar_rows", {})
        return tables.setdefault((order_book_id, frequency[-1]), {})

    def set_bar(self, order_book_id, when, frequency="1d", **fields):
        """Stores the bar of `frequency` ("1d", "1m", ...) stamped `when`; "trade_date"
        defaults to its nanoseconds.  A daily bar also answers `get_bar` by day."""
        stamp = pd.Timestamp(when)
        if frequency[-1] == "d":
            stamp = stamp.normalize()
        record = dict(fields)
        record.setdefault("trade_date", stamp.value)
        self._rows(order_book_id, frequency)[stamp.value] = record
        if frequency[-1] == "d":
            self.daily_bars[(order_book_id, stamp.date())] = record
        return record

    def stored_bar(self, order_book_id, when, frequency):
        """The record stamped exactly `when`, or None."""
        if when is None:
            return None
        return self._rows(order_book_id, frequency).get(pd.Timestamp(when).value)

    def is_st(self, order_book_id, trading_dates):
        """The special-treatment flag of the daily bar of that day, or None."""
        day = pd.Timestamp(trading_dates).normalize().date()
        return self.daily_bars.get((order_book_id, day), {}).get("is_st")

    def history_bars(self, instrument, bar_count, frequency, fields, dt, *args, **kwargs):
        """The last `bar_count` stored bars up to `dt` (its day for daily bars), as
        {"index": nanoseconds, "data": {field: values}}."""
        end = pd.Timestamp(dt)
        if frequency[-1] == "d":
            end = end.normalize()
        rows = self._rows(instrument.order_book_id, frequency)
        times = sorted(t for t in rows if t <= end.value)[-bar_count:]
        return {"index": times, "data": {f: [rows[t][f] for t in times] for f in fields}}

    def get_offset_bars(self, order_book_id, index_dt, frequency, offset=0):
        """The stored row `offset` bars after the one at `index_dt` (nanoseconds): the
        first row when that lies before the first, the last when past the end."""
        rows = self._rows(order_book_id, frequency)
        times = sorted(rows)
        self.__dict__.setdefault("offset_calls", []).append(
            (order_book_id, index_dt, frequency, offset))
        position = bisect.bisect_right(times, index_dt) - 1 + offset
        if position < 0:
            return dict(rows[times[0]])
        if position >= len(times):
            return dict(rows[times[-1]])
        return dict(rows[times[position]])


def _day(value):
    return value.date() if isinstance(value, dt.datetime) else value
