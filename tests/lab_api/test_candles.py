"""Candles of weeks, months and years, and the folding of a window's bars."""
import numpy as np
import pandas as pd
import pytest

from lab_fakes import ScriptedPrices

FIELDS = ["open", "high", "low", "close", "volume"]
AGG = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"}


@pytest.mark.parametrize("security", ["600000.XSHG", "000300.XSHG"])
@pytest.mark.parametrize("word, rule, count, end", [
    ("week", "W-SUN", 30, "20210113"),
    ("month", "ME", 40, "20201215"),
    ("year", "YE", 8, "20210115"),
])
def test_calendar_candles_match_pandas_resample(lab, security, word, rule, count, end):
    got = lab.get_candle_stick_future(security, end, word, FIELDS, bar_count=count)
    windows = getattr(lab, {"week": "get_wek_interval", "month": "get_mon_interval",
                            "year": "get_yea_interval"}[word])(end, count)
    daily = lab.get_price(security, windows[0][0], windows[-1][1], "1d", FIELDS, False, "pre", bar_count=0)
    assert not daily.isna().any().any()
    grouped = daily.resample(rule)
    want = grouped.agg(AGG)
    last_bar = daily.index.to_series().resample(rule).last()
    want = want[grouped.size() > 0]
    want.index = pd.DatetimeIndex(last_bar[grouped.size() > 0].values)
    assert len(got) == count
    pd.testing.assert_frame_equal(got, want[FIELDS], check_freq=False, check_names=False)


def test_weekly_request_across_a_holiday_week(lab):
    days = lab.data_proxy._data_source.get_trading_calendar()
    days = pd.DatetimeIndex(days)
    mondays = pd.date_range("2006-01-02", "2020-12-28", freq="W-MON")
    idle = [m for m in mondays if not ((days >= m) & (days < m + pd.Timedelta(days=7))).any()]
    assert idle, "the sample calendar has a week without trading"
    monday = idle[0]
    end = (monday + pd.Timedelta(days=9)).strftime("%Y%m%d")  # Wednesday of the week after
    got = lab.get_candle_stick_future("600000.XSHG", end, "week", FIELDS, bar_count=3)
    # Three windows, one of them the holiday week: two candles, oldest first.
    assert len(got) == 2
    assert got.index[0] < monday and got.index[1] > monday + pd.Timedelta(days=6)
    assert got.index.is_monotonic_increasing


def test_window_candles_without_a_field_list_fold_every_rule_column(lab):
    got = lab.get_candle_stick_future("600000.XSHG", "20210115", "month", None, bar_count=2)
    assert list(got.columns) == ["open", "close", "volume", "turnover", "high", "low"]
    assert len(got) == 2


@pytest.fixture
def window_bars():
    """Daily bars of two weeks, a holiday week between them."""
    index = pd.DatetimeIndex(["2021-01-04", "2021-01-05", "2021-01-08", "2021-01-18", "2021-01-19"])
    return pd.DataFrame({"open": [1.0, 2.0, 3.0, 4.0, 5.0], "high": [5.0, np.nan, 7.0, 8.0, 9.0],
                         "low": [0.5, 1.5, np.nan, 3.5, 4.5], "close": [1.1, 2.1, 3.1, 4.1, 5.1],
                         "volume": [10.0, np.nan, 30.0, 40.0, 50.0], "settle": [1.2, 2.2, 3.2, 4.2, 5.2],
                         "prev_settle": [9.0] * 5}, index=index)


def test_generate_pd_data_rules(lab, window_bars):
    row = lab.generate_pd_data(window_bars.iloc[:3], ["close", "open", "volume", "high", "low", "settle",
                                                      "prev_settle", "amount", "close"])
    assert list(row.columns) == ["close", "open", "volume", "high", "low", "settle"]
    assert list(row.index) == [pd.Timestamp("2021-01-08")]
    assert row.iloc[0].tolist() == [3.1, 1.0, 40.0, 7.0, 0.5, 3.2]


@pytest.mark.parametrize("column, values, fields, expected", [
    ("volume", [np.nan, np.nan], ["volume"], 0.0),
    ("turnover", [np.nan, np.nan], ["turnover"], 0.0),
    ("high", [np.nan, np.nan], ["high"], np.nan),
    ("low", [np.nan, np.nan], ["low"], np.nan),
    ("open", [np.nan, 2.0], ["open"], np.nan),
    ("open_interest", [1.0, np.nan], ["open_interest"], np.nan),
])
def test_generate_pd_data_missing_values(lab, column, values, fields, expected):
    frame = pd.DataFrame({column: values}, index=pd.DatetimeIndex(["2021-01-04", "2021-01-05"]))
    got = lab.generate_pd_data(frame, fields)[column].iloc[0]
    assert (np.isnan(got) and np.isnan(expected)) or got == expected


