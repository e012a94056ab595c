"""Calendar helpers over a sample data tree whose trading dates are the real
Shanghai exchange sessions (tools/make_sample_data.py, exchange_calendars)."""
import datetime as dt
import os
import types

import bcolz
import cachetools
import exchange_calendars
import numpy as np
import pandas as pd
import pytest

from orbisk.mod.talvo import setting
from orbisk.mod.talvo.modules.kdcelery_utils import tradingday_util as td
from orbisk.mod.talvo.research import lab_api
from sample_source import load_generator

MARKETS = [None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"]


gen = load_generator()
SESSIONS = exchange_calendars.get_calendar(
    "XSHG", start=gen.DEFAULT_START, end=gen.DEFAULT_END).sessions
TEXTS = [d.strftime("%Y%m%d") for d in SESSIONS]
FIRST, LAST = TEXTS[0], TEXTS[-1]          # 20050104, 20261231


def clear_caches():
    td.getRawTradeDays.__wrapped__.cache_clear()
    td.getAllTradeDays.__wrapped__.cache_clear()


@pytest.fixture(scope="module", autouse=True)
def sample_tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("data")
    gen.make_sample_data(str(root))
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(setting, "INFO_PATH", str(root / "pellix"))
        clear_caches()
        yield root
        clear_caches()


@pytest.fixture
def fresh_caches():
    clear_caches()
    yield
    clear_caches()


def ts(text):
    return pd.Timestamp(text)


# -- the sample tree ---------------------------------------------------------

def test_sample_calendar_is_the_real_exchange_calendar(sample_tree):
    stored = bcolz.open(str(sample_tree / "pellix" / "stock" / "trading_dates.bcolz"), mode="r")
    assert stored.dtype == np.int64 and stored.ndim == 1
    assert list(stored[:]) == list(SESSIONS.as_unit("ns").asi8)
    days = lab_api.get_all_trade_days()
    assert isinstance(days, pd.DatetimeIndex) and days.tz is None
    assert list(days) == list(SESSIONS)
    # Spring Festival and National Day 2024, and a make-up Saturday, do not trade.
    for closed in ("20240209", "20240212", "20240216", "20241001", "20241007", "20241012"):
        assert closed not in TEXTS


def test_generator_is_deterministic_and_replaces_whole(tmp_path, capsys):
    assert gen.main([str(tmp_path), "--start", "2024-09-20", "--end", "2024-10-15"]) == 0
    target = tmp_path / "pellix" / "stock" / "trading_dates.bcolz"
    assert str(target) in capsys.readouterr().out
    first = bcolz.open(str(target), mode="r")[:]
    gen.make_sample_data(str(tmp_path), "2024-09-20", "2024-10-15")
    again = bcolz.open(str(target), mode="r")[:]
    assert list(first) == list(again)
    assert [pd.Timestamp(n).strftime("%m%d") for n in again] == \
        ["0920", "0923", "0924", "0925", "0926", "0927", "0930", "1008", "1009", "1010", "1011",
         "1014", "1015"]
    # Only whole parts, no build leftovers beside them.
    assert sorted(os.listdir(target.parent)) == ["dividends.bcolz", "instruments.pk", "trading_dates.bcolz"]


def test_missing_data_tree_reaches_the_caller(tmp_path, monkeypatch, fresh_caches):
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "empty"))
    with pytest.raises(FileNotFoundError):
        td.getAllTradeDays()


# -- table and caches ---------------------------------------------------------

@pytest.mark.parametrize("market", MARKETS)
def test_every_market_reads_the_same_calendar(market):
    assert td.getAllTradeDays(market) == TEXTS
    raw = td.getRawTradeDays(market)
    assert isinstance(raw, pd.DatetimeIndex) and list(raw) == list(SESSIONS)


@pytest.mark.parametrize("fn", [td.getAllTradeDays, td.getRawTradeDays, td.judgeTradeDay])
def test_unknown_market_is_a_key_error(fn):
    with pytest.raises(KeyError):
        fn("HK") if fn is not td.judgeTradeDay else fn(dt.datetime(2024, 2, 8), "HK")


