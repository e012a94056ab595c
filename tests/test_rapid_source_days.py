"""The data source's daily prices and flags, trading minutes, ticks and extra
tables, on the sample tree and on small trees written with bcolz."""
import datetime as dt
import math
import os
from types import SimpleNamespace

import bcolz
import numpy as np
import pandas as pd
import pytest

from orbisk.mod.stock.data import rapid_source
from orbisk.mod.stock.data.data_proxy import DataProxy
from orbisk.mod.stock.model import Instrument
from pellix.environment import Environment
from sample_source import fresh_source, generator, sample_root, source  # noqa: F401

MINUTE = 60 * 10**9
NAN_GAP = ("2019-11-01", "2020-11-30")


def ts(text):
    return pd.Timestamp(text)


def ns(text):
    return pd.Timestamp(text).value


def stored(sample_root, dataset, oid):
    return bcolz.open(os.path.join(str(sample_root), "tldata", dataset, oid), mode="r")[:]


# ---------------------------------------------------------------------------
# Close walk-back.

def walk(source, ins, day):
    """The day-by-day walk through the data source's own get_bar and calendar."""
    while True:
        bar = source.get_bar(ins, day, "1d")
        close = np.nan if bar is None else bar.get("close", np.nan)
        if close == close:
            return close
        day = source.get_pre_trade_date(day)
        if day is None:
            return np.nan


def direct(rows, fields, day):
    """The stored close at or before the day's row, stepping back over NaN closes."""
    close = rows[:, fields.index("close")]
    k = max(int(np.searchsorted(rows[:, 0], pd.Timestamp(day).value, side="right")) - 1, 0)
    ok = np.nonzero(~np.isnan(close[:k + 1]))[0]
    return close[ok[-1]] if len(ok) else np.nan


@pytest.mark.parametrize("oid, dataset, days", [
    ("600010.XSHG", "daily", ["2019-10-31", "2019-11-01 14:00", "2020-06-01", "2020-11-30", "2020-12-01",
                              "2021-01-09"]),
    ("000300.XSHG", "daily", ["2005-04-08", "2005-03-01", "2021-01-08"]),
    ("rb2105.XSGE", "daily_futures", ["2021-01-08", "2020-05-01"]),
    ("10002000.XSHG", "daily_option", ["2021-01-08"]),
])
def test_close_walk_back(source, sample_root, oid, dataset, days):
    ins = source.instrument_dict[oid]
    rows = stored(sample_root, dataset, oid)
    fields = list(source._convert_to_type_bar_obj(oid, "d").fields)
    for day in days:
        got = source.get_close_price(ins, ts(day))
        assert got == direct(rows, fields, day) == walk(source, ins, ts(day))
        prev = source.get_pre_trade_date(ts(day))
        assert source.get_pre_close_price(ins, ts(day)) == walk(source, ins, prev)


def test_close_walk_back_without_closes(source, sessions_first):
    ins = source.instrument_dict["600010.XSHG"]
    assert math.isnan(source.get_pre_close_price(ins, sessions_first))
    store = source._frequncy_bars["stock_d"]

    class NoCloses(object):
        fields = store.fields

        def get_bars(self, order_book_id, dt=None, fields=None):
            rows = np.asarray(store.get_bars(order_book_id, dt))[:3000].copy()
            rows[:, self.fields.index("close")] = np.nan
            return rows

    source._frequncy_bars["stock_d"] = NoCloses()
    assert math.isnan(source.get_close_price(ins, ts("2021-01-08")))
    source._frequncy_bars["stock_d"] = SimpleNamespace(fields=store.fields,
                                                       get_bars=lambda *a, **k: np.zeros((0, 17)))
    assert math.isnan(source.get_close_price(ins, ts("2021-01-08")))


@pytest.fixture
def sessions_first(generator):
    return generator.trading_dates()[0]


