"""TickObject: the tick snapshot a strategy reads."""
import datetime as dt
import gc
import math
import weakref
from types import SimpleNamespace as NS

import numpy as np
import pandas as pd
import pytest

from orbisk.mod.stock.bar import BarObject
from orbisk.mod.stock.model import Instrument
from orbisk.mod.stock.tick import TickObject
from pellix.environment import Environment

STOCK = Instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
DAY = dt.datetime(2021, 1, 4, 9, 31)

NAMES = ["a1", "a1_v", "a2", "a2_v", "a3", "a3_v", "a4", "a4_v", "a5", "a5_v",
         "b1", "b1_v", "b2", "b2_v", "b3", "b3_v", "b4", "b4_v", "b5", "b5_v",
         "close", "daily_bar", "datetime", "high", "high_limit", "last", "low", "low_limit",
         "open", "open_interest", "order_book_id", "prev_close", "prev_settlement",
         "turnover", "volume"]


def full_record():
    record = dict(trade_date=1609752663000000000, open=10.0, high=10.8, low=9.9, close=10.5,
                  volume=12000, turnover=126000.0, open_interest=0, prev_settlement=0,
                  prev_close=10.2, high_limit=11.22, low_limit=9.18)
    for side, base in (("b", 10.4), ("a", 10.5)):
        for level in range(1, 6):
            record["%s%d_p" % (side, level)] = round(base + (level - 1) * (0.01 if side == "a" else -0.01), 2)
            record["%s%d_v" % (side, level)] = 100 * level + (0 if side == "a" else 1)
    return record


class Proxy(object):
    def __init__(self, daily=None):
        self.daily = daily  # {day: record}
        self.calls = []

    def get_bar(self, order_book_id, when, frequency):
        self.calls.append((order_book_id, when, frequency))
        record = (self.daily or {}).get(when.date())
        return None if record is None else BarObject(STOCK, record)

    def instruments(self, key):
        return STOCK


@pytest.fixture
def env():
    e = Environment(NS(base=NS(frequency="tick", run_type=None)))
    e.calendar_dt = DAY
    e.data_proxy = Proxy({DAY.date(): {"prev_close": 9.9, "high_limit": 10.89, "close": 10.0,
                                       "volume": 1000, "turnover": 10000.0,
                                       "trade_date": pd.Timestamp(DAY.date()).value},
                          dt.date(2021, 1, 5): {"prev_close": 10.0}})
    yield e
    Environment._env = None


def test_reads_as_stored(env):
    record = full_record()
    t = TickObject("000001.XSHE", record)
    assert t.order_book_id == "000001.XSHE" and t._tick is record and t._order_book_id == "000001.XSHE"
    for level in range(1, 6):
        assert getattr(t, "b%d" % level) == record["b%d_p" % level] == t["b%d" % level]
        assert getattr(t, "a%d" % level) == record["a%d_p" % level]
        assert getattr(t, "b%d_v" % level) == record["b%d_v" % level]
        assert getattr(t, "a%d_v" % level) == record["a%d_v" % level]
    assert t.last == t.close == 10.5 and t["last"] == 10.5
    assert (t.open, t.high, t.low, t.volume, t.turnover) == (10.0, 10.8, 9.9, 12000, 126000.0)
    assert t.prev_settlement == 0 and t.open_interest == 0  # no NaN rule there
    record["close"] = 11.0  # the record is shared, not copied
    assert t.last == 11.0
    assert env.data_proxy.calls == []


@pytest.mark.parametrize("value, nan", [
    (0, True), (0.0, True), (None, True), (False, True), ("", True), (float("nan"), True),
    (10.2, False), ("10", False), (-1, False),
])
@pytest.mark.parametrize("name", ["prev_close", "high_limit", "low_limit"])
def test_falsy_values_read_as_nan(env, name, value, nan):
    got = getattr(TickObject("x", {name: value}), name)
    if nan:
        assert isinstance(got, float) and math.isnan(got)
    else:
        assert got is value
    assert env.data_proxy.calls == []  # a field the record has is never replaced


