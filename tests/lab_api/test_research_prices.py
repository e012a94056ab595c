"""The platform research module's price and trading-day functions over the sample
tree (the candle functions build on them)."""
import pandas as pd
import pytest

from orbisk.mod.talvo.research import lab_api as research


def test_price_shapes(lab):
    one = research.get_price("600010.XSHG", "20210104", "20210108", "1d", ["open", "close"], False, None)
    assert list(one.columns) == ["open", "close"] and len(one) == 5
    many = research.get_price(["600010.XSHG", "000300.XSHG"], "20210104", "20210108", "1d", ["close"], False,
                              None)
    assert list(many) == ["600010.XSHG", "000300.XSHG"]
    panel = research.get_price(["600010.XSHG", "000300.XSHG"], "20210104", "20210108", "1d", ["close"], False,
                               None, is_panel=True)
    assert list(panel["close"].columns) == ["600010.XSHG", "000300.XSHG"]
    latest = research.get_price("600010.XSHG", None, "20210108", "1d", ["close"], False, None, bar_count=3)
    assert list(latest.index) == list(pd.DatetimeIndex(["2021-01-06", "2021-01-07", "2021-01-08"]))


@pytest.mark.parametrize("short, full", [("000300.SH", "000300.XSHG"), ("000001.SZ", "000001.XSHE")])
def test_index_codes_with_short_suffixes(lab, short, full):
    got = research.get_price(short, "20210104", "20210108", "1d", ["close"], False, None)
    want = research.get_price(full, "20210104", "20210108", "1d", ["close"], False, None)
    pd.testing.assert_frame_equal(got, want)
    assert list(got.columns) == ["close"]


@pytest.mark.parametrize("step", [5, 18, 30])
def test_minute_candles_fold_counted_back_from_the_newest(lab, step):
    minutes = research.get_price("600010.XSHG", None, "20210115 10:47:00", "1m",
                                 ["open", "high", "low", "close", "volume"], False, None, bar_count=step * 3)
    got = research.get_price("600010.XSHG", None, "20210115 10:47:00", "%dm" % step,
                             ["open", "high", "low", "close", "volume"], False, None, bar_count=3)
    assert len(got) == 3
    groups = [minutes.iloc[k * step:(k + 1) * step] for k in range(3)]
    assert list(got.index) == [g.index[-1] for g in groups]
    assert got["open"].tolist() == [g["open"].iloc[0] for g in groups]
    assert got["volume"].tolist() == [g["volume"].sum() for g in groups]
    assert got["high"].tolist() == [g["high"].max() for g in groups]


def test_trade_days(lab):
    got = research.get_trade_days("2021-01-01 00:00:00", "2021-01-10 23:59:59")
    assert got == list(pd.DatetimeIndex(["2021-01-04", "2021-01-05", "2021-01-06", "2021-01-07", "2021-01-08"]))
    assert research.get_trade_days("2021-02-11 00:00:00", "2021-02-17 23:59:59") == []
    assert research.get_trade_days(end_date=pd.Timestamp("2021-01-10"), count=2) == [
        pd.Timestamp("2021-01-07"), pd.Timestamp("2021-01-08")]
    assert research.get_trade_days("20210104", count=2) == [pd.Timestamp("2021-01-04"), pd.Timestamp("2021-01-05")]
    calendar = pd.DatetimeIndex(lab.data_proxy._data_source.get_trading_calendar())
    assert research.get_trade_days("2020-01-01", "2020-12-31") == list(calendar[(calendar >= "2020-01-01")
                                                                                & (calendar <= "2020-12-31")])