def test_close_of_a_day_with_a_close_needs_no_calendar(source):
    """A day that has its close answers it for any time value the bar read takes,
    without stepping over the calendar; only a day without one reads it."""
    ins = source.instrument_dict["600010.XSHG"]
    want = source.get_close_price(ins, ts("2021-01-08 10:00"))
    assert not math.isnan(want)
    for day in (ns("2021-01-08 10:00"), "2021-01-08 10:00", dt.date(2021, 1, 8)):
        assert source.get_close_price(ins, day) == want

    class Empty(object):
        def get_trading_calendar(self):
            return pd.DatetimeIndex([])

    source._trading_dates = Empty()
    assert source.get_close_price(ins, ts("2021-01-08 10:00")) == want
    with pytest.raises(IndexError):
        source.get_close_price(ins, ts(NAN_GAP[1]))      # a NaN close: the walk needs the calendar


def test_close_walk_reads_once(source, sample_root, monkeypatch):
    ins = source.instrument_dict["600010.XSHG"]
    rows = stored(sample_root, "daily", "600010.XSHG")
    (day,) = np.nonzero(rows[:, 0] == ns("2019-10-31"))[0]
    want = rows[day, 4]                     # a daily row: time, open, high, low, close, ...
    assert not math.isnan(want) and math.isnan(rows[day + 1, 4])   # the last close before the gap
    store = source._frequncy_bars["stock_d"]
    reads = []
    real = store.get_bars

    class Counting(object):
        fields = store.fields

        def get_bars(self, *args, **kwargs):
            reads.append(args)
            return real(*args, **kwargs)

    source._frequncy_bars["stock_d"] = Counting()
    assert source.get_close_price(ins, ts("2020-11-20")) == want
    assert source.get_close_price(ins, ts("2019-10-31")) == want
    assert len(reads) == 2


def test_close_walk_with_a_replaced_row_rule(source, monkeypatch):
    """A replaced row search of the store is what the walk applies."""
    from orbisk.mod.talvo.data import bar_column_store
    ins = source.instrument_dict["600010.XSHG"]
    want = walk(source, ins, ts("2020-06-01"))
    seen = []

    def divider(array, dt):
        seen.append(dt)
        return int(np.searchsorted(np.asarray(array)[:, 0], dt, side="right")) - 1

    monkeypatch.setattr(bar_column_store, "get_divider_fdx", divider)
    assert source.get_close_price(ins, ts("2020-06-01")) == want
    assert len(seen) > 100


# ---------------------------------------------------------------------------
# Settlement, splits and flags.

class Records(object):
    """A daily store answering fixed records per day (nanoseconds)."""

    def __init__(self, records):
        self.records = records

    def get_bar(self, order_book_id, dt):
        return self.records.get(dt, {})


def test_settlement_prices(source, sample_root):
    for oid, dataset in (("rb2105.XSGE", "daily_futures"), ("10002000.XSHG", "daily_option")):
        ins = source.instrument_dict[oid]
        rows = stored(sample_root, dataset, oid)
        fields = list(source._convert_to_type_bar_obj(oid, "d").fields)
        k = int(np.searchsorted(rows[:, 0], ns("2021-01-08"))) 
        assert source.get_settle_price(ins, ts("2021-01-08")) == rows[k, fields.index("settle")]
        assert source.get_pre_settle_price(ins, ts("2021-01-08")) == rows[k, fields.index("prev_settle")]
    with pytest.raises(KeyError, match="settle"):
        source.get_settle_price(source.instrument_dict["600010.XSHG"], ts("2021-01-08"))

    day, prev = ns("2021-01-11"), ns("2021-01-08")
    rb = source.instrument_dict["rb2105.XSGE"]
    store = Records({day: {"settle": np.nan, "prev_settle": np.nan}, prev: {"settle": 7.0}})
    source._frequncy_bars["futures_d"] = store
    assert math.isnan(source.get_settle_price(rb, ts("2021-01-11")))
    assert math.isnan(source.get_pre_settle_price(rb, ts("2021-01-11")))   # NaN kept, no fallback
    store.records[day] = {"settle": 9.0}
    assert source.get_pre_settle_price(rb, ts("2021-01-11")) == 7.0          # no field: the day before
    del store.records[day]
    assert source.get_pre_settle_price(rb, ts("2021-01-11")) == 7.0          # no record: the day before
    assert math.isnan(source.get_settle_price(rb, ts("2021-01-11")))
    first = source.get_trading_calendar()[0]
    assert math.isnan(source.get_pre_settle_price(rb, first + pd.Timedelta(hours=10)))


