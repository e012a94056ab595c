"""BarObject and BarMap: the bar a strategy reads and the universe's bars."""
import datetime as dt
import gc
import math
import re
import weakref
from types import SimpleNamespace as NS

import numpy as np
import pandas as pd
import pytest

from orbisk.mod.stock import bar as bar_mod
from orbisk.mod.stock.bar import NAMES, NANDict, BarMap, BarObject
from orbisk.mod.stock.data.data_proxy import DataProxy
from orbisk.mod.stock.model import Instrument
from orbisk.mod.stock.utils.i18n import gettext
from pellix.const import BAR_STATUS, EXECUTION_PHASE, RUN_TYPE
from pellix.environment import Environment
from pellix.execution_context import ExecutionContext
from market_fakes import FakeRapidSource
from recursion_probe import cases_ending_in_recursion_error
from together import run_together

NaN = float("nan")
WHEN = dt.datetime(2021, 1, 4, 9, 31)
NS_0931 = 1.60975266e18  # 2021-01-04 09:31:00

STOCK = Instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
FUND = Instrument(order_book_id="510050.XSHG", symbol="50ETF", type="etf")
IF = Instrument(order_book_id="IF2101", symbol="IF2101", type="futures", underlying_symbol="IF")
RB = Instrument(order_book_id="RB2105", symbol="RB2105", type="futures", underlying_symbol="RB")
OPTION = Instrument(order_book_id="10002900", symbol="50ETF购1月", type="option")
INDEX = Instrument(order_book_id="000300.XSHG", symbol="沪深300", type="index")
OTHER = Instrument(order_book_id="600000.XSHG", symbol="浦发银行", type="stock")
ALL = [STOCK, FUND, IF, RB, OPTION, INDEX, OTHER]


def is_nan(v):
    return isinstance(v, float) and math.isnan(v)


class FakeProxy(object):
    """A data proxy that records every call and answers from tables."""

    def __init__(self, bars=None, daily=None, prev_close=1.5, prev_settle=2.5, st=None):
        self.by_key = {}
        for i in ALL:
            self.by_key[i.order_book_id] = i
            self.by_key[i.symbol] = i
        self.bars = bars or {}      # order_book_id -> bar (or an exception to raise)
        self.daily = daily or {}    # order_book_id -> daily bar
        self.answers = {"prev_close": prev_close, "prev_settle": prev_settle}
        self.calls = []
        self._data_source = NS(is_st=self._is_st)
        self.st = st

    def _is_st(self, order_book_id, ns):
        self.calls.append(("is_st", order_book_id, ns))
        return self.st

    def instruments(self, key):
        self.calls.append(("instruments", key))
        return self.by_key.get(key)

    def get_bar(self, order_book_id, when, frequency):
        self.calls.append(("get_bar", order_book_id, when, frequency))
        if frequency == "1d" and order_book_id in self.daily:
            return self.daily[order_book_id]
        found = self.bars.get(order_book_id)
        if isinstance(found, BaseException):
            raise found
        return found

    def get_prev_close(self, order_book_id, when, frequency):
        self.calls.append(("get_prev_close", order_book_id, when, frequency))
        return self.answers["prev_close"]

    def get_prev_settlement(self, order_book_id, when):
        self.calls.append(("get_prev_settlement", order_book_id, when))
        return self.answers["prev_settle"]

    def get_previous_trading_date(self, day):
        self.calls.append(("get_previous_trading_date", day))
        return dt.date(2020, 12, 31)

    def raza_history(self, order_book_id, count, frequency, fields, end):
        self.calls.append(("raza_history", order_book_id, count, frequency, fields, end))
        close = np.array([10.0, 11.0, 12.5, 13.0])[-count:]
        volume = np.array([100.0, 0.0, 300.0, 50.0])[-count:]
        if isinstance(fields, str):
            return close
        return pd.DataFrame({"close": close, "volume": volume * self.volume_scale})

    volume_scale = 1

    def count(self, name):
        return sum(1 for c in self.calls if c[0] == name)


@pytest.fixture
def engine():
    """Makes the running environment: engine(frequency, run_type=..., proxy=...)."""
    def make(frequency="1d", run_type=RUN_TYPE.BACKTEST, proxy=None, universe=()):
        env = Environment(NS(base=NS(frequency=frequency, run_type=run_type)))
        env.calendar_dt = WHEN
        env.data_proxy = proxy if proxy is not None else FakeProxy()
        env.universe = list(universe)
        return env
    yield make
    Environment._env = None
    ExecutionContext.set_phase(EXECUTION_PHASE.GLOBAL)


def rec(**fields):
    base = dict(open=10.0, close=10.5, low=9.9, high=10.8, volume=1000.0, turnover=10400.0,
                trade_date=NS_0931)
    base.update(fields)
    return base


# ---------------------------------------------------------------------------
# Module tables and record reads


