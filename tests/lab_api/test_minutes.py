"""Minute candles: the boundary of the forming candle, the minute-step process and
the moving of candle stamps, with a scripted price function."""
import datetime

import numpy as np
import pandas as pd
import pytest

from lab_fakes import ScriptedPrices, frozen_pandas, minute_bars, session_minutes

FIELDS = ["open", "close", "volume"]
DAY = "2021-01-15"


@pytest.fixture
def prices(monkeypatch, lab):
    scripted = ScriptedPrices(minute_bars(session_minutes(DAY)))
    monkeypatch.setattr(lab, "get_price", scripted)
    return scripted


def _bars_up_to(prices, end):
    return prices.bars[prices.bars.index <= pd.Timestamp(end)]


def test_newest_minute_closing_a_candle_passes_the_query_through(lab, prices):
    got = lab.get_candle_stick_future("X", "20210115 10:35:00", "5m", FIELDS, bar_count=3)
    first, last = prices.calls
    assert (first["fre_step"], first["fields"], first["bar_count"]) == ("1m", ["open"], 5)
    assert (last["fre_step"], last["bar_count"], last["end"]) == ("5m", 3, "20210115 10:35:00")
    pd.testing.assert_frame_equal(got, prices.frame(None, "20210115 10:35:00", "5m", FIELDS, 3))
    assert list(got.index.strftime("%H:%M")) == ["10:25", "10:30", "10:35"]


def test_forming_candle_is_the_newest_minute(lab, prices):
    got = lab.get_candle_stick_future("X", "20210115 10:37:00", "5m", FIELDS, bar_count=4)
    assert list(got.index.strftime("%H:%M")) == ["10:25", "10:30", "10:35", "10:37"]
    minute = _bars_up_to(prices, "2021-01-15 10:37").iloc[-1]
    assert got.iloc[-1].tolist() == minute[FIELDS].tolist()
    whole = prices.frame(None, "2021-01-15 10:35", "5m", FIELDS, 3)
    pd.testing.assert_frame_equal(got.iloc[:3], whole)
    assert [c["bar_count"] for c in prices.calls] == [5, 1, 3]
    assert prices.calls[2]["end"] == "20210115 10:35:00"

    prices.calls.clear()
    alone = lab.get_candle_stick_future("X", "20210115 10:37:00", "5m", FIELDS, bar_count=1)
    assert list(alone.index.strftime("%H:%M")) == ["10:37"]
    assert (prices.calls[-1]["fre_step"], prices.calls[-1]["bar_count"]) == ("1m", 1)


def test_a_list_follows_its_first_security(lab, prices):
    got = lab.get_candle_stick_future(["A", "B"], "20210115 10:37:00", "5m", FIELDS, bar_count=4)
    assert prices.calls[0]["security"] == "A"
    assert list(got) == ["A", "B"]
    assert all(list(f.index.strftime("%H:%M")) == ["10:25", "10:30", "10:35", "10:37"] for f in got.values())
    panel = lab.get_candle_stick_future(["A", "B"], "20210115 10:37:00", "5m", FIELDS, bar_count=4, is_panel=True)
    assert panel.items == FIELDS and list(panel["close"].columns) == ["A", "B"]


@pytest.mark.parametrize("end, count, step_sent", [
    ("20210115 10:59:00", 2, "60m"),   # 60 minutes found, minute 0 only the oldest: closes
    ("20210115 11:00:00", 2, "60m"),
    ("20210115 09:59:00", 1, "1m"),    # 29 minutes found, none closing: a forming candle
])
def test_sixty_minute_boundary(lab, prices, end, count, step_sent):
    lab.get_candle_stick_future("X", end, "60m", FIELDS, bar_count=count)
    assert prices.calls[-1]["fre_step"] == step_sent


def test_an_end_after_now_ends_at_the_current_minute(lab, prices, monkeypatch):
    monkeypatch.setattr(lab, "pd", frozen_pandas("2021-01-15 10:37:42"))
    lab.get_candle_stick_future("X", "20991231", "5m", FIELDS, bar_count=2)
    assert {c["end"] for c in prices.calls} <= {"20210115 10:37:00", "20210115 10:35:00"}
    assert prices.calls[0]["end"] == "20210115 10:37:00"


@pytest.mark.parametrize("fre_step, sent", [("m", "1m"), (" d ", "1d"), ("d", "1d"), ("3d", "3d"), ("1m", "1m")])
def test_bare_units_are_rewritten(lab, prices, fre_step, sent):
    lab.get_candle_stick_future("X", "20210115 10:37:00", fre_step, FIELDS, bar_count=2, is_panel=False)
    assert prices.calls[-1]["fre_step"] == sent
    assert prices.calls[-1]["bar_count"] == 2


@pytest.mark.parametrize("securities, fre_step, count", [
    (None, "5m", 3), ("X", "5m", -1), ("X", "10m", 3), ("X", "2h", 3), ("X", "M", 3), ("X", "7m", 3),
])
def test_refused_requests_give_none(lab, prices, securities, fre_step, count):
    assert lab.get_candle_stick_future(securities, "20210115 10:37:00", fre_step, FIELDS, bar_count=count) is None
    assert prices.calls == []


@pytest.mark.parametrize("fre_step", ["5min", "Week", "month ", "xm"])
def test_unreadable_steps_fail(lab, prices, fre_step):
    with pytest.raises(ValueError):
        lab.get_candle_stick_future("X", "20210115 10:37:00", fre_step, FIELDS, bar_count=3)


def test_no_minute_bars_fail_with_a_type_error(lab, prices):
    with pytest.raises(TypeError):
        lab.get_candle_stick_future("X", "20200101 10:37:00", "5m", FIELDS, bar_count=3)
    assert lab.get_trade_minutes(["X"], None, "20200101", 5) is None