@pytest.mark.parametrize("oid, day, expected", [
    ("600000.XSHG", "2021-01-08", 2.0), ("600000.XSHG", "2021-01-11 09:30", 1.3),
    ("600010.XSHG", "2021-01-12", 2.3), ("000001.XSHE", "2021-01-12", None),
    ("000001.XSHE", "2020-05-28", None),
])
def test_split_ratio(source, oid, day, expected):
    got = source.get_split(oid, ts(day))
    assert got == pytest.approx(expected) if expected is not None else got is None


def test_dividends(source):
    record = source.get_dividend("000001.XSHE", ts("2020-05-28"))
    assert record.amount == pytest.approx(0.218) and record.ex_date == ns("2020-05-28")
    assert source.get_dividend("000001.XSHE", ts("2020-05-29")) is None
    rows = source._dividends.get_pre_with_symbol("000001.XSHE", ns("2019-01-01"), ns("2021-01-01"))
    assert [r[0] for r in rows] == [ns("2019-06-26"), ns("2020-05-28")] and len(rows[0]) == 9


@pytest.mark.parametrize("oid, days, expected", [
    ("600010.XSHG", ["2020-06-01", "2021-01-08 14:00", ns("2019-10-31")], [1.0, 0.0, 0.0]),
    ("510050.XSHG", ["2021-01-08"], [0.0]),
    ("rb2105.XSGE", ["2021-01-08", "2021-01-11"], [None, None]),
    ("10002000.XSHG", ["2021-01-08"], [None]),
    ("600010.XSHG", [], []),
])
def test_is_suspended(source, oid, days, expected):
    assert source.is_suspended(oid, days) == expected


@pytest.mark.parametrize("oid, day, expected", [
    ("600010.XSHG", "2021-01-11", 1.0), ("600010.XSHG", dt.date(2021, 1, 8), 0.0),
    ("600010.XSHG", ns("2021-01-12 10:00"), 1.0), ("510050.XSHG", "2021-01-08", None),
    ("rb2105.XSGE", "2021-01-08", None), ("600010.XSHG", 20210112, 0.0),   # read as nanoseconds: 1970
])
def test_is_st(source, oid, day, expected):
    assert source.is_st(oid, day) == expected


def test_position_reads_previous_close_from_the_source(source):
    from orbisk.mod.stock.position_model.equity_holding import EquityHolding
    env = Environment()
    try:
        env.data_source = source
        env.data_proxy = DataProxy(source)
        env.calendar_dt = env.trading_dt = dt.datetime(2020, 6, 1, 9, 31)
        ins = source.instrument_dict["600010.XSHG"]
        assert EquityHolding("600010.XSHG").prev_close_price == source.get_pre_close_price(ins, env.calendar_dt)
        assert not math.isnan(EquityHolding("600010.XSHG").prev_close_price)
    finally:
        Environment._env = None


# ---------------------------------------------------------------------------
# Trading minutes.

def night_and_day(sample_root, oid, first, last):
    rows = stored(sample_root, "minute_futures", oid)
    t = rows[:, 0].astype(np.int64)
    return {pd.Timestamp(v) for v in t[(t >= ns(first)) & (t <= ns(last))]}