def test_callers_get_copies():
    days = td.getAllTradeDays()
    days.append("29991231")
    days.remove(FIRST)
    assert td.getAllTradeDays() == TEXTS
    assert td.getLastTradeDay(dt.datetime(2024, 2, 12)) == "20240208"   # a day that is no trading day
    assert td.getAllTradeDays() == TEXTS
    assert td.getRawTradeDays() is not td.getRawTradeDays()


def test_calendar_is_fetched_once_per_cache_entry(monkeypatch, fresh_caches):
    calls = []

    def source():
        calls.append(1)
        return lab_api.get_all_trade_days()

    monkeypatch.setitem(td.Market_Calendar_API, "FUND", source)
    td.getAllTradeDays("FUND")
    td.getAllTradeDays("FUND")
    td.judgeTradeDay(dt.datetime(2024, 2, 8), "FUND")
    assert len(calls) == 1
    td.getRawTradeDays("FUND")
    td.prev_trade_day(dt.datetime(2024, 2, 8), "FUND")
    assert len(calls) == 2                        # the two caches are independent
    td.getAllTradeDays(market="FUND")             # another argument list, another entry
    assert len(calls) == 3


def test_failed_fetch_is_not_cached(monkeypatch, fresh_caches):
    outcomes = [OSError("store busy"), None]

    def flaky():
        outcome = outcomes.pop(0)
        if outcome:
            raise outcome
        return lab_api.get_all_trade_days()

    monkeypatch.setitem(td.Market_Calendar_API, "METAL", flaky)
    with pytest.raises(OSError, match="store busy"):
        td.getAllTradeDays("METAL")
    assert td.getAllTradeDays("METAL") == TEXTS


@pytest.mark.parametrize("name, doc", [
    ("getRawTradeDays", "获取所有交易日,DatetimeIndex"),
    ("prev_trade_day", "获取今天(或myTime)的前一个交易日期"),
    ("next_trade_day", "获取今天(或myTime)的下一个交易日期"),
    ("getAllTradeDays", "获取所有交易日,str形式"),
    ("judgeTradeDay", "判断今天或者传入的日期是否为交易日"),
    ("isMarketOpen", "判断当前时间是否在开盘之后"),
    ("getLastTradeDay", "获取今天(或myTime)的前一个交易日期"),
    ("getDateRange", "获取开始和结束时间中的所有时间点"),
    ("getDateCount", "获取开始和结束时间中的所有时间点"),
])
def test_documentation_strings(name, doc):
    assert getattr(td, name).__doc__ == doc


# -- previous and next trading day ---------------------------------------------

@pytest.mark.parametrize("moment, expected", [
    (dt.datetime(2024, 2, 19), "2024-02-08"),              # first day after Spring Festival
    (dt.datetime(2024, 2, 12, 10), "2024-02-08"),          # inside the holiday
    (dt.datetime(2024, 2, 8, 15), "2024-02-08"),           # later on a trading day: that day
    (pd.Timestamp("2024-10-08"), "2024-09-30"),            # after National Day
    (pd.Timestamp("2024-10-05 09:00"), "2024-09-30"),
    (dt.datetime(2025, 2, 5), "2025-01-27"),
    (ts(FIRST), ts(FIRST)),                                # first day: the first day
    (dt.datetime(2000, 1, 1), ts(FIRST)),
    (dt.datetime(2030, 1, 1), ts(LAST)),
])
def test_prev_trade_day(moment, expected):
    got = td.prev_trade_day(moment)
    assert isinstance(got, pd.Timestamp) and got == pd.Timestamp(expected)


@pytest.mark.parametrize("moment, expected", [
    (dt.datetime(2024, 2, 8), "2024-02-19"),
    (dt.datetime(2024, 2, 10, 12), "2024-02-19"),
    (dt.datetime(2024, 9, 30, 15), "2024-10-08"),
    (dt.datetime(2025, 9, 30), "2025-10-09"),
    (dt.datetime(2000, 1, 1), FIRST),
])
def test_next_trade_day(moment, expected):
    got = td.next_trade_day(moment)
    assert isinstance(got, pd.Timestamp) and got == pd.Timestamp(expected)


@pytest.mark.parametrize("moment", [ts(LAST), ts(LAST) + pd.Timedelta(hours=10), dt.datetime(2027, 1, 5)])
def test_next_trade_day_past_the_calendar(moment):
    with pytest.raises(IndexError):
        td.next_trade_day(moment)


# -- trading day and opening ---------------------------------------------------

