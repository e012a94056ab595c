"""The measure engine's stock variant and its factory, on the shared sample tree:
benchmark closes from the research prices, trading days from the stock calendar,
everything else the engine's own."""

import numpy as np
import pandas as pd
import pytest

from orbisk.mod.talvo.modules.kdcelery_utils import tradingday_util
from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge import ReturnsGauge


@pytest.fixture
def gauge_util(lab):
    """The factory's module; importing it opens the data source, here the sample tree's."""
    from orbisk.mod.talvo.modules.kdcelery_utils import gauge_util
    return gauge_util


@pytest.fixture
def get_returns_gauge(gauge_util):
    return gauge_util.get_returns_gauge


@pytest.fixture
def ReturnsGaugeSTOCK(gauge_util):
    return gauge_util.ReturnsGaugeSTOCK


class Quiet:
    def __init__(self):
        self.lines = []

    def warn(self, text):
        self.lines.append(text)


class PythonStock(ReturnsGauge):
    """The same two hooks written in Python over the same sources."""

    def __init__(self):
        ReturnsGauge.__init__(self)
        from orbisk.mod.stock.lab_api import get_price_stock
        self.hq_api = get_price_stock
        self.fq = "pre"

    def get_index_price(self, symbol, start_date, end_date):
        frame = self.hq_api([symbol], start_date=start_date, end_date=end_date, fields=["close"], fq=self.fq)[symbol]
        if frame.empty:
            return pd.Series()
        return frame["close"]

    def get_all_trade_days(self):
        return tradingday_util.getAllTradeDays("STOCK")


def stock_curve(lab, code, start, end):
    closes = lab.get_price_stock(code, start, end, fields=["close"])[code]["close"]
    return [(t.strftime("%Y%m%d"), float(v)) for t, v in closes.items()]


@pytest.mark.parametrize("market", [(), ("STOCK",), (None,), ("FUTURES",), ("STKFUS",)])
def test_factory_makes_a_new_stock_engine(lab, get_returns_gauge, ReturnsGaugeSTOCK, market):
    engine = get_returns_gauge(*market)
    assert type(engine) is ReturnsGaugeSTOCK and isinstance(engine, ReturnsGauge)
    assert engine.fq == "pre" and engine.hq_api is lab.get_price_stock
    assert engine.default_index == "000300.SH" and engine.risk_free_rate == 0.0325
    assert len(engine.measure_list) == 38 and engine.calendarDays is None
    assert get_returns_gauge(market=market[0]) is not engine if market else True


@pytest.mark.parametrize("market", ["stock", "A", "FUND", "METAL", "", 0])
def test_factory_refuses_other_markets(get_returns_gauge, market):
    with pytest.raises(KeyError) as caught:
        get_returns_gauge(market)
    assert caught.value.args == (market,)


def test_table_and_class_shape(gauge_util, ReturnsGaugeSTOCK):
    assert list(gauge_util.Market_Returns_Gauge) == [None, "STOCK", "FUTURES", "STKFUS"]
    assert set(gauge_util.Market_Returns_Gauge.values()) == {ReturnsGaugeSTOCK}
    assert ReturnsGaugeSTOCK.__bases__ == (ReturnsGauge,)
    assert [line.strip() for line in ReturnsGaugeSTOCK.__doc__.splitlines() if line.strip()] == ["初始化"]
    own = [k for k in vars(ReturnsGaugeSTOCK) if not k.startswith("__") or k == "__init__"]
    assert own == ["__init__", "get_index_price", "get_all_trade_days"]


def test_a_replaced_table_counts_at_the_next_call(gauge_util, get_returns_gauge, ReturnsGaugeSTOCK, monkeypatch):
    class Other(ReturnsGaugeSTOCK):
        pass
    monkeypatch.setitem(gauge_util.Market_Returns_Gauge, "A", Other)
    assert type(get_returns_gauge("A")) is Other
    monkeypatch.setattr(gauge_util, "Market_Returns_Gauge", {"X": ReturnsGauge})
    assert type(get_returns_gauge("X")) is ReturnsGauge
    with pytest.raises(KeyError):
        get_returns_gauge()


def test_engines_share_nothing(get_returns_gauge):
    a, b = get_returns_gauge(), get_returns_gauge()
    a.fq = None
    a.index_code_list.append("x")
    a.risk_free_rate = 0.0
    assert (b.fq, b.index_code_list, b.risk_free_rate) == ("pre", [], 0.0325)
    assert a.measure_function is not b.measure_function