def test_minutes_of_a_night_trading_future(source, sample_root):
    rb = source.instrument_dict["rb2105.XSGE"]
    got = source.get_trading_minutes_for(rb, ts("2021-01-11"))
    assert got == night_and_day(sample_root, "rb2105.XSGE", "2021-01-08 20:00", "2021-01-11 15:30")
    assert ts("2021-01-09 00:30") in got and ts("2021-01-08 21:01") in got
    assert max(got) == ts("2021-01-11 15:00") and all(isinstance(t, pd.Timestamp) for t in got)
    thursday = source.get_trading_minutes_for(rb, dt.date(2021, 1, 8))
    assert min(thursday) == ts("2021-01-07 21:01") and max(thursday) == ts("2021-01-08 15:00")
    assert source.get_trading_minutes_for(rb, ts("2021-01-11"), True) == got


def test_minutes_of_a_stock(source, sample_root):
    ins = source.instrument_dict["600010.XSHG"]
    got = source.get_trading_minutes_for(ins, ts("2021-01-11"))
    rows = stored(sample_root, "minute", "600010.XSHG")[:, 0].astype(np.int64)
    want = {pd.Timestamp(v) for v in rows if ns("2021-01-11") <= v <= ns("2021-01-11 15:30")}
    assert got == want and len(got) == 240
    late = source.get_trading_minutes_for(ins, ts("2021-01-11 10:30:45"))
    assert late == want
    assert source.get_trading_minutes_for(ins, ts("2021-01-16")) == set()


class Minutes(object):
    """A minute store over fixed bar times; records its reads."""

    def __init__(self, times):
        self.times = np.asarray(sorted(times), dtype=np.float64).reshape(-1, 1)
        self.reads = []

    def get_bars(self, order_book_id, dt, fields=None):
        self.reads.append((order_book_id, dt, fields))
        return self.times


def test_window_ends_and_first_date(source):
    first = source.get_trading_calendar()[0]
    at = first + pd.Timedelta(hours=10, minutes=30, seconds=45)
    times = [at.replace(hour=9, minute=0, second=44).value, at.replace(hour=9, minute=0).value,
             at.replace(hour=15, minute=30).value, at.replace(hour=15, minute=30, second=46).value]
    store = Minutes(times)
    source._frequncy_bars["stock_m"] = store
    ins = source.instrument_dict["600010.XSHG"]
    got = source.get_trading_minutes_for(ins, at, True)
    assert got == {pd.Timestamp(times[1]), pd.Timestamp(times[2])}
    assert store.reads == [("600010.XSHG", at.value, ["trade_date"])]


def session(day, night_from=None):
    """Bar times of one rb-like trading day: its day session and, from the evening of
    `night_from`, its night session 21:01 to 01:00."""
    out = []
    base = ts(day)
    for a, b in ((9 * 60 + 1, 10 * 60 + 15), (10 * 60 + 31, 11 * 60 + 30), (13 * 60 + 31, 15 * 60)):
        out += [base + pd.Timedelta(minutes=m) for m in range(a, b + 1)]
    if night_from:
        night = ts(night_from)
        out += [night + pd.Timedelta(minutes=m) for m in range(21 * 60 + 1, 25 * 60 + 1)]
    return [t.value for t in out]


def test_fill_miss_of_a_partly_stored_day(source):
    # Friday 8th with its night from Thursday 7th; Monday 11th stored up to 10:00,
    # with its night from Friday evening.
    monday = [t for t in session("2021-01-11", "2021-01-08") if t <= ns("2021-01-11 10:00")]
    store = Minutes(session("2021-01-08", "2021-01-07") + monday)
    source._frequncy_bars["futures_m"] = store
    rb = source.instrument_dict["rb2105.XSGE"]
    got = source.get_trading_minutes_for(rb, ts("2021-01-11"), True)
    assert got == {pd.Timestamp(t) for t in session("2021-01-11", "2021-01-08")}
    assert source.get_trading_minutes_for(rb, ts("2021-01-11")) == {pd.Timestamp(t) for t in monday}