@pytest.mark.parametrize("moment, expected", [
    (dt.datetime(2024, 2, 8), True),
    (dt.datetime(2024, 2, 8, 23, 59), True),
    (dt.date(2024, 10, 8), True),
    (pd.Timestamp("2025-02-05 09:00"), True),
    (dt.datetime(2024, 2, 12, 10), False),      # Spring Festival, a Monday
    (dt.datetime(2024, 2, 18), False),          # Sunday made a working day: no trading
    (dt.datetime(2024, 10, 1), False),
    (dt.datetime(2004, 12, 31), False),         # outside the calendar
    (dt.datetime(2027, 1, 4), False),
])
def test_judge_trade_day(moment, expected):
    assert td.judgeTradeDay(moment) is expected


def test_day_given_as_text_is_refused():
    with pytest.raises(AttributeError):
        td.judgeTradeDay("20240208")
    with pytest.raises(AttributeError):
        td.getDateRange("20240208", dt.date(2024, 2, 20))


class NumericDay:
    """A date-like whose strftime gives a number, not a day text."""

    def strftime(self, fmt):
        return 20240208


@pytest.mark.parametrize("call", [
    lambda d: td.judgeTradeDay(d),
    lambda d: td.getLastTradeDay(d),
    lambda d: td.getDateRange(d, dt.date(2024, 2, 20)),
    lambda d: td.getDateCount(d, 1),
])
def test_day_text_must_be_text(call):
    with pytest.raises(TypeError, match="not text"):
        call(NumericDay())


@pytest.mark.parametrize("moment, expected", [
    (dt.datetime(2024, 2, 8, 9, 29), False),
    (dt.datetime(2024, 2, 8, 9, 29, 59), False),
    (dt.datetime(2024, 2, 8, 9, 30), True),
    (dt.datetime(2024, 2, 8, 23, 59), True),
    (dt.date(2024, 2, 8), False),               # a date reads as 00:00
    (dt.datetime(2024, 2, 12, 10), False),
    (dt.datetime(2024, 10, 12, 10), False),     # make-up Saturday
])
def test_is_market_open(moment, expected):
    assert td.isMarketOpen(moment) is expected


@pytest.fixture
def clock(monkeypatch):
    """Sets the helpers' idea of now."""
    def set_now(moment):
        class Now(dt.datetime):
            @classmethod
            def now(cls, tz=None):
                return moment
        monkeypatch.setattr(td, "datetime", types.SimpleNamespace(datetime=Now))
    return set_now


def test_missing_moment_means_now(clock):
    clock(dt.datetime(2024, 2, 19, 9, 45))
    assert td.judgeTradeDay() is True and td.isMarketOpen() is True
    assert td.getLastTradeDay() == "20240208"
    assert td.prev_trade_day() == ts("2024-02-19")      # later on the same trading day
    assert td.next_trade_day(None) == ts("2024-02-20")
    clock(dt.datetime(2024, 2, 19, 9, 15))
    assert td.isMarketOpen("") is False
    clock(dt.datetime(2024, 10, 3, 10))
    assert td.judgeTradeDay() is False and td.isMarketOpen() is False


def test_today_without_a_fake_clock():
    from wall_clock import on_one_day
    today, got = on_one_day(lambda day: (day, td.judgeTradeDay()))
    assert got is (today.strftime("%Y%m%d") in TEXTS)


# -- day texts -----------------------------------------------------------------

@pytest.mark.parametrize("moment, expected", [
    (dt.datetime(2024, 2, 19), "20240208"),
    (dt.datetime(2024, 2, 12), "20240208"),
    (dt.datetime(2024, 10, 8, 10), "20240930"),
    (dt.datetime(2024, 10, 8, 23, 59), "20240930"),
    (dt.date(2025, 2, 5), "20250127"),
    (dt.datetime(2030, 1, 1), LAST),
    (ts(FIRST), FIRST),
    (dt.datetime(2000, 1, 1), FIRST),
])
def test_get_last_trade_day(moment, expected):
    assert td.getLastTradeDay(moment) == expected