def test_generate_pd_data_edges(lab, window_bars):
    empty = lab.generate_pd_data(window_bars.iloc[:0], ["close"])
    assert empty.shape == (0, 0)
    with pytest.raises(KeyError):
        lab.generate_pd_data(window_bars[["close"]], ["close", "open"])
    one = lab.generate_pd_data(window_bars.iloc[3:4], None)
    assert list(one.columns) == ["open", "close", "settle", "volume", "high", "low"]
    assert one.iloc[0]["volume"] == 40.0
    with pytest.raises(TypeError):
        lab.generate_pd_data(window_bars, 5)


@pytest.fixture
def scripted_days(monkeypatch, lab, window_bars):
    prices = ScriptedPrices(window_bars)

    def get_price(security, start, end, fre_step, fields, skip_paused, fq, bar_count=0, is_panel=False):
        prices.calls.append((security, start, end, fre_step, bar_count))
        frame = window_bars[(window_bars.index >= pd.Timestamp(start)) & (window_bars.index <= pd.Timestamp(end))]
        if fields is not None:
            frame = frame[[f for f in fields if f in frame.columns]]
        if isinstance(security, str):
            return frame
        return {s: (frame if s != "EMPTY" else frame.iloc[:0]) for s in security}

    trading = pd.DatetimeIndex(["2021-01-04", "2021-01-05", "2021-01-08", "2021-01-15", "2021-01-18",
                                "2021-01-19"])
    asked = []

    def get_trade_days(start_date=None, end_date=None, count=None):
        asked.append((start_date, end_date))
        return trading[(trading >= pd.Timestamp(start_date)) & (trading <= pd.Timestamp(end_date))]

    monkeypatch.setattr(lab, "get_price", get_price)
    monkeypatch.setattr(lab, "get_trade_days", get_trade_days)
    return prices, asked


WEEKS = [("2021-01-18 00:00:00", "2021-01-24 23:59:59", 6), ("2021-01-11 00:00:00", "2021-01-17 23:59:59", 6),
         ("2021-01-04 00:00:00", "2021-01-10 23:59:59", 6), ("2020-12-28 00:00:00", "2021-01-03 23:59:59", 6)]


def test_day_step_process_one_query_and_skips(lab, scripted_days):
    prices, asked = scripted_days
    got = lab.day_step_process("d", WEEKS, "X", ["open", "close", "volume"], False, "pre", 5, True)
    # One daily query over the whole span; the week of 2021-01-15 trades but has no bars,
    # the first week has no trading day.
    assert prices.calls == [("X", "2020-12-28 00:00:00", "2021-01-24 23:59:59", "1d", 0)]
    assert len(asked) == 4
    assert list(got.index) == [pd.Timestamp("2021-01-08"), pd.Timestamp("2021-01-19")]
    assert got.to_dict("list") == {"open": [1.0, 4.0], "close": [3.1, 5.1], "volume": [40.0, 90.0]}


def test_day_step_process_stops_at_the_count(lab, scripted_days):
    prices, asked = scripted_days
    got = lab.day_step_process("d", WEEKS, "X", ["close"], False, "pre", 2, False)
    assert len(got) == 2
    # The count is reached at the third window; the fourth is not examined.
    assert len(asked) == 3


def test_day_step_process_fields_without_rules(lab, scripted_days):
    got = lab.day_step_process("d", WEEKS, "X", ["prev_settle"], False, "pre", 5, False)
    # Each candle row has no column, so every window replaces the result: the last
    # window examined that has a trading day (the oldest with bars) remains.
    assert got.shape == (1, 0)
    assert list(got.index) == [pd.Timestamp("2021-01-08")]


def test_day_step_process_list_stops_for_all(lab, scripted_days):
    got = lab.day_step_process("d", WEEKS, ["X", "EMPTY"], ["close"], False, "pre", 2, False)
    assert list(got) == ["X", "EMPTY"]
    assert len(got["X"]) == 2
    assert got["EMPTY"].shape == (0, 0)
    panel = lab.day_step_process("d", WEEKS, ["X", "Y"], ["close"], False, "pre", 2, True)
    assert panel.items == ["close"]
    assert list(panel["close"].columns) == ["X", "Y"]