def test_fill_miss_of_an_empty_day_keeps_sessions_in_place(source):
    store = Minutes(session("2021-01-08", "2021-01-07") + session("2021-01-07", "2021-01-06"))
    source._frequncy_bars["futures_m"] = store
    rb = source.instrument_dict["rb2105.XSGE"]
    got = source.get_trading_minutes_for(rb, ts("2021-01-11"), True)
    assert got == {pd.Timestamp(t) for t in session("2021-01-11", "2021-01-08")}
    for t in got:
        assert t.day_of_week != 6 and not (t.day_of_week == 5 and t.hour >= 3)
    assert source.get_trading_minutes_for(rb, ts("2021-01-11")) == set()


def test_fill_miss_equals_the_plain_shift_on_consecutive_days(source):
    """Thursday 7th after Wednesday 6th after Tuesday 5th: one shift of a day."""
    stored_times = session("2021-01-06", "2021-01-05") + session("2021-01-07", "2021-01-06")
    partial = [t for t in stored_times if t <= ns("2021-01-07 10:00")]
    rb = source.instrument_dict["rb2105.XSGE"]
    for times in (stored_times[:len(session("2021-01-06", "2021-01-05"))], partial):
        source._frequncy_bars["futures_m"] = Minutes(times)
        got = source.get_trading_minutes_for(rb, ts("2021-01-07"), True)
        # The plain rule: the previous day's minutes from the last found minute (or
        # the window start) less one day, moved by one day.
        arr = np.asarray(times)
        start, end = ns("2021-01-06 20:00"), ns("2021-01-07 15:30")
        found = arr[(arr >= start) & (arr <= end)]
        prev_start = found[-1] - 86400 * 10**9 if len(found) else start - 86400 * 10**9
        copied = arr[(arr >= prev_start) & (arr <= ns("2021-01-06 15:30"))] + 86400 * 10**9
        assert got == {pd.Timestamp(int(t)) for t in np.concatenate([found, copied])}


# ---------------------------------------------------------------------------
# Ticks.

class Ticks(object):
    def __init__(self, frames):
        self.frames = frames
        self.calls = []

    def get_ticks(self, order_book_id, start_date, end_date, fields=None, bar_count=0):
        self.calls.append((order_book_id, start_date, end_date, fields, bar_count))
        return self.frames.get(order_book_id, pd.DataFrame()).copy()


def tick_frame(times, price):
    return pd.DataFrame({"trade_date": pd.to_datetime(times), "current": price})


def test_merged_ticks_against_pandas(source):
    a = tick_frame(["2021-01-11 09:30:00", "2021-01-11 09:30:03", "2021-01-11 09:30:06"], [1.0, 2.0, 3.0])
    b = tick_frame(["2021-01-11 09:30:03", "2021-01-11 09:30:04"], [9.0, 8.0])
    c = tick_frame(["2021-01-11 09:30:03", "2021-01-11 09:30:03"], [5.0, 6.0])
    store = Ticks({"600000.XSHG": a, "000001.XSHE": b, "510050.XSHG": c})
    source._frequncy_bars["stock_k"] = store
    got = source.get_merge_ticks(["600000.XSHG", "000001.XSHE"], dt.date(2021, 1, 11), ts("2021-01-11 10:00"))
    frames = [f.assign(order_book_id=oid) for oid, f in (("600000.XSHG", a), ("000001.XSHE", b))]
    want = pd.concat(frames, ignore_index=True).sort_values(["trade_date", "order_book_id"], kind="stable") \
        .reset_index(drop=True)
    pd.testing.assert_frame_equal(got, want)
    assert list(got.columns)[-1] == "order_book_id" and list(got.index) == [0, 1, 2, 3, 4]
    assert [c[1:] for c in store.calls] == [(ts("2021-01-11 10:00"), ts("2021-01-11 23:59"), None, 0)] * 2
    store.calls.clear()
    source.get_merge_ticks(["600000.XSHG"], ts("2021-01-11 08:00:30"))
    assert store.calls[0][1:3] == (ts("2021-01-11 08:00:30"), ts("2021-01-11 23:59:30"))
    assert source.get_merge_ticks([], dt.date(2021, 1, 11)).shape == (0, 0)
    assert source.get_merge_ticks(["600010.XSHG"], dt.date(2021, 1, 11)).shape == (0, 0)
    assert list(source.get_merge_ticks(["510050.XSHG"] if False else ["600000.XSHG"], dt.date(2021, 1, 11))
                ["current"]) == [1.0, 2.0, 3.0]
    with pytest.raises(NotImplementedError):
        source.get_merge_ticks(["600000.XSHG", "rb2105.XSGE"], dt.date(2021, 1, 11))