@pytest.mark.parametrize("start, end, expected", [
    (dt.date(2024, 2, 7), dt.date(2024, 2, 20), ["20240207", "20240208", "20240219", "20240220"]),
    (dt.datetime(2024, 2, 8, 15), dt.datetime(2024, 2, 8, 9), ["20240208"]),
    (dt.date(2024, 2, 12), dt.date(2024, 2, 12), []),
    (dt.date(2024, 2, 20), dt.date(2024, 2, 7), []),
    (dt.date(2024, 9, 28), dt.date(2024, 10, 7), ["20240930"]),
    (dt.date(2000, 1, 1), dt.date(2005, 1, 6), ["20050104", "20050105", "20050106"]),
    (dt.date(2026, 12, 29), dt.date(2030, 1, 1), ["20261229", "20261230", "20261231"]),
])
def test_get_date_range(start, end, expected):
    assert td.getDateRange(start, end) == expected


def test_get_date_range_spans_the_whole_calendar():
    assert td.getDateRange(dt.date(1990, 1, 1), dt.date(2030, 1, 1)) == TEXTS
    assert td.getDateRange(dt.date(2024, 1, 1), dt.date(2024, 12, 31)) == \
        [t for t in TEXTS if t.startswith("2024")]


def counted(start_text, count):
    """What the exchange calendar says: `count` sessions from the start date on, or
    -`count` sessions up to it."""
    if count > 0:
        return [t for t in TEXTS if t >= start_text][:count]
    if count < 0:
        return [t for t in TEXTS if t <= start_text][count:]
    return []


@pytest.mark.parametrize("start", [
    dt.date(2024, 2, 8), dt.date(2024, 2, 10), dt.date(2024, 2, 19), dt.date(2024, 10, 1),
    dt.date(2024, 9, 30), dt.date(2005, 1, 4), dt.date(2005, 1, 5), dt.date(2004, 12, 31),
    dt.date(2026, 12, 31), dt.date(2026, 12, 30), dt.date(2027, 1, 10),
])
@pytest.mark.parametrize("count", [-5, -1, 0, 1, 3, 10])
def test_get_date_count_matches_the_exchange_calendar(start, count):
    assert td.getDateCount(start, count) == counted(start.strftime("%Y%m%d"), count)


@pytest.mark.parametrize("start, count, expected", [
    (dt.date(2024, 2, 10), 1, ["20240219"]),
    (dt.date(2024, 2, 10), -1, ["20240208"]),
    (dt.date(2024, 2, 8), 2, ["20240208", "20240219"]),
    (dt.date(2024, 10, 8), -2, ["20240930", "20241008"]),
    (dt.date(2005, 1, 5), -5, ["20050104", "20050105"]),
    (dt.date(2027, 1, 10), 3, []),
    (dt.date(2027, 1, 10), -2, ["20261230", "20261231"]),
    (dt.date(2000, 1, 1), -3, []),
    (dt.date(2024, 2, 8), np.int64(1), ["20240208"]),
    (dt.date(2026, 12, 29), 10 ** 30, ["20261229", "20261230", "20261231"]),   # beyond long long
    (dt.date(2005, 1, 5), -10 ** 30, ["20050104", "20050105"]),
])
def test_get_date_count_edges(start, count, expected):
    assert td.getDateCount(start, count) == expected


def test_get_date_count_needs_a_whole_number():
    with pytest.raises(TypeError):
        td.getDateCount(dt.date(2024, 2, 8), 1.5)


def test_keyword_arguments():
    assert td.getDateCount(startTime=dt.date(2024, 2, 8), count=1, market="STOCK") == ["20240208"]
    assert td.getDateRange(startTime=dt.date(2024, 2, 8), endTime=dt.date(2024, 2, 8)) == ["20240208"]
    assert td.isMarketOpen(myTime=dt.datetime(2024, 2, 8, 10), market="FUTURES") is True


# -- searches over the cached calendar agree with the general path ---------------

def general_path(monkeypatch):
    """Replaces both public functions by equal plain ones: the module then answers
    through pandas and list operations only."""
    raw, days = td.getRawTradeDays.__wrapped__, td.getAllTradeDays.__wrapped__
    monkeypatch.setattr(td, "getRawTradeDays", lambda market="A": raw(market).copy())
    monkeypatch.setattr(td, "getAllTradeDays", lambda market="A": list(days(market)))