@pytest.mark.parametrize("name, from_daily", [
    ("prev_close", 9.9), ("high_limit", 10.89), ("low_limit", None),
])
def test_daily_bar_fallback(env, name, from_daily):
    got = getattr(TickObject("000001.XSHE", {}), name)
    if from_daily is None:
        assert math.isnan(got)  # the daily record lacks it too: default 0
    else:
        assert got == from_daily
    assert env.data_proxy.calls == [("000001.XSHE", DAY, "1d")]


def test_fallback_errors(env):
    class Record(dict):
        def __getitem__(self, key):
            if key == "low_limit":
                raise ValueError(key)
            if key == "high_limit":
                raise TypeError(key)
            return dict.__getitem__(self, key)
    t = TickObject("000001.XSHE", Record())
    assert math.isnan(t.low_limit)  # ValueError leads to the daily bar as KeyError does
    with pytest.raises(TypeError):
        t.high_limit
    env.data_proxy.daily = {}
    with pytest.raises(AttributeError):  # no daily bar: its record cannot be read
        t.prev_close


def test_daily_bar_follows_the_engine_clock(env):
    t = TickObject("000001.XSHE", {"trade_date": 0})
    assert t.daily_bar.prev_close == 9.9
    env.calendar_dt = dt.datetime(2021, 1, 5, 9, 30)
    assert t.daily_bar.prev_close == 10.0 and t.prev_close == 10.0
    assert [c[1] for c in env.data_proxy.calls] == [DAY] + [env.calendar_dt] * 2


@pytest.mark.parametrize("stamp", [
    1609752663000000000, 1609752663123456789, np.int64(1609752663123456789),
    "2020-01-02 09:30:03", "2020-01-02T09:30:03.250", dt.datetime(2020, 1, 2, 9, 30, 3),
    pd.Timestamp("2020-01-02 09:30:03.000001001"), pd.Timestamp("2021-01-04 09:31", tz="Asia/Shanghai"),
])
def test_datetime_against_pandas(env, stamp):
    got = TickObject("x", {"trade_date": stamp}).datetime
    want = pd.Timestamp(stamp)
    assert type(got) is dt.datetime
    assert got == want.floor("us").to_pydatetime()
    assert got.tzinfo == want.tzinfo


def test_missing_and_bad_keys(env):
    t = TickObject("x", {})
    for name in ("open", "last", "close", "b3", "a5_v", "prev_settlement", "datetime", "turnover"):
        with pytest.raises(KeyError):
            getattr(t, name)
    with pytest.raises(AttributeError):
        t["b3_p"]
    with pytest.raises(AttributeError):
        t["nothing"]
    with pytest.raises(TypeError):
        t[3]
    assert t["_tick"] == {} and t["order_book_id"] == "x"


def test_properties_are_read_only(env):
    t = TickObject("x", full_record())
    for name in NAMES:
        with pytest.raises(AttributeError):
            setattr(t, name, 1)
    with pytest.raises(AttributeError):
        t._tick = {}
    with pytest.raises(TypeError):
        TickObject("x")
    with pytest.raises(TypeError):
        TickObject("x", {}, 1)
    assert TickObject(tick={}, order_book_id="y").order_book_id == "y"


def test_text_form(env):
    t = TickObject("000001.XSHE", full_record())
    text = repr(t)
    assert text.startswith("Tick(a1: 10.5, a1_v: 100, ") and text.endswith("volume: 12000)")
    assert text == "Tick(%s)" % ", ".join("{0}: {1}".format(n, getattr(t, n)) for n in NAMES)
    assert "datetime: 2021-01-04 09:31:03, " in text
    assert "daily_bar: Bar(symbol: '000001.XSHE', " in text
    assert str(t) == text
    t.note = "x"
    t._hidden = 1
    text = repr(t)
    assert ", note: x, open: 10.0" in text and "_hidden" not in text


def test_text_form_fails_with_the_first_failing_attribute(env):
    record = full_record()
    del record["turnover"]
    with pytest.raises(KeyError, match="turnover"):
        repr(TickObject("x", record))


def test_new_alone_and_cycles(env):
    t = TickObject.__new__(TickObject)
    for name in ("close", "b1", "prev_close", "order_book_id", "_tick", "datetime"):
        with pytest.raises(AttributeError, match="not initialised"):
            getattr(t, name)
    record = {}
    t = TickObject("x", record)
    record["self"] = t
    probe = weakref.ref(t)
    del t, record
    gc.collect()
    assert probe() is None