def test_module_tables():
    assert NAMES == ["open", "close", "low", "high", "settle", "high_limit", "low_limit",
                     "volume", "turnover", "discount_rate", "acc_net_value", "unit_net_value",
                     "open_interest", "basis_spread", "prev_settle", "datetime"]
    assert list(NANDict) == NAMES and all(math.isnan(v) for v in NANDict.values())
    assert BarObject.INDEX_MAP == {"IF": "000300.XSHG", "IH": "000016.XSHG", "IC": "000905.XSHG"}
    assert list(BarObject.INDEX_MAP) == ["IF", "IH", "IC"]


RECORD_PROPS = ["open", "close", "low", "high", "volume", "turnover", "discount_rate",
                "acc_net_value", "unit_net_value", "settle", "open_interest"]


@pytest.mark.parametrize("name", RECORD_PROPS)
def test_record_reads_as_stored_and_missing_key(engine, name):
    engine()
    value = object()
    record = {name: value}
    b = BarObject(STOCK, record)
    assert getattr(b, name) is value
    assert b._data is record  # held, not copied
    with pytest.raises(KeyError) as err:
        getattr(BarObject(STOCK, {}), name)
    assert err.value.args == (name,)


def test_record_reads_through_non_dict_mappings(engine):
    engine()

    class Missing(dict):
        def __missing__(self, key):
            return "missing:" + key
    assert BarObject(STOCK, Missing(close=1.0)).close == 1.0
    assert BarObject(STOCK, Missing()).open == "missing:open"
    structured = np.array([(1.0, 2.0)], dtype=[("open", "f8"), ("close", "f8")])[0]
    assert BarObject(STOCK, structured).close == 2.0


def test_constructor_arguments():
    b = BarObject(instrument=STOCK, data={"close": 1}, dt=WHEN)
    assert (b._instrument, b._dt, b.instrument) == (STOCK, WHEN, STOCK)
    assert BarObject(STOCK, {})._dt is None
    with pytest.raises(TypeError):
        BarObject(STOCK)
    with pytest.raises(TypeError):
        BarObject(STOCK, {}, None, None)


@pytest.mark.parametrize("read, expected", [
    ("open", NaN), ("close", NaN), ("low", NaN), ("high", NaN), ("volume", NaN),
    ("turnover", NaN), ("discount_rate", NaN), ("acc_net_value", NaN), ("unit_net_value", NaN),
    ("settle", NaN), ("open_interest", NaN), ("last", NaN), ("high_limit", NaN),
    ("low_limit", NaN), ("prev_settle", NaN), ("basis_spread", NaN), ("prev_close", 1.5),
    ("is_trading", False), ("avg_price", NaN), ("symbol", "000001.XSHE"),
    ("symbol_alias", "平安银行"),
])
@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_placeholder_answers(engine, read, expected, frequency):
    engine(frequency)
    b = BarObject(STOCK, None)
    assert b._data is NANDict
    got = getattr(b, read)
    assert (is_nan(got) and is_nan(expected)) or got == expected


def test_placeholder_time_and_daily_bar(engine):
    proxy = engine("1m").data_proxy
    proxy.daily[STOCK.order_book_id] = daily = object()
    assert BarObject(STOCK, None).daily_bar is daily
    assert BarObject(STOCK, None, WHEN).datetime is WHEN
    with pytest.raises(KeyError, match="trade_date"):
        BarObject(STOCK, None).datetime
    engine("1d")
    b = BarObject(STOCK, None)
    assert b.daily_bar is b
    with pytest.raises(KeyError, match="'date'"):
        BarObject(OPTION, None).datetime


# ---------------------------------------------------------------------------
# Derived prices


@pytest.mark.parametrize("frequency, record, daily, expected", [
    ("1d", {"high_limit": 0, "low_limit": 0.0}, None, (NaN, NaN)),
    ("1d", {"high_limit": 11.55, "low_limit": 9.45}, None, (11.55, 9.45)),
    ("1d", {"high_limit": NaN, "low_limit": NaN}, None, (NaN, NaN)),
    ("1d", {}, None, (NaN, NaN)),  # falls back on its own record: 0
    ("1m", {}, {"high_limit": 12.1, "low_limit": 9.9}, (12.1, 9.9)),
    ("1m", {}, {"high_limit": 0}, (NaN, NaN)),
    ("1m", {"high_limit": 11.0, "low_limit": 0}, {"high_limit": 12.1, "low_limit": 9.9}, (11.0, NaN)),
    ("1m", {}, None, (NaN, NaN)),  # no daily bar on a minute run: no limit
])
def test_limits(engine, frequency, record, daily, expected):
    proxy = engine(frequency).data_proxy
    if daily is not None:
        proxy.daily[STOCK.order_book_id] = BarObject(STOCK, daily)
    b = BarObject(STOCK, record)
    for got, want in zip((b.high_limit, b.low_limit), expected):
        assert (is_nan(got) and is_nan(want)) or got == want
    asked = proxy.count("get_bar")
    assert asked == (0 if frequency == "1d" or "low_limit" in record and "high_limit" in record
                     else asked)