def probe_moments():
    rng = np.random.default_rng(7)
    picks = [SESSIONS[i] for i in rng.integers(0, len(SESSIONS), 60)]
    moments = [dt.datetime(2004, 12, 31, 23, 59), dt.datetime(2005, 1, 4), dt.datetime(2026, 12, 31),
               dt.datetime(2026, 12, 30, 23, 59, 59, 999999), pd.Timestamp("2005-01-04 00:00:00.000000001"),
               pd.Timestamp("2024-02-08 23:59"), dt.date(2024, 2, 8), dt.date(2024, 2, 10)]
    for day in picks:
        moments += [day.to_pydatetime(), day.to_pydatetime() + dt.timedelta(hours=9, minutes=30),
                    day.to_pydatetime() - dt.timedelta(microseconds=1), day + pd.Timedelta(1, "ns"),
                    day.to_pydatetime().date() + dt.timedelta(days=1)]
    return moments


def answers(moment):
    out = {}
    for name, call in [("prev", lambda: td.prev_trade_day(moment)), ("next", lambda: td.next_trade_day(moment)),
                       ("judge", lambda: td.judgeTradeDay(moment)), ("open", lambda: td.isMarketOpen(moment)),
                       ("last", lambda: td.getLastTradeDay(moment)),
                       ("range", lambda: td.getDateRange(moment, moment + dt.timedelta(days=40))),
                       ("count", lambda: [td.getDateCount(moment, n) for n in (-7, -1, 0, 1, 9, 10 ** 30, -10 ** 30)])]:
        try:
            out[name] = call()
        except Exception as e:  # the same error on both paths
            out[name] = type(e)
    return out


def test_cached_searches_match_the_general_path(monkeypatch):
    moments = probe_moments()
    fast = [answers(m) for m in moments]
    general_path(monkeypatch)
    assert [answers(m) for m in moments] == fast


def test_cached_searches_leave_the_caches_alone():
    before = (td.getRawTradeDays(), td.getAllTradeDays())
    td.getLastTradeDay(dt.datetime(2024, 2, 10))
    td.getDateCount(dt.datetime(2024, 2, 10), 5)
    td.prev_trade_day(dt.datetime(2024, 2, 10))
    assert before[0].equals(td.getRawTradeDays()) and before[1] == td.getAllTradeDays()


def test_a_cleared_evicted_or_replaced_cache_takes_effect_at_once(fresh_caches, monkeypatch):
    calendars = [lab_api.get_all_trade_days(), lab_api.get_all_trade_days().drop(ts("2024-02-08"))]
    calls = []

    def source():
        calls.append(1)
        return calendars[0]

    monkeypatch.setitem(td.Market_Calendar_API, "FUND", source)
    moment = dt.datetime(2024, 2, 18)  # after the Spring Festival, whose last trading day is 02-08
    for _ in range(3):
        assert (td.prev_trade_day(moment, "FUND"), td.judgeTradeDay(dt.date(2024, 2, 8), "FUND")) == \
            (ts("2024-02-08"), True)
    assert len(calls) == 2                                      # once per cache
    calendars.pop(0)
    assert td.prev_trade_day(moment, "FUND") == ts("2024-02-08")  # the cache still holds the old one
    clear_caches()
    assert (td.prev_trade_day(moment, "FUND"), td.judgeTradeDay(dt.date(2024, 2, 8), "FUND")) == \
        (ts("2024-02-07"), False)
    assert len(calls) == 4
    # Seven other argument lists evict the least recently stored entry.
    for market in (None, "A", "STOCK", "FUTURES", "STKFUS", "METAL"):
        td.getRawTradeDays(market)
    td.getRawTradeDays(market="A")
    assert td.prev_trade_day(moment, "FUND") == ts("2024-02-07") and len(calls) == 5
    # A replaced function is used from the next call on.
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(td, "getRawTradeDays", lambda market="A": pd.DatetimeIndex([ts("2024-02-01")]))
        assert td.prev_trade_day(moment, "FUND") == ts("2024-02-01")
    assert td.prev_trade_day(moment, "FUND") == ts("2024-02-07")


def test_the_caches_stay_cachetools_least_recently_used_caches():
    for fn in (td.getRawTradeDays, td.getAllTradeDays):
        cached = fn.__wrapped__
        assert isinstance(cached.cache, cachetools.LRUCache) and cached.cache.maxsize == 7
        assert cached.cache_parameters() == {"maxsize": 7, "typed": False}
        cached.cache_clear()
        assert cached.cache_info().currsize == 0