def test_ticks_on_the_sample(source, sample_root):
    ins = source.instrument_dict["000001.XSHE"]
    rows = stored(sample_root, "tick", "000001.XSHE")
    got = source.get_ticks(ins, ts("2021-01-08 10:00"), ts("2021-01-08 10:01"), ["current", "volume"])
    t = rows[:, 0].astype(np.int64)
    pick = rows[(t >= ns("2021-01-08 10:00")) & (t <= ns("2021-01-08 10:01"))]
    assert list(got.columns) == ["trade_date", "current", "volume"]
    np.testing.assert_array_equal(got["current"].to_numpy(), pick[:, 5])
    last = source.history_ticks(ins, 3, ["current"], ts("2021-01-11 09:31"))
    k = int(np.searchsorted(t, ns("2021-01-11 09:31"), side="right"))
    np.testing.assert_array_equal(last["current"].to_numpy(), rows[k - 3:k, 5])
    merged = source.get_merge_ticks(["000001.XSHE"], dt.date(2021, 1, 11))
    assert len(merged) == int(((t >= ns("2021-01-11")) & (t <= ns("2021-01-11 23:59"))).sum())
    with pytest.raises(NotImplementedError):
        source.get_ticks(source.instrument_dict["rb2105.XSGE"], None, ts("2021-01-08"), None)
    with pytest.raises(NotImplementedError):
        source.history_ticks(source.instrument_dict["rb2105.XSGE"], 3, None, ts("2021-01-08"))


def test_history_ticks_counts(source):
    frame = tick_frame(pd.date_range("2021-01-11 09:30", periods=10, freq="3s"), np.arange(10.0))
    store = Ticks({"000001.XSHE": frame})
    source._frequncy_bars["stock_k"] = store
    ins = source.instrument_dict["000001.XSHE"]
    assert list(source.history_ticks(ins, 3, ["current"], ts("2021-01-11 10:00"))["current"]) == [7.0, 8.0, 9.0]
    assert len(source.history_ticks(ins, 0, None, ts("2021-01-11 10:00"))) == 10
    assert store.calls[0] == ("000001.XSHE", None, ts("2021-01-11 10:00"), ["current"], 3)
    source.get_ticks(ins, 1, 2, ["x"])
    assert store.calls[-1] == ("000001.XSHE", 1, 2, ["x"], 0)


# ---------------------------------------------------------------------------
# Extra tables.

EXTRA_CASES = [
    ("mtss", "000001.XSHE"), ("mtss", "600000.XSHG"), ("money_flow", "000001.XSHE"),
    ("fund_net_value", "510050.XSHG"), ("index_stocks", "000300.XSHG"), ("symbol_industry", "000001.XSHE"),
    ("concept_stocks", "GN0001"), ("industry_stocks", "801780"), ("index_weight", "000300.XSHG"),
]