def test_limit_fallback_asks_for_the_daily_bar_each_time(engine):
    proxy = engine("1m").data_proxy
    proxy.daily[STOCK.order_book_id] = BarObject(STOCK, {"high_limit": 12.1})
    b = BarObject(STOCK, {})
    b.high_limit, b.high_limit
    assert [c for c in proxy.calls if c[0] == "get_bar"] == [
        ("get_bar", STOCK.order_book_id, WHEN, "1d")] * 2


def test_limit_fallback_passes_other_failures(engine):
    engine("1m")

    class Broken(dict):
        def __getitem__(self, key):
            raise TypeError("broken record")
    with pytest.raises(TypeError, match="broken record"):
        BarObject(STOCK, Broken()).high_limit


@pytest.mark.parametrize("prop, key, call, args", [
    ("prev_close", "prev_close", "get_prev_close", (STOCK.order_book_id, WHEN, "1m")),
    ("prev_settle", "prev_settle", "get_prev_settlement", (STOCK.order_book_id, WHEN)),
])
def test_previous_values(engine, prop, key, call, args):
    proxy = engine("1m").data_proxy
    assert getattr(BarObject(STOCK, {key: 0}), prop) == 0  # no zero rule
    assert proxy.count(call) == 0
    b = BarObject(STOCK, {})
    assert getattr(b, prop) == getattr(b, prop) == proxy.answers[key]
    assert [c for c in proxy.calls if c[0] == call] == [(call,) + args]
    # An answer of None is asked again at the next read.
    proxy.answers[key] = None
    b = BarObject(STOCK, {})
    assert getattr(b, prop) is None and getattr(b, prop) is None
    assert proxy.count(call) == 3


def test_item_access(engine):
    engine("1m")
    b = BarObject(STOCK, {"close": 1.0}, WHEN)
    assert b["_prev_close"] is None
    b.prev_close
    assert b["_prev_close"] == 1.5
    assert b["_data"] is b._data and b["_dt"] is WHEN and b["_instrument"] is STOCK
    for name in ("_prev_settlement", "_basis_spread", "_limit_up", "_limit_down",
                 "_BarObject__internal_limit_up", "_BarObject__internal_limit_down"):
        assert b[name] is None
    for key in ("close", "_cache", "dt", 3, None, ("_dt",)):
        with pytest.raises(KeyError) as err:
            b[key]
        assert err.value.args == (key,)


@pytest.mark.parametrize("instrument, run_type, record, expected", [
    (STOCK, RUN_TYPE.PAPER_TRADING, {"close": 1.0}, KeyError),
    (IF, RUN_TYPE.BACKTEST, {"close": 1.0}, KeyError),
    (IF, RUN_TYPE.PAPER_TRADING, {"close": 5010.0, "basis_spread": 7.0}, 7.0),
    (IF, RUN_TYPE.PAPER_TRADING, {"close": 5010.0}, 10.0),
    (RB, RUN_TYPE.PAPER_TRADING, {"close": 4000.0}, NaN),
])
def test_basis_spread(engine, instrument, run_type, record, expected):
    proxy = engine("1m", run_type).data_proxy
    proxy.bars["000300.XSHG"] = BarObject(INDEX, {"close": 5000.0})
    b = BarObject(instrument, record)
    if expected is KeyError:
        with pytest.raises(KeyError, match="basis_spread"):
            b.basis_spread
        return
    got = b.basis_spread
    assert (is_nan(got) and is_nan(expected)) or got == expected
    b.basis_spread
    index_calls = [c for c in proxy.calls if c[0] == "get_bar"]
    assert index_calls == ([("get_bar", "000300.XSHG", None, "1m")]
                           if "basis_spread" not in record and instrument is IF else [])


def test_basis_spread_without_index_bar_is_nan(engine):
    engine("1m", RUN_TYPE.PAPER_TRADING)
    assert is_nan(BarObject(IF, {"close": 5010.0}).basis_spread)


@pytest.mark.parametrize("instrument, frequency, expected", [
    (OPTION, "1m", "open"), (OPTION, "1d", "open"), (STOCK, "1d", "open"), (STOCK, "1m", "close"),
    (IF, "tick", "close"),
])
def test_last(engine, instrument, frequency, expected):
    engine(frequency)
    assert BarObject(instrument, {"open": 1.0, "close": 2.0}).last == {"open": 1.0, "close": 2.0}[expected]


@pytest.mark.parametrize("stamp", [NS_0931, int(NS_0931), np.int64(int(NS_0931)),
                                   1609752660123456789, 0, -1500])