def test_trade_minutes_from_a_start_ignore_the_count(lab, prices):
    got = lab.get_trade_minutes("X", "20210115 10:00:00", "20210115 10:09:00", 3)
    assert len(got) == 10 and got[0] == pd.Timestamp("2021-01-15 10:00")


def test_minute_step_process_worked_example(lab, prices):
    got = lab.minute_step_process("X", "30m", FIELDS, False, "pre", "20210115 10:47:00", 30, 3, "m", False)
    partial = [c for c in prices.calls if c["fre_step"] == "18m"]
    assert len(partial) == 1
    assert partial[0]["start"] == datetime.datetime(2021, 1, 15, 10, 18)
    assert pd.Timestamp(partial[0]["end"]) == pd.Timestamp("2021-01-15 10:47")
    whole = prices.calls[-1]
    assert (whole["fre_step"], whole["bar_count"], whole["start"]) == ("30m", 2, None)
    assert whole["end"] == datetime.datetime(2021, 1, 15, 10, 29)
    # The whole candles end at 09:59 and 10:29 (moved onto 10:00 and 10:30); the
    # partial candle of 18 minutes is the newest row, at 10:47.
    assert list(got.index.strftime("%H:%M")) == ["10:00", "10:30", "10:47"]
    eighteen = prices.frame("2021-01-15 10:18", "2021-01-15 10:47", "18m", FIELDS, 0)
    assert got.iloc[-1].tolist() == eighteen.iloc[-1].tolist()


def test_minute_step_process_counts_bars_across_the_lunch_break(lab, prices):
    lab.minute_step_process("X", "30m", FIELDS, False, "pre", "20210115 13:10:00", 30, 3, "m", False)
    partial = [c for c in prices.calls if c["fre_step"].endswith("m") and c["fre_step"] != "30m"
               and c["fields"] == FIELDS]
    assert [c["fre_step"] for c in partial] == ["11m"]
    assert partial[0]["start"] == datetime.datetime(2021, 1, 15, 11, 11)
    assert prices.calls[-1]["end"] == datetime.datetime(2021, 1, 15, 11, 29)


def test_minute_step_process_for_a_list_and_other_kinds(lab, prices):
    got = lab.minute_step_process(["A", "B"], "15m", FIELDS, False, "pre", "20210115 10:44:00", 15, 3, "m", False)
    assert list(got) == ["A", "B"]
    # A list joins every row of the partial result (here one candle of 15 minutes).
    assert list(got["A"].index.strftime("%H:%M")) == ["10:15", "10:30", "10:44"]
    panel = lab.minute_step_process(["A", "B"], "15m", FIELDS, False, "pre", "20210115 10:44:00", 15, 3, "m", True)
    assert panel.items == FIELDS
    assert lab.minute_step_process(("A",), "30m", FIELDS, False, "pre", "20210115 10:47:00", 30, 3, "m",
                                   False) is None


def _stamped(*times, day=DAY):
    index = pd.DatetimeIndex(["%s %s" % (day, t) for t in times])
    return pd.DataFrame({"v": np.arange(len(times), dtype=float)}, index=index)


@pytest.mark.parametrize("times, end, oneminute, stamps, values", [
    (("10:04", "10:09", "10:14"), "20210115 10:20", False, ("10:05", "10:10", "10:14"), [0, 1, 2]),
    (("11:29", "14:59", "15:00"), "20210115 15:00", False, ("11:30", "15:00", "15:00"), [0, 2, 2]),
    (("14:58", "14:59"), "20210115 15:00", False, ("14:58", "15:00"), [0, 1]),
    (("14:58", "14:59"), "20210115 14:59", False, ("14:58", "14:59"), [0, 1]),
    (("14:58", "14:59"), "20210115 14:30", False, ("14:58", "14:59"), [0, 1]),
    (("14:58", "14:59"), "20210115 10:59", False, ("14:58", "14:59"), [0, 1]),
    (("10:04", "10:05"), "20210115 10:06", False, ("10:05", "10:05"), [1, 1]),
    (("14:58", "14:59"), "20210115 15:00", True, ("14:59", "15:00"), [1, 1]),
    (("10:04", "10:09"), "20210115 15:00", True, ("10:04", "10:09"), [0, 1]),
])
def test_operate_index(lab, times, end, oneminute, stamps, values):
    got = lab.operate_index(_stamped(*times), end, oneminute)
    assert list(got.index.strftime("%H:%M")) == list(stamps)
    assert got["v"].tolist() == values


def test_operate_index_edges(lab):
    empty = _stamped().iloc[:0]
    assert lab.operate_index(empty, "20210115 15:00") is empty
    with pytest.raises(ValueError):
        lab.operate_index(_stamped("10:09", "10:04", "10:06"), "20210115 15:00")


@pytest.mark.parametrize("step", [5, 15, 30, 60])
def test_forming_candle_joined_as_pandas_concat_joins_it(lab, step):
    # Bars from the sample tree: the whole candles and the newest minute joined in one
    # block equal pandas' own concat of the two queries.
    import pandas as pd

    security, end, fields = "600010.XSHG", "20210115 10:47:00", ["open", "high", "low", "close", "volume"]
    got = lab.get_candle_stick_future(security, end, "%dm" % step, fields, fq=None, bar_count=6)
    newest = lab.get_price(security, None, end, "1m", fields, False, None, bar_count=1)
    boundary = got.index[-2].strftime("%Y%m%d %H:%M:00")
    whole = lab.get_price(security, None, boundary, "%dm" % step, fields, False, None, bar_count=5)
    want = pd.concat([whole, newest])
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert got.columns.dtype == want.columns.dtype and got.index.dtype == want.index.dtype
    assert got.index.freq is None and len(got) == 6