def direct_frame(sample_root, table, oid, fields=None):
    data = bcolz.open(os.path.join(str(sample_root), "tldata", table, oid), mode="r")[:]
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
    names = list(TlBcolz.name_config[table]["fields"])
    if data.dtype.names:
        cols = {n: data[data.dtype.names[j]] for j, n in enumerate(names)}
    else:
        cols = {n: data[:, j] for j, n in enumerate(names)}
    index = pd.DatetimeIndex(cols.pop("date").astype("float64").astype("datetime64[ns]"))
    wanted = names[1:] if fields is None else [f for f in fields if f != "date"]
    return pd.DataFrame({n: cols[n] for n in wanted}, index=index)


@pytest.mark.parametrize("table, oid", EXTRA_CASES)
def test_extra_tables_against_bcolz(source, sample_root, table, oid):
    want = direct_frame(sample_root, table, oid)
    pd.testing.assert_frame_equal(source.extra_bars(table, oid), want, check_freq=False)
    pd.testing.assert_frame_equal(source.extra_bars(table, oid, ("x",)), want, check_freq=False)
    first = list(want.columns)[:1]
    pd.testing.assert_frame_equal(source.extra_bars(table, oid, first), want[first], check_freq=False)
    end = want.index[1]
    got = source.extra_history_bars(table, oid, first, 2, end)
    pd.testing.assert_frame_equal(got, want[first].iloc[:2], check_freq=False)
    got = source.extra_date_range_bars(table, oid, ["date"] + first, want.index[0], str(end))
    pd.testing.assert_frame_equal(got, want[first].iloc[:2], check_freq=False)
    bar = source.extra_bar(table, oid, end + pd.Timedelta(hours=1))
    assert bar[first[0]] == want[first[0]].iloc[1]


def test_extra_table_edges(source):
    mtss = source.extra_bars("mtss", "000001.XSHE")
    assert list(mtss.columns) == ["fin_value", "fin_buy_value", "fin_refund_value", "sec_value",
                                  "sec_sell_value", "sec_refund_value", "fin_sec_value", "fin_margin", "cost"]
    assert mtss.index.name is None and mtss.index.dtype == "datetime64[ns]"
    empty = source.extra_bars("mtss", "000001.XSHE", [])
    assert empty.shape == (len(mtss), 0) and empty.index.equals(mtss.index)
    for call in (lambda: source.extra_history_bars("daily", "000001.XSHE", ["close"], 2, "2021-01-08"),
                 lambda: source.extra_date_range_bars("daily", "000001.XSHE", ["close"], 0, 1),
                 lambda: source.extra_bar("tick", "000001.XSHE", 0), lambda: source.extra_bars("x", "y")):
        with pytest.raises(NotImplementedError) as err:
            call()
        assert err.value.args == ()
    with pytest.raises(TypeError):
        source.extra_history_bars("mtss", "000001.XSHE", ("cost",), 2, "2021-01-08")
    assert source.extra_bar("mtss", "000001.XSHE", "1990-01-01") is None


class TextDates(object):
    fields = ["date", "v"]

    def __init__(self, dates):
        self.dates = dates

    def get_bars(self, order_book_id, fields):
        return {"date": self.dates, "v": np.arange(len(self.dates))}

    def get_bar(self, order_book_id, dt):
        return None


def test_extra_text_dates_equal_float_dates(source):
    floats = np.array([ns("2021-01-04"), ns("2021-01-05")], dtype=np.float64)
    source._extra_reader["mtss"] = TextDates(floats)
    by_float = source.extra_bars("mtss", "X")
    source._extra_reader["mtss"] = TextDates(floats.astype(str))
    assert floats.astype(str).dtype.str.startswith("<U")
    pd.testing.assert_frame_equal(source.extra_bars("mtss", "X"), by_float)
    assert list(by_float.index) == [ts("2021-01-04"), ts("2021-01-05")]
    assert source.extra_bar("mtss", "X", 0) is None