def test_datetime_against_pandas(engine, stamp):
    engine("1m")
    want = pd.Timestamp(int(stamp)).floor("us").to_pydatetime()
    got = BarObject(STOCK, {"trade_date": stamp}).datetime
    assert type(got) is dt.datetime and got == want and got.tzinfo is None
    assert BarObject(STOCK, {"trade_date": NS_0931}).datetime == dt.datetime(2021, 1, 4, 9, 31)


def test_datetime_of_options_and_given_time(engine):
    engine("1d")
    day = pd.Timestamp("2021-01-04").value
    assert BarObject(OPTION, {"date": day, "trade_date": NS_0931}).datetime == dt.datetime(2021, 1, 4)
    assert BarObject(STOCK, {"date": day, "trade_date": NS_0931}).datetime == WHEN
    engine("1m")
    assert BarObject(OPTION, {"date": day, "trade_date": NS_0931}).datetime == WHEN
    given = object()
    assert BarObject(STOCK, {"trade_date": NS_0931}, given).datetime is given


@pytest.mark.parametrize("volume, turnover, trading, avg", [
    (0, 10.0, False, 0), (NaN, 10.0, False, NaN), (100, 1050, True, 10.5), (-1, 5, False, -5.0),
])
def test_is_trading_and_avg_price(engine, volume, turnover, trading, avg):
    engine()
    b = BarObject(STOCK, {"volume": volume, "turnover": turnover})
    assert b.is_trading is trading
    got = b.avg_price
    assert (is_nan(got) and is_nan(avg)) or (got == avg and type(got) is type(avg))


# ---------------------------------------------------------------------------
# Flags, status, statistics, text form


@pytest.mark.parametrize("frequency, record, source_answer, st, paused", [
    ("1d", {}, None, False, False),
    ("1d", {"is_st": 1.0, "is_paused": 1}, None, True, True),
    ("1d", {"is_st": 1.5, "is_paused": 0}, None, True, False),
    ("1d", {"is_st": 2, "is_paused": 2.0}, None, False, False),
    ("1d", {"is_st": 0}, None, False, False),
    ("tick", {}, None, False, False),
    ("tick", {"is_st": 1}, None, True, False),
    ("1m", {"trade_date": NS_0931, "is_st": 0}, 1, True, False),
    ("1m", {"trade_date": NS_0931}, 1.0, True, False),
    ("1m", {"trade_date": NS_0931, "is_st": 1}, None, False, False),
    ("1m", {"trade_date": NS_0931}, 2, False, False),
])
def test_is_st_and_is_paused(engine, frequency, record, source_answer, st, paused):
    proxy = engine(frequency).data_proxy
    proxy.st = source_answer
    b = BarObject(STOCK, record)
    assert b.is_st is st and b.is_paused is paused
    asked = [c for c in proxy.calls if c[0] == "is_st"]
    assert asked == ([("is_st", STOCK.order_book_id, int(NS_0931))] if frequency == "1m" else [])


def test_flags_of_futures_read_nothing(engine):
    for frequency in ("1d", "1m", "tick"):
        proxy = engine(frequency).data_proxy
        b = BarObject(IF, {})
        assert b.is_st is False and b.is_paused is False
        assert proxy.calls == []


def test_flag_conversion_errors(engine):
    engine("1d")
    with pytest.raises(ValueError):
        BarObject(STOCK, {"is_st": NaN}).is_st
    engine("1m")
    with pytest.raises(ValueError):
        BarObject(STOCK, {"trade_date": NaN}).is_st


def test_placeholder_is_no_st_bar_on_minute_runs(engine):
    proxy = engine("1m").data_proxy
    b = BarObject(STOCK, None, WHEN)
    assert b.is_st is False and proxy.count("is_st") == 0
    assert b._bar_status is BAR_STATUS.ERROR
    assert repr(b).startswith("Bar(symbol: '000001.XSHE', datetime: datetime.datetime(2021, 1, 4, 9, 31)")