def test_loads_the_index_and_batches_a_curve_as_the_python_hooks_do(lab, get_returns_gauge):
    ours, theirs = get_returns_gauge(), PythonStock()
    ours.logger = theirs.logger = Quiet()
    for engine in (ours, theirs):
        assert engine.load("20240101", "20241231", "000300.XSHG") == (True, "load ok")
    assert ours.date_list == theirs.date_list and len(ours.date_list) == 242
    assert ours.market_price_list == theirs.market_price_list
    curve = stock_curve(lab, "600000.XSHG", "20240101", "20241231")
    ok, got = ours.batchMeasure(curve)
    assert ok and got == theirs.batchMeasure(curve)[1]
    measures = got["000300.XSHG"]
    assert len(measures) == 38 and got[None] is measures
    assert measures["yield"] == round(curve[-1][1] / curve[0][1] - 1, 4)
    assert ours.logger.lines == theirs.logger.lines


def test_price_hook_call_shape(lab, get_returns_gauge):
    calls = []

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return lab.get_price_stock(*args, **kwargs)

    engine = get_returns_gauge()
    engine.hq_api = recording
    closes = engine.get_index_price("600010.XSHG", start_date="20191028", end_date="20191105")
    (args, kwargs), = calls
    assert args == (["600010.XSHG"],)
    assert kwargs == {"start_date": "20191028", "end_date": "20191105", "fields": ["close"], "fq": "pre"}
    # The frame's close column as it is: bar times, a missing close stays missing.
    assert closes.index.dtype == np.dtype("datetime64[ns]")
    assert closes.index[0] == pd.Timestamp("2019-10-28") and closes.isna().any() and closes.notna().any()
    assert closes.name == "close"


def test_no_bars_give_an_empty_series_and_a_failed_load(get_returns_gauge):
    engine = get_returns_gauge()
    engine.logger = Quiet()
    empty = engine.get_index_price("600010.XSHG", "19900101", "19900201")
    assert isinstance(empty, pd.Series) and len(empty) == 0
    assert engine.load("19900101", "19900201", "600010.XSHG") == (False, "getTargetIndexDateData wrong code:600010.XSHG")


def test_missing_entry_raises_key_error_with_the_code(get_returns_gauge):
    engine = get_returns_gauge()
    engine.hq_api = lambda codes, **kw: {}
    with pytest.raises(KeyError, match="000300.XSHG"):
        engine.get_index_price("000300.XSHG", "20240101", "20240201")


def test_default_index_fails_cleanly_on_the_tree(get_returns_gauge):
    engine = get_returns_gauge()
    engine.logger = Quiet()
    # The engine's default code is not the tree's name of the index.
    ok, message = engine.load("20240101", "20240301")
    assert ok is False and "000300.SH" in message and engine.index_code_list == ["000300.SH"]


def test_load_ending_today_passes_fq_none_afterwards(lab, get_returns_gauge):
    calls = []

    def recording(codes, **kwargs):
        calls.append(kwargs["fq"])
        return lab.get_price_stock(codes, **kwargs)

    def load_to(day):
        calls.clear()
        engine = get_returns_gauge()
        engine.logger = Quiet()
        engine.hq_api = recording
        engine.load("20240101", day.strftime("%Y%m%d"), "000300.XSHG")
        engine.get_index_price("000300.XSHG", "20240101", "20240201")
        return engine
    from wall_clock import on_one_day
    engine = on_one_day(load_to)
    assert engine.fq is None and calls == [None, None]


def test_calendar_lists_are_equal_distinct_and_the_stock_calendar(get_returns_gauge):
    engine = get_returns_gauge()
    first, second = engine.get_all_trade_days(), engine.get_all_trade_days()
    assert first == second and first is not second
    first.append("29991231")
    assert engine.get_all_trade_days() == second
    assert second == tradingday_util.getAllTradeDays("STOCK") and "20240102" in second


def test_module_globals_are_read_at_each_use(gauge_util, ReturnsGaugeSTOCK, monkeypatch):
    from orbisk.mod.talvo.modules.kdcelery_utils import ReturnsGaugeTL
    monkeypatch.setattr(ReturnsGaugeTL, "getAllTradeDays", lambda market: ["20240102", market])
    sentinel = object()
    monkeypatch.setattr(ReturnsGaugeTL, "get_price_stock", sentinel)
    engine = ReturnsGaugeSTOCK()
    assert engine.get_all_trade_days() == ["20240102", "STOCK"] and engine.hq_api is sentinel