def test_close_walk_compares_times_as_the_store(source):
    """A time a nanosecond off a stored bar time: the walk's row is the one that the
    store's own search finds (its NumPy comparison rounds the time to float64)."""
    ins = source.instrument_dict["600000.XSHG"]
    for offset in (-1, 1, -300, 300):
        moment = pd.Timestamp(ns("2021-01-08") + offset)
        assert source.get_close_price(ins, moment) == walk(source, ins, moment)


def test_extra_table_with_text_dates_written_by_bcolz(source, tmp_path, monkeypatch):
    """A text table whose `date` column bcolz stores as text: the index equals the
    one of the same table stored with float dates."""
    from orbisk.mod.talvo.data.extra_bcolz_store import ExtraBcolzStore
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
    monkeypatch.setattr(TlBcolz, "CACHE_PATH", str(tmp_path / "tldata"))
    monkeypatch.setattr(TlBcolz, "_instance", {})
    days = [ns("2021-01-04"), ns("2021-02-01")]
    floats = np.array([(float(d), "A,B") for d in days], dtype=[("date", "<f8"), ("stock_symbols", "<U20")])
    texts = np.array([(repr(float(d)), "A,B") for d in days], dtype=[("date", "<U24"), ("stock_symbols", "<U20")])
    (tmp_path / "tldata" / "index_stocks").mkdir(parents=True)
    for name, rows in (("F", floats), ("T", texts)):
        path = tmp_path / "tldata" / "index_stocks" / name
        bcolz.ctable(rows, rootdir=str(path), mode="w").flush()
    source._extra_reader["index_stocks"] = ExtraBcolzStore("index_stocks")
    by_text = source.extra_bars("index_stocks", "T")
    pd.testing.assert_frame_equal(by_text, source.extra_bars("index_stocks", "F"))
    assert list(by_text.index) == [ts("2021-01-04"), ts("2021-02-01")]
    assert list(by_text["stock_symbols"]) == ["A,B", "A,B"]


# ---------------------------------------------------------------------------
# Arrays that the module's own NumPy hands back in another layout or type.

def _numpy_with(**replaced):
    import types
    fake = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("__")})
    for name, fn in replaced.items():
        setattr(fake, name, fn)
    return fake


def test_trading_minutes_read_the_time_column_as_float64(source, monkeypatch):
    rb = source.instrument_dict["rb2105.XSGE"]
    want = source.get_trading_minutes_for(rb, ts("2021-01-11"), True)
    as_int = _numpy_with(asarray=lambda a, dtype=None: np.asarray(a).astype(np.int64))
    monkeypatch.setattr(rapid_source, "np", as_int)
    assert source.get_trading_minutes_for(rb, ts("2021-01-11"), True) == want


CLOSE_CHILD = r"""
import ctypes, sys, types
import numpy as np, pandas as pd
ctypes.CDLL(None).mallopt(-3, 64 * 1024)   # fixed mmap threshold: a freed large block is unmapped
sys.path.insert(0, sys.argv[2])
from sample_source import fresh_source
from orbisk.mod.stock.data import rapid_source

class Patch(object):
    def setattr(self, obj, name, value):
        setattr(obj, name, value)

source = fresh_source(Patch(), sys.argv[1])
ins = source.instrument_dict["600010.XSHG"]
want = source.get_close_price(ins, pd.Timestamp("2020-06-01"))
fake = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("__")})
fake.ascontiguousarray = np.asfortranarray
rapid_source.np = fake
got = {source.get_close_price(ins, pd.Timestamp("2020-06-01")) for _ in range(20)}
assert got == {want}, (want, got)
"""


def test_close_walk_keeps_the_array_it_reads(sample_root):
    """A daily array the module's NumPy gives in Fortran order is converted, and the
    walk reads the converted copy while it lives."""
    import subprocess
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", CLOSE_CHILD, str(sample_root), here],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