def test_day_step_process_count_zero_gives_one_candle(lab, scripted_days):
    got = lab.get_candle_stick_future("X", "20210120", "week", ["open", "close"], bar_count=0)
    assert list(got.index) == [pd.Timestamp("2021-01-19")]
    assert got.iloc[0].tolist() == [4.0, 5.1]


@pytest.mark.parametrize("word, count", [("week", 60), ("month", 30), ("year", 12)])
def test_window_candles_same_with_the_research_trading_days_or_a_wrapper(lab, monkeypatch, word, count):
    # The research module's own function is answered from its calendar in one pass; a
    # wrapper around it is asked window by window: the candles are the same.
    ours = lab.get_candle_stick_future(["600000.XSHG", "000001.XSHE"], "20201231", word, FIELDS, bar_count=count)
    asked = []
    research = lab.get_trade_days

    def wrapper(start_date=None, end_date=None, count=None):
        asked.append((start_date, end_date))
        return research(start_date, end_date, count)

    monkeypatch.setattr(lab, "get_trade_days", wrapper)
    theirs = lab.get_candle_stick_future(["600000.XSHG", "000001.XSHE"], "20201231", word, FIELDS, bar_count=count)
    assert asked and list(ours) == list(theirs)
    for key in ours:
        assert len(ours[key]) > 0
        pd.testing.assert_frame_equal(ours[key], theirs[key], check_exact=True)


@pytest.mark.parametrize("word, count", [("week", 60), ("month", 30), ("year", 12)])
def test_window_candles_same_through_replaced_window_makers_and_steps(lab, monkeypatch, word, count):
    # The module's own window makers and candle step run without the windows' texts;
    # a replaced maker or step is called as named, and the candles are the same.
    securities = ["600000.XSHG", "000001.XSHE"]
    ours = lab.get_candle_stick_future(securities, "20201231", word, FIELDS, bar_count=count)
    name = {"week": "get_wek_interval", "month": "get_mon_interval", "year": "get_yea_interval"}[word]
    maker, process = getattr(lab, name), lab.day_step_process
    made, stepped = [], []
    monkeypatch.setattr(lab, name, lambda dtstr, n: made.append((dtstr, n)) or maker(dtstr, n))
    by_maker = lab.get_candle_stick_future(securities, "20201231", word, FIELDS, bar_count=count)
    monkeypatch.setattr(lab, name, maker)
    monkeypatch.setattr(lab, "day_step_process", lambda *args: stepped.append(args[1]) or process(*args))
    by_step = lab.get_candle_stick_future(securities, "20201231", word, FIELDS, bar_count=count)
    assert made == [("20201231", count)]
    assert stepped == [maker("20201231", count)[::-1]]
    for key in ours:
        assert len(ours[key]) > 0
        pd.testing.assert_frame_equal(ours[key], by_maker[key], check_exact=True)
        pd.testing.assert_frame_equal(ours[key], by_step[key], check_exact=True)


class Converting(pd.DataFrame):
    """A frame whose conversion as a whole fails with `failure`."""
    failure = None

    @property
    def _constructor(self):
        return Converting

    def to_numpy(self, *args, **kwargs):
        if args or kwargs:  # one column's conversion
            return super().to_numpy(*args, **kwargs)
        raise type(self).failure


@pytest.mark.parametrize("failure, folded", [
    # Values that are no numbers: the columns the candle reads are converted one by one.
    (ValueError("could not convert string to float: 'x'"), True),
    (TypeError("float() argument must be a string or a real number"), True),
    (OverflowError("int too large to convert to float"), True),
    (KeyError("open"), False),
    (RuntimeError("a broken frame"), False),
    (KeyboardInterrupt(), False),
    (SystemExit(3), False),
    (RecursionError("maximum recursion depth exceeded"), False),
    (MemoryError(), False),
])
def test_only_values_that_are_no_numbers_fall_back_to_columns(lab, window_bars, monkeypatch, failure, folded):
    frame = Converting(window_bars.iloc[:3])
    monkeypatch.setattr(Converting, "failure", failure)
    if not folded:
        with pytest.raises(type(failure)) as raised:
            lab.generate_pd_data(frame, ["open", "close", "volume"])
        assert raised.value is failure
        return
    row = lab.generate_pd_data(frame, ["open", "close", "volume"])
    # The first open, the last close, the sum of the volumes (a missing one as 0).
    assert row.iloc[0].tolist() == [1.0, 3.1, 40.0]