@pytest.mark.parametrize("record, expected", [
    ({"is_st": 1, "close": 11.0, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.ERROR),
    ({"close": 11.0, "high_limit": NaN, "low_limit": 9.0}, BAR_STATUS.ERROR),
    ({"close": 11.0, "high_limit": 0, "low_limit": 9.0}, BAR_STATUS.ERROR),
    ({"close": 11.0, "high_limit": 11.0, "low_limit": 11.0}, BAR_STATUS.LIMIT_UP),
    ({"close": 11.5, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.LIMIT_UP),
    ({"close": 9.0, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.LIMIT_DOWN),
    ({"close": NaN, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.NORMAL),
    ({"close": 9.0, "high_limit": 11.0, "low_limit": NaN}, BAR_STATUS.NORMAL),
    ({"close": 10.0, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.NORMAL),
])
def test_bar_status(engine, record, expected):
    engine("1d")
    assert BarObject(STOCK, record)._bar_status is expected
    assert "不要多次调用" in BarObject._bar_status.__doc__


@pytest.mark.parametrize("run, asked, phase, sent, previous", [
    ("1d", "1d", EXECUTION_PHASE.ON_BAR, "1d", False),
    ("1d", "day", EXECUTION_PHASE.ON_BAR, "1d", False),
    ("1m", "1d", EXECUTION_PHASE.ON_BAR, "1d", True),
    ("1m", "day", EXECUTION_PHASE.ON_BAR, "1d", True),
    ("1m", "1m", EXECUTION_PHASE.ON_BAR, "1m", False),
    ("1m", "minute", EXECUTION_PHASE.ON_BAR, "1m", False),
    ("1m", "5m", EXECUTION_PHASE.ON_BAR, "5m", False),
    ("1m", "1m", EXECUTION_PHASE.BEFORE_TRADING, "1m", True),
    ("1d", "1d", EXECUTION_PHASE.BEFORE_TRADING, "1d", True),
])
def test_history_end_time(engine, run, asked, phase, sent, previous):
    proxy = engine(run).data_proxy
    ExecutionContext.set_phase(phase)
    b = BarObject(STOCK, {})
    b.mavg(3, asked)
    b.vwap(intervals=3, frequency=asked)
    end = dt.date(2020, 12, 31) if previous else WHEN
    history = [c for c in proxy.calls if c[0] == "raza_history"]
    assert history == [("raza_history", STOCK.order_book_id, 3, sent, "close", end),
                       ("raza_history", STOCK.order_book_id, 3, sent, ["close", "volume"], end)]
    if previous:
        assert ("get_previous_trading_date", WHEN.date()) in proxy.calls


def test_mavg_and_vwap_against_numpy(engine):
    proxy = engine("1d").data_proxy
    b = BarObject(STOCK, {})
    close = np.array([10.0, 11.0, 12.5, 13.0])
    volume = np.array([100.0, 0.0, 300.0, 50.0])
    assert b.mavg(4) == np.mean(close)
    assert b.mavg(2, "1d") == np.mean(close[-2:])
    assert b.vwap(4) == pytest.approx(np.dot(close, volume) / volume.sum())
    proxy.volume_scale = 0
    got = b.vwap(4)
    assert got == 0 and type(got) is int
    assert b.mavg(4) == np.mean(close)  # default frequency is the day


def test_statistics_over_the_data_proxy_stand_in(engine):
    source = FakeRapidSource(ALL, [dt.date(2020, 12, 30), dt.date(2020, 12, 31), dt.date(2021, 1, 4)])
    closes, volumes = [10.0, 10.2, 10.1, 10.4], [500, 0, 200, 100]
    for minute, (c, v) in enumerate(zip(closes, volumes)):
        source.set_bar(STOCK.order_book_id, WHEN - dt.timedelta(minutes=3 - minute), "1m",
                       close=c, volume=v)
    daily = [(dt.date(2020, 12, 30), 9.0, 1000), (dt.date(2020, 12, 31), 9.5, 3000),
             (dt.date(2021, 1, 4), 50.0, 10)]
    for day, c, v in daily:
        source.set_bar(STOCK.order_book_id, day, "1d", close=c, volume=v)
    engine("1m", proxy=DataProxy(source))
    b = BarObject(STOCK, {})
    assert b.mavg(3, "minute") == np.mean(closes[-3:])
    assert b.vwap(4, "1m") == pytest.approx(np.dot(closes, volumes) / sum(volumes))
    # Daily statistics of a minute run end at the previous trading date.
    assert b.mavg(5) == np.mean([9.0, 9.5])
    assert b.vwap(2, "day") == pytest.approx(np.dot([9.0, 9.5], [1000, 3000]) / 4000)


def _repr_names(text):
    return re.findall(r"(?:Bar\(|, )([a-z_]+): ", text)


LEADING = ["symbol", "datetime", "high_limit", "low_limit", "prev_close", "avg_price"]


@pytest.mark.parametrize("frequency, instrument, record, names, nan_bar", [
    ("1d", IF, {"close": 1.0, "volume": 2, "turnover": 4.0, "settle": 3.0, "prev_settle": 2.0,
                "trade_date": NS_0931, "high_limit": 2.0, "low_limit": 0.5},
     LEADING + ["settle", "prev_settle", "close", "volume", "turnover", "high_limit", "low_limit"], False),
    ("1m", IF, {"close": 1.0, "volume": 2, "turnover": 4.0, "trade_date": NS_0931,
                "high_limit": 2.0, "low_limit": 0.5},
     LEADING + ["close", "volume", "turnover", "high_limit", "low_limit"], False),
    ("1d", STOCK, {"open": 1.0, "high_limit": 2.0, "low_limit": 0.5, "prev_close": 1.0,
                   "is_st": 0, "is_paused": 0, "trade_date": NS_0931, "volume": 1, "turnover": 1},
     LEADING + ["is_st", "is_paused", "open", "high_limit", "low_limit", "prev_close", "is_st",
                "is_paused", "volume", "turnover"], False),
    ("1d", STOCK, {"is_st": 1, "trade_date": NS_0931, "high_limit": 2.0, "low_limit": 1.0,
                   "volume": 1, "turnover": 1},
     LEADING + ["is_st", "is_paused", "error"], True),
    ("1d", OPTION, {"date": NS_0931, "volume": 0, "turnover": 0, "high_limit": 1, "low_limit": 1,
                    "close": 1.0},
     LEADING + ["volume", "turnover", "high_limit", "low_limit", "close"], False),
])
def test_text_form(engine, frequency, instrument, record, names, nan_bar):
    engine(frequency).data_proxy.daily[instrument.order_book_id] = BarObject(instrument, {})
    text = repr(BarObject(instrument, record))
    assert text.startswith("Bar(symbol: %r, " % instrument.order_book_id)
    assert _repr_names(text) == names
    assert text.endswith(" NaN BAR") is nan_bar
    if nan_bar:
        assert "error: 'DATA UNAVAILABLE'" in text and text.endswith("Bar(") is False
    assert str(BarObject(instrument, record)) == text


def test_text_form_values(engine):
    engine("1d")
    b = BarObject(STOCK, {"open": 1.5, "high_limit": 2.0, "low_limit": 1.0, "prev_close": 1.25,
                          "volume": 2, "turnover": 3, "trade_date": NS_0931})
    assert repr(b) == (
        "Bar(symbol: '000001.XSHE', datetime: datetime.datetime(2021, 1, 4, 9, 31), "
        "high_limit: 2.0, low_limit: 1.0, prev_close: 1.25, avg_price: 1.5, is_st: False, "
        "is_paused: False, open: 1.5, high_limit: 2.0, low_limit: 1.0, prev_close: 1.25, "
        "volume: 2, turnover: 3)")


# ---------------------------------------------------------------------------
# Robustness


@pytest.mark.parametrize("cls, use", [
    (BarObject, lambda b: b["_data"]), (BarObject, lambda b: b._data), (BarObject, lambda b: b.close),
    (BarObject, lambda b: b.symbol), (BarObject, lambda b: b.high_limit), (BarObject, lambda b: b.prev_close),
    (BarObject, lambda b: b.mavg(3)), (BarObject, repr), (BarObject, lambda b: setattr(b, "_dt", WHEN)),
    (BarMap, lambda m: m["000001.XSHE"]), (BarMap, lambda m: m.update_dt(WHEN)), (BarMap, lambda m: m.dt),
    (BarMap, lambda m: m._cache), (BarMap, len), (BarMap, lambda m: "000001.XSHE" in m),
    (BarMap, lambda m: m.keys()), (BarMap, repr),
])
def test_objects_made_by_new_alone_do_not_crash(engine, cls, use):
    engine(universe=["000001.XSHE"])
    with pytest.raises(AttributeError, match="not initialised"):
        use(cls.__new__(cls))


# Each case: a value that calls the same compiled entry point again, without end.
RECURSION = r"""
from types import SimpleNamespace as NS
from orbisk.mod.stock.bar import BarMap, BarObject
from orbisk.mod.stock.model import Instrument
from pellix.environment import Environment

STOCK = Instrument(order_book_id="000001.XSHE", symbol="x", type="stock")
again = None


class Looping(dict):
    def __getitem__(self, key):
        return again()


class Universe(list):
    def __len__(self):
        return again()

    def __contains__(self, value):
        return again()

    def __iter__(self):
        return again()


proxy = NS(instruments=lambda key: again(), raza_history=lambda *a: again())
env = Environment(NS(base=NS(frequency="1m", run_type=None)))
env.data_proxy = proxy
env.universe = Universe()
env.calendar_dt = __import__("datetime").datetime(2021, 1, 4, 9, 31)
bar, looping_bar, bar_map = BarObject(STOCK, {}), BarObject(STOCK, Looping()), BarMap(proxy, "1m")
CASES = {
    "record read": lambda: looping_bar.close,
    "derived read": lambda: looping_bar.high_limit,
    "method": lambda: bar.mavg(3, "1m"),
    "text form": lambda: repr(looping_bar),
    "lookup": lambda: bar_map["000001.XSHE"],
    "length": lambda: len(bar_map),
    "membership": lambda: "000001.XSHE" in bar_map,
    "walk": lambda: next(bar_map.keys()),
    "map text form": lambda: repr(bar_map),
}
"""


def test_deep_recursion_through_every_entry_ends_in_recursion_error():
    assert cases_ending_in_recursion_error(RECURSION) == [
        "record read", "derived read", "method", "text form", "lookup", "length", "membership", "walk",
        "map text form"]


def test_fields_are_seen_by_the_cycle_collector(engine):
    engine()
    b = BarObject(STOCK, {})
    b._dt = b  # a cycle through a C field
    probe = weakref.ref(b)
    m = BarMap(None, "1d")
    m.update_dt(m)
    map_probe = weakref.ref(m)
    it = m.keys()
    m.it = it
    del b, m, it
    gc.collect()
    assert probe() is None and map_probe() is None
    assert gc.is_tracked(BarObject(STOCK, {})) and gc.is_tracked(BarMap(None, "1d"))


def test_map_iterators_are_made_by_the_map_only(engine):
    m, _ = make_map(engine, universe=["000001.XSHE"])
    with pytest.raises(TypeError):
        type(m.keys())()


def test_unbound_slots_refuse_foreign_objects():
    with pytest.raises(TypeError):
        BarObject.close.__get__(object())
    with pytest.raises(TypeError):
        BarMap.update_dt(object(), WHEN)
    with pytest.raises(TypeError):
        BarMap.__getitem__(object(), "x")


# ---------------------------------------------------------------------------
# BarMap


def make_map(engine, frequency="1m", universe=(), **proxy_args):
    proxy = FakeProxy(**proxy_args)
    engine(frequency, proxy=proxy, universe=universe)
    return BarMap(proxy, frequency), proxy


def test_one_fetch_per_instrument_and_time(engine):
    stock_bar = BarObject(STOCK, rec())
    m, proxy = make_map(engine, bars={STOCK.order_book_id: stock_bar})
    assert m.dt is None and m._cache == {} and m._frequency == "1m" and m._data_proxy is proxy
    assert m[STOCK.order_book_id] is stock_bar  # before any time: None is passed
    m.update_dt(WHEN)
    first = m["000001.XSHE"]
    assert m["000001.XSHE"] is first and m["平安银行"] is first  # symbol shares the entry
    assert [c for c in proxy.calls if c[0] == "get_bar"] == [
        ("get_bar", "000001.XSHE", None, "1m"), ("get_bar", "000001.XSHE", WHEN, "1m")]
    assert m._cache == {"000001.XSHE": stock_bar}
    later = WHEN + dt.timedelta(minutes=1)
    m.update_dt(later)
    assert m.dt is later and m._cache == {}
    assert m["平安银行"] is stock_bar
    assert proxy.calls[-1] == ("get_bar", "000001.XSHE", later, "1m")
    assert proxy.count("get_bar") == 3


def test_memo_keeps_every_user_visible_step(engine):
    stock_bar = BarObject(STOCK, rec())
    m, proxy = make_map(engine, bars={STOCK.order_book_id: stock_bar})
    m.update_dt(WHEN)
    for _ in range(3):
        m["平安银行"]
    # A resolved key is served without asking again; unknown keys and missing bars are
    # asked each time.
    assert proxy.count("instruments") == 1
    for _ in range(2):
        with pytest.raises(ValueError):
            m["NOPE"]
        assert m[FUND.order_book_id]._data is NANDict
    assert proxy.count("instruments") == 5 and proxy.count("get_bar") == 3
    m.update_dt(WHEN)
    m["平安银行"]
    assert proxy.count("instruments") == 6 and proxy.count("get_bar") == 4


def test_missing_bars_are_new_placeholders(engine):
    m, proxy = make_map(engine)
    m.update_dt(WHEN)
    a, b = m["510050.XSHG"], m["510050.XSHG"]
    assert a is not b and a._data is NANDict and b._data is NANDict
    assert a._dt is WHEN and a._instrument is FUND and a.datetime is WHEN
    assert proxy.count("get_bar") == 2 and m._cache == {}


@pytest.mark.parametrize("key", [3, None, 1.5, STOCK, b"000001.XSHE"])
def test_key_that_is_not_text(engine, key):
    m, proxy = make_map(engine)
    with pytest.raises(ValueError) as err:
        m[key]
    assert str(err.value) == "invalid key {} (use order_book_id please)".format(key)
    assert getattr(err.value, "__user_exc__", False) and proxy.calls == []


def test_unknown_key(engine):
    m, proxy = make_map(engine)
    with pytest.raises(ValueError) as err:
        m["999999.XSHE"]
    assert str(err.value) == "invalid order book id or symbol: 999999.XSHE"
    assert err.value.__user_exc__ and proxy.count("get_bar") == 0


def test_failing_instruments_passes_unchanged(engine):
    m, proxy = make_map(engine)

    def broken(key):
        raise LookupError("down")
    proxy.instruments = broken
    with pytest.raises(LookupError, match="down"):
        m["000001.XSHE"]


def test_failing_get_bar_is_logged_and_reported(engine, monkeypatch):
    boom = RuntimeError("store gone")
    m, proxy = make_map(engine, bars={STOCK.order_book_id: boom})
    logged = []
    monkeypatch.setattr(bar_mod.system_log, "exception", logged.append)
    with pytest.raises(KeyError) as err:
        m["平安银行"]
    assert logged == [boom]
    message = err.value.args[0]
    assert message == gettext("id_or_symbols {} does not exist").format("平安银行")
    assert message == "标的 平安银行 不存在"  # the catalogue's text
    assert err.value.__user_exc__ and err.value.__context__ is boom
    assert m._cache == {}

    class Stop(BaseException):
        pass
    proxy.bars[STOCK.order_book_id] = Stop()
    with pytest.raises(Stop):
        m["平安银行"]


def test_universe_membership_length_and_lazy_iteration(engine):
    bars = {i.order_book_id: BarObject(i, rec()) for i in (STOCK, FUND)}
    m, proxy = make_map(engine, universe=[STOCK.order_book_id, FUND.order_book_id], bars=bars)
    env = Environment.get_instance()
    assert len(m) == 2 and "000001.XSHE" in m and "平安银行" not in m and 3 not in m
    assert m[OTHER.order_book_id]._data is NANDict  # indexable outside the universe
    assert OTHER.order_book_id not in m

    def no_universe():
        raise AssertionError("universe read too early")
    env.get_universe = no_universe
    keys, values, items = m.keys(), m.values(), m.items()  # nothing read yet
    env.get_universe = lambda: [STOCK.order_book_id, FUND.order_book_id]
    assert next(values) is bars[STOCK.order_book_id]
    assert proxy.count("get_bar") == 2  # the other one plus this one
    assert list(keys) == ["000001.XSHE", "510050.XSHG"] and list(keys) == []
    assert list(items) == [(k, bars[k]) for k in ("000001.XSHE", "510050.XSHG")]
    assert next(values) is bars[FUND.order_book_id]
    assert proxy.count("get_bar") == 3


def test_iteration_failure_ends_it(engine):
    m, proxy = make_map(engine, universe=[STOCK.order_book_id, "NOPE", FUND.order_book_id])
    values = m.values()
    next(values)
    with pytest.raises(ValueError):
        next(values)
    assert list(values) == []


@pytest.mark.parametrize("count, suffix", [(12, " ..."), (10, ""), (0, "")])
def test_map_text_form(engine, count, suffix):
    names = ["%06d.XSHE" % i for i in range(count)]
    m, proxy = make_map(engine, universe=names)
    assert repr(m) == "BarMap(%s%s)" % (", ".join(names[:10]), suffix)

    class MyBars(BarMap):
        pass
    assert repr(MyBars(proxy, "1d")).startswith("MyBars(")
    assert proxy.count("get_bar") == 0


def test_map_constructor_arguments(engine):
    proxy = FakeProxy()
    m = BarMap(frequency="1d", data_proxy=proxy)
    assert (m._data_proxy, m._frequency, m._dt) == (proxy, "1d", None)
    with pytest.raises(TypeError):
        BarMap(proxy)
    with pytest.raises(AttributeError):
        m.dt = WHEN
    assert not hasattr(m, "get") and not hasattr(m, "__iter__")
    with pytest.raises(TypeError):
        iter(m)


def test_map_over_the_data_proxy_stand_in(engine):
    source = FakeRapidSource(ALL, [dt.date(2020, 12, 31), dt.date(2021, 1, 4)])
    source.set_bar(STOCK.order_book_id, WHEN, "1m", open=10.0, close=10.2, volume=300,
                   turnover=3060.0)
    source.set_bar(STOCK.order_book_id, WHEN, "1d", is_st=1, close=10.3, high_limit=11.0)
    proxy = DataProxy(source)
    engine("1m", proxy=proxy, universe=[STOCK.order_book_id])
    m = BarMap(proxy, "1m")
    m.update_dt(WHEN)
    b = m["平安银行"]
    assert type(b) is BarObject and b.close == 10.2 and b.datetime == WHEN
    assert b.high_limit == 11.0 and b.is_st is True and b._bar_status is BAR_STATUS.ERROR
    assert m[FUND.order_book_id]._data is NANDict
    assert proxy.get_bar(STOCK.order_book_id, WHEN + dt.timedelta(minutes=1), "1m") is None


def test_record_that_drops_itself_during_a_read(engine):
    engine("1m")
    holder = []

    class Vanishing(dict):
        def __getitem__(self, key):
            holder[0]._data = {}  # drops the bar's only reference to this record
            raise KeyError(key)

    holder.append(BarObject(STOCK, Vanishing()))
    with pytest.raises(KeyError):
        holder[0].close
    holder[0]._data = Vanishing()
    assert is_nan(holder[0].high_limit)  # the fallback goes on without the record


def test_concurrent_readers_and_time_moves(engine):
    import threading
    bars = {i.order_book_id: BarObject(i, rec()) for i in ALL}
    m, proxy = make_map(engine, bars=bars)
    keys = [i.order_book_id for i in ALL] + [i.symbol for i in ALL]

    def read():
        for _ in range(2000):
            for k in keys:
                assert m[k] is bars[m[k]._instrument.order_book_id]

    def move():
        for n in range(500):
            m.update_dt(n)

    run_together(read, read, read, move)
    m.update_dt(WHEN)
    assert all(m[k] is bars[m[k].symbol] for k in keys)
