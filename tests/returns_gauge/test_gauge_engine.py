"""The measure engine: object and tables, benchmark loading, curve input and the
trading-day count, derived series, batches, and the return and volatility measures."""
import copy
import datetime as dt
import gc
import math
import os
import threading
import weakref

import bcolz
import numpy as np
import pandas as pd
import pytest

from gauge_support import Log, curve_of, day_texts, with_benchmark
from orbisk.mod.talvo.modules.kdcelery_utils import ReturnsGauge as rg_module
from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge import ReturnsGauge
from orbisk.mod.talvo.research import lab_api
from pellix.utils.logger import system_log
from sample_source import generator, sample_root, source  # noqa: F401

MEASURE_KEYS = [
    "standard", "win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha",
    "win_loss_ratio", "beta", "sharpe_ratio", "information_ratio", "volatility",
    "benchmark_volatility", "max_volatility", "trade_times", "win_times", "loss_times",
    "average_loss_yield", "average_win_yield", "average_win_loss_ratio", "top5Win_ratio", "beta+",
    "beta-", "alpha+", "alpha-", "treynor_ratio", "kelly_score", "calmar_ratio",
    "benchmark_annual_yield", "benchmark_yield", "yield", "tracking_error", "downside_risk",
    "sortino", "average_yield", "average_extra_yield", "exceed_annual_yield", "stock_score",
    "futures_score"]


class Calendar(ReturnsGauge):
    """An engine over a fixed trading calendar and closes handed in by code."""

    def __init__(self, days, replies=None):
        ReturnsGauge.__init__(self)
        self.days = list(days)
        self.replies = replies or {}
        self.logger = Log()
        self.price_calls = []

    def get_all_trade_days(self):
        return list(self.days)

    def get_index_price(self, symbol, start_date, end_date):
        self.price_calls.append((symbol, start_date, end_date))
        return self.replies[symbol]


def series(closes, dates):
    return pd.Series(closes, index=pd.DatetimeIndex([pd.Timestamp(d) for d in dates]), dtype=float)


# -- object and tables -----------------------------------------------------------

def test_fields_after_construction():
    g = ReturnsGauge()
    assert ReturnsGauge.__doc__ == "各类指标计算类"
    assert g.index_code_list == []
    for name in ("market_ratio_dict", "market_price_dict", "market_ratio_dict_dict",
                 "market_price_dict_dict", "market_price_list_dict", "market_value_list_dict",
                 "market_ratio_list_dict", "date_list_dict"):
        assert getattr(g, name) == {}
    for name in ("market_price_list", "market_value_list", "market_ratio_list", "date_list"):
        assert getattr(g, name) == []
    assert g.hq_api is lab_api.get_price and g.logger is system_log
    assert (g.fq, g.default_index, g.calculate_no_index, g.calendarDays, g.risk_free_rate) == \
        ("post", "000300.SH", False, None, 0.0325)
    assert g.measure_list == MEASURE_KEYS
    assert list(g.measure_function) == MEASURE_KEYS
    for name in ("percent_key_list", "measure_name_dict", "measure_descp"):
        assert not hasattr(g, name)


def test_measure_table_holds_bound_methods():
    g = ReturnsGauge()
    assert g.getMeasureFunction("beta+") == g.getMeasureFunction("beta-") == g.calculateDualBeta
    assert g.getMeasureFunction("alpha+") == g.calculateDualAlpha
    assert g.getMeasureFunction("alpha").__self__ is g
    assert g.getMeasureFunction("Low5WinRatio") is None
    assert g.getMeasureFunction("RatioList") is None
    assert g.getAllMeaureList() is g.measure_list
    assert g.clearMeasure() is None


def test_display_tables():
    g = ReturnsGauge()
    first = g.getPercentKeyList()
    second = g.getPercentKeyList()
    assert first == second == ["win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha"]
    assert first is not second and g.percent_key_list is second
    names = g.getMeasureNameDict()
    assert g.measure_name_dict is names and len(names) == 38
    assert list(names)[:6] == ["standard", "yield", "annual_yield", "average_yield", "win_rate",
                               "benchmark_win_rate"]
    assert names["max_drawdown"] == "历史最大回撤" and names["top5Win_ratio"] == "前5%收益占比"
    assert names["benchmark_yield"] == "基准(hs300)收益率"
    descp = g.getMeasureDescription()
    assert g.measure_descp is descp and len(descp) == 38 and set(descp) == set(MEASURE_KEYS)
    assert list(descp)[:5] == ["standard", "yield", "annual_yield", "average_yield", "benchmark_yield"]
    assert descp["max_drawdown"] == "最大回撤"
    assert descp["treynor_ratio"] == "含有系统风险的考虑, T = [策略年化收益率 \u2212 策略无风险收益] / beta"
    assert descp["kelly_score"].count("\u2013") == 2 and "\uff0c" in descp["kelly_score"]
    assert descp["information_ratio"].count("\u2212") == 2
    assert descp["volatility"] == \
        "策略收益波动率=sqrt( sum( (策略每日收益率 - 策略每日平均收益率)^2 )/(n-1))"


def test_appended_key_changes_later_batches(gauge):
    gauge.raw_load("X")
    gauge.getAllMeaureList().append("no_such_measure")
    ok, result = gauge.batchMeasure(curve_of([100, 101, 102]))
    assert ok and "unknown function for measure:no_such_measure" in gauge.logger.warnings


# -- foreign and half-made objects never take the interpreter down -------------------

def test_objects_made_by_new_alone_and_foreign_objects():
    bare = ReturnsGauge.__new__(ReturnsGauge)
    ok, text = bare.calculateYield([("a", 1), ("b", 2)])
    assert ok is True                          # reads nothing of the object
    ok, text = bare.calculateBenchYield([])
    assert ok is False and "AttributeError" in text
    assert bare.batchMeasure([])[0] is False
    with pytest.raises(AttributeError):
        bare.getAllMeaureList()
    ok, text = ReturnsGauge.calculateMaxDrawdown(object(), [("a", 1.0)])
    assert ok is True
    ok, text = ReturnsGauge.calculateSharpeRatio(42, [("a", 1.0), ("b", 2.0), ("c", 1.5)])
    assert ok is False and "AttributeError" in text
    with pytest.raises(AttributeError):       # no logger to tell: the error reaches the caller
        ReturnsGauge.load(object(), "20200101", "20200102")


def test_engine_is_collected_despite_its_bound_method_table():
    g = ReturnsGauge()
    ref = weakref.ref(g)
    del g
    gc.collect()
    assert ref() is None


class EndlessAlignment(ReturnsGauge):
    """Aligns by aligning again: the recursion runs through the compiled alignment."""

    def filterItemList(self, value_list, white_dates):
        return self.modValueList(value_list)


class EndlessYield(ReturnsGauge):
    """A total return asked of the annual return that asks for it."""

    def calculateYield(self, value_list, measure_dict=None):
        return self.calculateAnnualizedReturns(value_list, measure_dict)


class EndlessConstruction(ReturnsGauge):
    def init_oneIndexData(self):
        type(self)()


def endless_alignment():
    g = EndlessAlignment()
    g.date_list = ["20991231"]
    return g.modValueList(curve_of([1.0, 2.0]))


def endless_yield():
    g = EndlessYield()
    g.logger = Log()
    g.calendarDays = 10
    return g.calculateAnnualizedReturns(curve_of([1.0, 2.0]))


@pytest.mark.parametrize("run", [
    endless_alignment,
    EndlessConstruction,
    endless_yield,      # a RecursionError is no measure's failure: no measure on the way answers it
])
def test_deep_recursion_through_the_engine_ends_in_recursion_error(run):
    """Far past the interpreter's own limit, the compiled entry points stop the
    recursion before the C stack runs out (in a child, which a crash ends alone)."""
    from recursion_probe import cases_ending_in_recursion_error
    here = os.path.dirname(os.path.abspath(__file__))
    setup = "import sys\nsys.path[:0] = [%r, %r]\nimport test_gauge_engine as engine\n" \
            "CASES = {%r: getattr(engine, %r)}\n" % (here, os.path.dirname(here), run.__name__, run.__name__)
    assert cases_ending_in_recursion_error(setup) == [run.__name__]


class Raising:
    """A curve value whose conversion fails with `error`."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


def failing_hook(error):
    def hook(*args, **kwargs):
        raise error
    return hook


def run_batch(g, error):
    with_benchmark(g, ["a", "b", "c"], [0.01, 0.02])
    g.index_code_list = ["X"]
    g.init_codeIndexData("X")
    return g.batchMeasure([("a", 1.0), ("b", Raising(error)), ("c", 2.0)])


def run_measure(g, error):
    return g.calculateVolatility([("a", 1.0), ("b", Raising(error)), ("c", 2.0)])


def run_load(g, error):
    g.get_index_price = failing_hook(error)
    return g.load("20200102", "20200103", "X")


def run_simulation(g, error):
    g.index_code_list = ["X"]
    g.checkAndPreIndexOk = failing_hook(error)
    return g.simulateBenchMark()


def run_report(g, error):
    class Unreadable:       # what NumPy asks of a measure value it cannot read
        def __array__(self, *args, **kwargs):
            raise error
    g.raw_load("X")
    return g.batchMeasure([("a", 1.0), ("b", 2.0)], white_list=["yield"], measure_dict={"yield": Unreadable()})


@pytest.mark.parametrize("run", [run_batch, run_measure, run_load, run_simulation, run_report])
@pytest.mark.parametrize("error", [RecursionError, MemoryError])
def test_recursion_and_memory_errors_are_no_failure_answers(gauge, run, error):
    """Each operation answers an ordinary failure itself; these two reach the caller."""
    with pytest.raises(error):
        run(gauge, error("deep"))
    assert gauge.logger.warnings == []
    assert run(ReturnsGauge(), ValueError("bad"))[0] in (True, False)   # an ordinary one is answered


class Counted:
    """A curve value that counts its conversions."""

    def __init__(self, value):
        self.value, self.calls = value, 0

    def __float__(self):
        self.calls += 1
        return self.value


def test_a_batch_converts_each_value_once():
    days = day_texts(12)
    # B.SH has no close on day 5: its alignment hands the measures a new list.
    replies = {"A.SH": series([100.0 + 3 * k % 7 for k in range(12)], days),
               "B.SH": series([50.0 + k % 4 for k in range(12) if k != 5], days[:5] + days[6:])}
    numbers = [100.0, 104.0, 99.0, 101.5, 101.5, 97.0, 103.0, 108.0, 104.0, 110.0, 106.0, 111.0]
    counted = [Counted(v) for v in numbers]
    engines = [Calendar(days, replies), Calendar(days, replies)]
    for g in engines:
        assert g.load(days[0], days[-1], list(replies)) == (True, "load ok")
    ok, result = engines[0].batchMeasure(list(zip(days, counted)))
    assert ok and [v.calls for v in counted] == [1] * 12
    assert result == engines[1].batchMeasure(list(zip(days, numbers)))[1]
    assert len(result["A.SH"]) == 38 and len(result["B.SH"]) == 38
    for name in ("calculateSharpeRatio", "calculateStockScore", "calculateAverageWinLossRatio"):
        assert getattr(engines[0], name)(list(zip(days, counted)))[0]
    assert [v.calls for v in counted] == [4] * 12          # once more per measure called


def test_a_failed_conversion_is_tried_once_per_batch():
    texts = []

    class Peeking(ReturnsGauge):
        def calculateMaxDrawdown(self, value_list, measure_dict=None):
            answer = ReturnsGauge.calculateMaxDrawdown(self, value_list, measure_dict)
            texts.append(answer[1])
            return answer

    class Refusing:
        calls = 0

        def __float__(self):
            Refusing.calls += 1
            raise ValueError("no number here")

    gauge = Peeking()
    gauge.logger = Log()
    dates = day_texts(4)
    with_benchmark(gauge, dates, [0.01, 0.02, -0.01])
    gauge.index_code_list = ["X"]
    gauge.init_codeIndexData("X")
    gauge.calendarDays = 3
    ok, result = gauge.batchMeasure(list(zip(dates, [100.0, Refusing(), 101.0, 103.0])))
    assert ok and Refusing.calls == 1
    # The measures that read the ends alone succeed; those of the whole curve fail.
    assert result["X"]["yield"] == 0.03 and "volatility" not in result["X"]
    assert "calculate measure volatility fail-warn" in gauge.logger.warnings
    # The failure answered from the batch's conversions reads as a fresh one.
    ok, text = gauge.calculateMaxDrawdown(list(zip(dates, [100.0, Refusing(), 101.0, 103.0])))
    assert ok is False and text.rstrip().endswith("ValueError: no number here") and "in __float__" in text
    assert Refusing.calls == 2 and len(texts) > 2 and set(texts) == {text}


# -- curve input and trading-day count --------------------------------------------------

@pytest.mark.parametrize("text,expected", [
    ("", []),
    ("20200102;100.5,20200103;101,", [("20200102", 100.5), ("20200103", 101.0)]),
    ("20200102; 101.5 ", [("20200102", 101.5)]),
    (" 20200102;1", [(" 20200102", 1.0)]),
    ("20200102;1,20200102;2", [("20200102", 1.0), ("20200102", 2.0)]),
])
def test_curve_from_backtest_summary(gauge, text, expected):
    assert gauge.getValueListFromBackTestJson({"everydayIncomeStr": text}) == (True, expected)


@pytest.mark.parametrize("summary", [
    {"everydayIncomeStr": " "}, {"everydayIncomeStr": "20200102"},
    {"everydayIncomeStr": "20200102;1;2"}, {"everydayIncomeStr": "20200102;"}, {},
])
def test_bad_backtest_summary(gauge, summary):
    ok, text = gauge.getValueListFromBackTestJson(summary)
    assert ok is False and isinstance(text, str) and "Error" in text


@pytest.mark.parametrize("text,expected", [
    ("20240102", "2024-01-02 00:00:00"),
    ("20240102,20240103", "2024-01-02 00:00:00"),
    ("2024010299", "2024-01-02 00:00:00"),
    ("2024", "2024-- 00:00:00"),
])
def test_norm2standar(gauge, text, expected):
    assert gauge.norm2standar(text) == expected


def test_norm2standar_lets_errors_out(gauge):
    with pytest.raises(AttributeError):
        gauge.norm2standar(20240102)


T1, T2, T3, X0, X1 = "20200106", "20200108", "20200113", "20200103", "20200110"


@pytest.mark.parametrize("start,end,expected", [
    (T1, T3, (True, 2)),
    (X0, T3, (True, 3)),
    (T2, X1, (True, 1)),
    (T3, T3, (False, "no trading days")),
    (T3, T1, (False, "no trading days")),
])
def test_trading_day_count(start, end, expected):
    g = Calendar([T3, T1, T2])                 # the hook's order does not matter
    assert g.countCalendarDays(start, end) == expected
    assert g.calendarDays == (expected[1] if expected[0] else None)


def python_count(days, start, end):
    """The count as the interpreter works it out, on the calendar list itself."""
    if start not in days:
        days.append(start)
    if end not in days:
        days.append(end)
    days.sort()
    n = days.index(end) - days.index(start)
    return (True, n) if n > 0 else (False, "no trading days")


@pytest.mark.parametrize("calendar,start,end", [
    ([X0, T1, T2, T3], T1, T3),                  # in order, both held
    ([X0, T1, T1, T2, T3], T1, T3),              # a day twice: its first place counts
    ([X0, T1, T2, T3], T3, T1),
    ([X0, T1, T2, T3], X1, T3),                  # one missing: appended, sorted
    ([T3, T1, T2, X0], T1, T3),                  # out of order: sorted in place
    (["2020-01-06", "2020年01月08日", "2020年01月13日"], "2020-01-06", "2020年01月13日"),
    ([T1, T2, T3 + "0"], T1, T3 + "0"),
])
def test_trading_day_count_matches_the_interpreter_and_leaves_the_same_calendar(calendar, start, end):
    shared = list(calendar)

    class Shared(Calendar):
        def get_all_trade_days(self):
            return shared                         # the hook's own list, not a copy

    expected_days = list(calendar)
    expected = python_count(expected_days, start, end)
    assert Shared([]).countCalendarDays(start, end) == expected
    assert shared == expected_days


def test_trading_day_count_is_kept_until_a_new_curve_is_loaded():
    g = Calendar([T1, T2, T3])
    assert g.countCalendarDays(T3, T1) == (False, "no trading days")
    assert g.countCalendarDays(T1, T3) == (True, 2)
    assert g.countCalendarDays(X0, X1) == (True, 2)          # kept, whatever the dates
    g.raw_load("X")
    assert g.calendarDays is None
    assert g.countCalendarDays(X0, X1) == (True, 3)


def test_trading_day_count_failure_text():
    class Broken(Calendar):
        def get_all_trade_days(self):
            raise RuntimeError("calendar down")

    ok, text = Broken([]).countCalendarDays(T1, T2)
    assert ok is False and "RuntimeError: calendar down" in text


# -- benchmark loading ------------------------------------------------------------

DAYS = day_texts(8)          # 20200102 .. 20200113, weekdays


def test_load_keeps_calendar_rows_in_reply_order():
    off_day = "20200104"     # a Saturday: not in the calendar
    reply = series([100.0, 101.0, 99.0, 102.0, 102.0, 103.0],
                   [DAYS[0], DAYS[1], off_day, DAYS[2], DAYS[2], DAYS[3]])
    g = Calendar(DAYS, {"A.SH": reply})
    assert g.load(DAYS[0], DAYS[3], "A.SH") == (True, "load ok")
    assert g.price_calls == [("A.SH", DAYS[0], DAYS[3])]
    assert g.index_code_list == ["A.SH"]
    assert g.date_list == [DAYS[0], DAYS[1], DAYS[2], DAYS[2], DAYS[3]]
    assert g.market_price_list == [(DAYS[0], 100.0), (DAYS[1], 101.0), (DAYS[2], 102.0),
                                   (DAYS[2], 102.0), (DAYS[3], 103.0)]
    assert g.market_price_dict == {DAYS[0]: 100.0, DAYS[1]: 101.0, DAYS[2]: 102.0, DAYS[3]: 103.0}
    # The day after the dropped row is measured against the last kept day.
    assert g.market_ratio_list == [(DAYS[1], 0.01), (DAYS[2], (102.0 - 101.0) / 101.0),
                                   (DAYS[2], 0.0), (DAYS[3], (103.0 - 102.0) / 102.0)]
    assert g.market_ratio_dict[DAYS[2]] == 0.0
    assert g.market_value_list == []
    assert g.risk_free_rate == 0.0325 and g.fq == "post"
    # Stores and current fields share their objects.
    assert g.date_list_dict["A.SH"] is g.date_list
    assert g.market_ratio_dict_dict["A.SH"] is g.market_ratio_dict


@pytest.mark.parametrize("reply", [pd.Series([], dtype=float), {"error_msg": "bad code"}])
def test_load_rejects_an_empty_or_error_reply(reply):
    g = Calendar(DAYS, {"A.SH": series([1.0, 2.0], DAYS[:2]), "B.SH": reply})
    assert g.load(DAYS[0], DAYS[1], ["A.SH", "B.SH"]) == (False, "getTargetIndexDateData wrong code:B.SH")
    assert g.index_code_list == ["A.SH", "B.SH"]
    assert list(g.date_list_dict) == ["A.SH"] and g.date_list == DAYS[:2]
    assert g.logger.warnings == []


def test_two_codes_are_filed_and_switched():
    codes = ["A.SH", "B.SZ"]
    g = Calendar(DAYS, {"A.SH": series([1.0, 2.0, 3.0], DAYS[:3]),
                        "B.SZ": series([10.0, 11.0], DAYS[:2])})
    assert g.load(DAYS[0], DAYS[2], codes) == (True, "load ok")
    assert g.index_code_list is codes
    assert g.market_price_list == [(DAYS[0], 10.0), (DAYS[1], 11.0)]
    assert g.checkAndPreIndexOk("A.SH") is True
    assert g.market_price_list == [(DAYS[0], 1.0), (DAYS[1], 2.0), (DAYS[2], 3.0)]
    before = g.market_price_list
    assert g.checkAndPreIndexOk("C.SH") is False and g.market_price_list is before


@pytest.mark.parametrize("code", [None, "", []])
def test_load_without_a_code_takes_the_default(code):
    g = Calendar(DAYS, {"000300.SH": series([1.0, 2.0], DAYS[:2])})
    assert g.load(DAYS[0], DAYS[1], code) == (True, "load ok")
    assert g.index_code_list == ["000300.SH"]


def test_an_end_date_of_today_clears_the_adjustment_for_good():
    from wall_clock import on_one_day

    def loads(day):
        today = day.strftime("%Y%m%d")
        yesterday = (day - dt.timedelta(days=1)).strftime("%Y%m%d")
        g = Calendar(DAYS, {"A.SH": series([1.0, 2.0], DAYS[:2])})
        return [(g.load(DAYS[0], end, "A.SH")[0], g.fq) for end in (yesterday, today, DAYS[1])]
    assert on_one_day(loads) == [(True, "post"), (True, None), (True, None)]


def test_load_failures_are_logged_and_returned():
    g = Calendar(DAYS, {"A.SH": series([1.0, 2.0], DAYS[:2])})
    ok, text = g.load(DAYS[0], "not a date", "A.SH")
    assert ok is False and g.logger.warnings == [text] and "Error" in text
    assert g.index_code_list == ["A.SH"] and g.date_list_dict == {}


def test_raw_load_files_codes_without_prices():
    g = Calendar(DAYS)
    assert g.raw_load(["A.SH", "B.SH"]) == (True, "load ok")
    assert g.calculate_no_index is True and g.price_calls == []
    assert g.date_list_dict["A.SH"] is g.date_list_dict["B.SH"] is g.date_list
    g.replies["A.SH"] = series([1.0, 2.0], DAYS[:2])
    assert g.load(DAYS[0], DAYS[1], "A.SH")[0] and g.calculate_no_index is True


def test_base_price_hook_asks_the_price_function():
    calls = []

    def price(symbol, **kwargs):
        calls.append((symbol, kwargs))
        if symbol == "EMPTY":
            return pd.DataFrame(columns=["close"])
        return pd.DataFrame({"close": [1.0, 2.0]}, index=pd.DatetimeIndex(DAYS[:2]))

    g = ReturnsGauge()
    g.hq_api = price
    closes = g.get_index_price("A.SH", start_date=DAYS[0], end_date=DAYS[1])
    assert list(closes) == [1.0, 2.0]
    assert calls == [("A.SH", {"start_date": DAYS[0], "end_date": DAYS[1], "fields": ["close"],
                               "fq": "post"})]
    empty = g.get_index_price("EMPTY", DAYS[0], DAYS[1])
    assert isinstance(empty, pd.Series) and len(empty) == 0


def test_base_calendar_hook_reads_the_module_calendar(monkeypatch):
    monkeypatch.setattr(rg_module, "getAllTradeDays", lambda: ["20200102", "20200103"])
    assert ReturnsGauge().get_all_trade_days() == ["20200102", "20200103"]


def test_risk_free_rate(gauge):
    assert gauge.getRiskFreeRate("20200101", "20301231") == (True, 0.0325)
    gauge.risk_free_rate = 0.02
    assert gauge.getRiskFreeRate(None, None) == (True, 0.02)


# -- the data tree's index closes ----------------------------------------------------

def write_daily(root, order_book_id, dates, closes):
    import bcolz
    (root / "daily").mkdir(exist_ok=True)
    rows = np.zeros((len(dates), 17))
    rows[:, 0] = pd.DatetimeIndex(dates).as_unit("ns").asi8.astype(float)
    rows[:, 4] = closes
    bcolz.carray(rows, rootdir=str(root / "daily" / order_book_id), mode="w").flush()


def test_price_function_reads_the_data_tree(source, sample_root):
    """The research stand-in answers an index's closes from the sample tree,
    for the platform's ".SH" code as for the tree's own."""
    stored = bcolz.open(str(sample_root / "tldata" / "daily" / "000300.XSHG"), mode="r")
    names = list(stored.names) if hasattr(stored, "names") else None
    frame = lab_api.get_price("000300.SH", start_date="20210104", end_date="20210108", fields=["close"], fq=None)
    assert list(frame.columns) == ["close"]
    assert list(frame.index.strftime("%Y%m%d")) == ["20210104", "20210105", "20210106", "20210107", "20210108"]
    direct = lab_api.get_price("000300.XSHG", start_date="20210104", end_date="20210108", fields=["close"],
                               fq=None)
    assert frame.equals(direct)
    rows = stored[:]
    times = pd.DatetimeIndex(np.asarray(rows["trade_date"] if names else rows[:, 0]).astype("int64"))
    closes = np.asarray(rows["close"] if names else rows[:, 4])
    keep = (times >= "2021-01-04") & (times < "2021-01-09")
    assert list(frame["close"]) == list(closes[keep])
    assert lab_api.get_price("000905.SH", "20210104", "20210108", fields=["close"], fq=None).empty


def test_load_through_the_price_function(tmp_path, monkeypatch):
    def get_price(code, start_date=None, end_date=None, fields=None, fq=None):
        frame = pd.DataFrame({"close": [3000.0, 3030.0, 2999.7, 3100.0]},
                             index=pd.DatetimeIndex(pd.to_datetime(DAYS[:4])))
        return frame if code == "000300.SH" else frame.iloc[:0]

    monkeypatch.setattr(rg_module, "get_price", get_price)
    monkeypatch.setattr(rg_module, "getAllTradeDays", lambda: list(DAYS))
    g = ReturnsGauge()
    assert g.load(DAYS[0], DAYS[3]) == (True, "load ok")
    assert g.market_price_list == list(zip(DAYS[:4], [3000.0, 3030.0, 2999.7, 3100.0]))


# -- derived series and simulated benchmark ------------------------------------------------

def test_step_series(gauge):
    c = curve_of([100, 110, 99])
    memo = {}
    assert gauge.getShouyiList(c, measure_dict=memo) == (True, [0.1, -0.1])
    assert gauge.getShouyiList(c, False, memo) == (True, [10, -11])
    assert memo == {"RatioList": [0.1, -0.1], "DetaList": [10, -11]}
    one = {}
    assert gauge.getShouyiList(curve_of([5]), measure_dict=one) == (True, []) and one == {"RatioList": []}
    assert gauge.getShouyiList(curve_of([100, 0, 50]), ratio=False) == (True, [-100, 50])
    ok, text = gauge.getShouyiList(curve_of([100, 0, 50]))
    assert ok is False and "ZeroDivisionError" in text
    ok, text = gauge.getShouyiList([("a", 1, 2), ("b", 2, 3)])
    assert ok is False and "ValueError" in text


def test_excess_ratios_and_net_curve(gauge):
    dates = ["d0", "d1", "d2"]
    gauge.market_ratio_list = [("d1", 0.05), ("d2", 0.0)]
    c = list(zip(dates, [100, 110, 99]))
    memo = {}
    ok, delta = gauge.getDeltaShouyiList(c, measure_dict=memo)
    assert ok and delta == pytest.approx([0.05, -0.1], abs=1e-15)
    ok, net = gauge.getDeltaValueList(c, memo)
    assert ok and net[0] == ("d0", 100) and [d for d, _ in net] == dates
    assert [v for _, v in net[1:]] == pytest.approx([105.0, 94.5], rel=1e-15)
    assert set(memo) == {"RatioList", "DeltaShouyiList", "DeltaValueList"}


def test_excess_ratios_pair_by_position(gauge):
    gauge.market_ratio_list = [("a", 0.01), ("b", 0.02), ("c", 0.03)]
    assert gauge.getDeltaShouyiList(curve_of([100, 110]))[1] == pytest.approx([0.09, 0.08, 0.07])
    gauge.market_ratio_list = [("a", 0.01), ("b", 0.02), ("c", 0.03), ("d", 0.0)]
    ok, text = gauge.getDeltaShouyiList(curve_of([100, 110, 120, 130]))
    assert ok is False and "ValueError" in text
    assert gauge.getDeltaValueList(curve_of([100, 110, 120, 130])) == (False, "get getDeltaShouyiList error")
    gauge.market_ratio_list = []
    assert gauge.getDeltaShouyiList(curve_of([100, 101])) == (True, [])
    assert gauge.getDeltaShouyiList(curve_of([100, 0, 3])) == (False, "getShouyiList error")


def test_simulated_benchmark(gauge):
    gauge.index_code_list = ["A", "MISSING"]
    gauge.market_price_list = [("d0", 1.0), ("d1", 1.01), ("d2", 0.9898)]
    gauge.market_price_dict = dict(gauge.market_price_list)
    gauge.market_ratio_list = [("d1", 0.01), ("d2", -0.02)]
    gauge.market_ratio_dict = dict(gauge.market_ratio_list)
    gauge.date_list = ["d0", "d1", "d2"]
    gauge.init_codeIndexData("A")
    ok, curves = gauge.simulateBenchMark(cache=100)
    assert ok and list(curves) == ["A"] and gauge.getAllBenchMarkValueList() is curves
    sim = curves["A"]
    assert sim[0] == ("d0", 100)
    assert [v for _, v in sim[1:]] == pytest.approx([100.899, 98.78213898], rel=1e-12)
    assert gauge.getBenchMarkValueList() is sim
    assert gauge.logger.infos == ["prepare index not ok,code:MISSING"]


def test_simulated_benchmark_fails_on_empty_dates(gauge):
    gauge.raw_load("A")
    ok, text = gauge.simulateBenchMark()
    assert ok is False and "IndexError" in text


@pytest.mark.parametrize("bad_pair, error", [(("d2", "x"), "TypeError"), (("d2",), "IndexError")])
def test_simulated_benchmark_failing_midway_keeps_the_days_before(gauge, bad_pair, error):
    with_benchmark(gauge, ["d0", "d1", "d2", "d3"], [0.01, -0.02, 0.03])
    gauge.market_ratio_list[1] = bad_pair
    gauge.index_code_list = ["A"]
    gauge.init_codeIndexData("A")
    ok, text = gauge.simulateBenchMark(cache=100.0, buy_commission=0.0)
    assert ok is False and text.rstrip().splitlines()[-1].startswith(error)
    assert gauge.market_value_list == [("d0", 100.0), ("d1", 100.0 * 1.01)]


def test_getters_return_the_fields(gauge):
    assert gauge.getBenchMarkRatioList() is gauge.market_ratio_list
    assert gauge.getBenchMarkPriceList() is gauge.market_price_list


# -- return, drawdown and volatility measures ---------------------------------------------

@pytest.mark.parametrize("method,values,expected", [
    ("calculateYield", [100, 120, 90, 110], 0.1),
    ("calculateMaxDrawdown", [100, 120, 90, 110], 0.25),
    ("calculateMaxVolatility", [100, 120, 90, 110], 30 / 90),
    ("calculateAverageYield", [100, 120, 90, 110], (0.2 - 0.25 + 20 / 90) / 3),
    ("calculateMaxDrawdown", [1, 2, 3], 0.0),
    ("calculateMaxVolatility", [5, 5, 5], 0.0),
    ("calculateVolatility", [100, 110, 99], math.sqrt(5)),
    ("calculateVolatility", [100, 110], 0.0),
    ("calculateVolatility", [100, 110, 121], 0.0),
    ("calculateYield", [7], 0.0),
    ("calculateMaxDrawdown", [7], 0.0),
])
def test_worked_returns(gauge, method, values, expected):
    memo = {}
    ok, value = getattr(gauge, method)(curve_of(values), measure_dict=memo)
    assert ok is True and value == pytest.approx(expected, rel=1e-12, abs=1e-15)
    assert list(memo.values())[-1] == value
    assert getattr(gauge, method)(curve_of(values)) == (True, value)


def test_benchmark_measures(gauge):
    gauge.market_ratio_list = [("a", 0.01), ("b", -0.01), ("c", 0.02)]
    ok, vol = gauge.calculateBenchmarkVolatility([])
    assert ok and vol == pytest.approx(0.2415229457698, rel=1e-12)
    gauge.market_ratio_list = [("a", 0.01)]
    assert gauge.calculateBenchmarkVolatility(None) == (True, 0.0)
    gauge.market_price_list = [("a", 200.0), ("b", 220.0)]
    assert gauge.calculateBenchYield(curve_of([1, 5]))[1] == pytest.approx(0.1)
    memo = {}
    gauge.market_price_list = [("a", 200.0)]
    assert gauge.calculateBenchYield([], memo) == (True, 0.0) and memo == {"benchmark_yield": 0.0}
    gauge.market_price_list = []
    assert gauge.calculateBenchYield([])[0] is False


@pytest.mark.parametrize("values", [[], [0], [0, 5]])
def test_curves_that_fail_the_plain_measures(gauge, values):
    for method in ("calculateYield", "calculateMaxDrawdown"):
        ok, text = getattr(gauge, method)(curve_of(values))
        assert ok is False and "Error" in text


def test_empty_and_zero_edges(gauge):
    ok, text = gauge.calculateMaxVolatility([])
    assert ok is False and "ValueError" in text
    assert gauge.calculateMaxVolatility(curve_of([0, 5]))[1] == math.inf
    assert math.isnan(gauge.calculateAverageYield([])[1])
    assert gauge.calculateAverageYield(curve_of([0, 1, 2])) == (False, "getShouyiList error")
    assert gauge.calcExceedAnnualYield([]) == (True, 0.0)
    assert gauge.calculateVolatility(curve_of([0, 1, 2])) == (False, "getShouyiList error")


def test_memo_answers_before_the_curve_is_read(gauge):
    memo = {"yield": "anything", "volatility": -1, "RatioList": [0.5, 0.5, -0.5]}
    assert gauge.calculateYield("not a curve", memo) == (True, "anything")
    assert gauge.calculateVolatility(None, memo) == (True, -1)
    ok, avg = gauge.calculateAverageYield("ignored", memo)
    assert ok and avg == pytest.approx(0.5 / 3)


@pytest.mark.parametrize("total,days,expected", [(0.21, 500, 0.1), (0.1, 125, 0.21), (0.1, 250, 0.1)])
def test_annualisation(gauge, total, days, expected):
    gauge.calendarDays = days
    memo = {}
    ok, value = gauge.calculateAnnualizedReturns(curve_of([100.0, 100.0 * (1 + total)]), memo)
    assert ok and value == pytest.approx(expected, rel=1e-12)
    assert memo["annual_yield"] == value and memo["yield"] == pytest.approx(total)


def test_annualised_returns_edges(gauge):
    gauge.calendarDays = 250
    memo = {"yield": 0.5}
    assert gauge.calculateAnnualizedReturns(curve_of([1, 1]), memo)[1] == pytest.approx(0.5)
    memo = {}
    assert gauge.calculateAnnualizedReturns(curve_of([7]), memo) == (True, 0.0) and memo == {"annual_yield": 0.0}
    assert gauge.calculateAnnualizedReturns(curve_of([100, 0])) == (True, -1.0)
    assert gauge.calculateAnnualizedReturns(curve_of([0, 5])) == (False, "getcalculateYield error")
    assert gauge.logger.warnings == ["getcalculateYield error"]

    class Closed(Calendar):
        def get_all_trade_days(self):
            raise RuntimeError("calendar down")

    fresh = Closed(DAYS)
    memo = {}
    assert fresh.calculateAnnualizedReturns([("20200102", 2), ("20200103", 1)], memo) == \
        (False, "getTradeDays error")
    assert fresh.logger.warnings == ["getTradeDays error"] and memo == {"yield": -0.5}


def test_benchmark_annual_yield(gauge):
    gauge.calendarDays = 500
    gauge.market_price_list = [("a", 100.0), ("b", 121.0)]
    memo = {}
    ok, value = gauge.calculateBenchAnnuaReturns("ignored", memo)
    assert ok and value == pytest.approx(0.1) and memo["benchmark_yield"] == pytest.approx(0.21)
    gauge.market_price_list = []
    assert gauge.calculateBenchAnnuaReturns(None) == (True, 0.0)


@pytest.mark.parametrize("days,expected", [(125, 0.1025), (250, 0.05)])
def test_exceed_annual_yield(gauge, days, expected):
    gauge.calendarDays = days
    memo = {"yield": 0.1, "benchmark_yield": 0.05}
    ok, value = gauge.calcExceedAnnualYield(curve_of([1, 2]), memo)
    assert ok and value == pytest.approx(expected, rel=1e-12)
    memo = {}
    gauge.market_price_list = [("a", 1.0), ("b", 1.05)]
    assert gauge.calcExceedAnnualYield(curve_of([100, 110]), memo)[0]
    assert set(memo) == {"yield", "benchmark_yield", "exceed_annual_yield"}
    gauge.market_price_list = []
    assert gauge.calcExceedAnnualYield(curve_of([100, 110])) == (False, "getBenchYield error")


@pytest.mark.parametrize("benchmark_yield, days", [(2.0, 3), (2.0, 125), (1.1, 250), (0.05, 0.001)])
def test_exceed_annual_yield_of_a_base_at_or_below_zero_is_the_interpreters_power(gauge, benchmark_yield, days):
    # (1 + yield - benchmark yield) ** (250.0 / days) - 1 as Python works it out: a
    # complex number for a fractional power of a negative base, a real one for a
    # whole power, an OverflowError past the largest float.
    gauge.calendarDays = days
    memo = {"yield": 0.1, "benchmark_yield": benchmark_yield}
    ok, value = gauge.calcExceedAnnualYield(curve_of([1, 2]), memo)
    try:
        expected = (1 + 0.1 - benchmark_yield) ** (250.0 / days) - 1
    except OverflowError as e:
        assert ok is False and value.rstrip().endswith("OverflowError: %s" % e)
    else:
        assert ok is True and value == expected and type(value) is type(expected)


# -- batches ------------------------------------------------------------------------

def test_fresh_object_batch_is_empty(gauge):
    assert gauge.batchMeasure(curve_of([1, 2])) == (True, {})
    assert gauge.logger.warnings == []


@pytest.mark.parametrize("key,value,reported", [
    ("yield", 0.123456, 0.1235), ("yield", 0.03125, 0.0312), ("yield", 7, 7.0),
    ("yield", -0.00004, -0.0), ("yield", float("nan"), None), ("yield", float("inf"), None),
    ("yield", np.float64(-np.inf), None), ("yield", np.float64(0.55555), 0.5555),
])
def test_batch_rounding(gauge, key, value, reported):
    gauge.raw_load("X")
    ok, result = gauge.batchMeasure(curve_of([1, 2]), white_list=[key], measure_dict={key: value})
    assert ok
    got = result["X"][key]
    assert (got is None and reported is None) or (got == reported and math.copysign(1, got) == math.copysign(1, reported))


@pytest.mark.parametrize("value", [None, "text", [1, 2], (1, 2)])
def test_batch_reports_non_numbers_as_none(gauge, value):
    gauge.raw_load("X")
    ok, result = gauge.batchMeasure(curve_of([1, 2]), white_list=["yield"], measure_dict={"yield": value})
    assert ok and result["X"] == {"yield": None}
    assert len(gauge.logger.warnings) == 1
    assert gauge.logger.warnings[0].startswith("convert measure yield fail-warn: ")


def test_batch_lists_and_memo(gauge):
    gauge.raw_load(["X", "Y"])
    gauge.calendarDays = 2
    gauge.market_price_list.extend([("a", 1.0), ("b", 1.1), ("c", 1.2)])   # the filed list itself
    c = curve_of([100, 110, 121])
    caller_memo = {"yield": 0.5, "RatioList": [0.1, 0.1]}
    frozen = copy.deepcopy(caller_memo)
    ok, result = gauge.batchMeasure(c, white_list=["exceed_annual_yield"], measure_dict=caller_memo)
    assert ok and caller_memo == frozen
    assert list(result) == ["X", None, "Y"] and result[None] is result["Y"]
    assert result["X"] == {"exceed_annual_yield": float("%.4f" % ((1 + 0.5 - 0.2) ** (250.0 / 2) - 1))}
    ok, result = gauge.batchMeasure(c, black_list=["yield"])
    assert ok and "yield" not in result["X"] and "exceed_annual_yield" in result["X"]
    ok, result = gauge.batchMeasure(c, white_list=["yield", "yield", "nope"])
    assert ok and list(result["X"]) == ["yield"]
    assert "unknown function for measure:nope" in gauge.logger.warnings


def test_batch_warns_for_codes_without_data(gauge):
    gauge.index_code_list = ["A", "B"]
    assert gauge.batchMeasure(curve_of([1, 2])) == (True, {})
    assert gauge.logger.warnings == ["prepare index not ok,code:A", "prepare index not ok,code:B"]


@pytest.mark.parametrize("args", [
    dict(value_list=[1, 2, 3]),
    dict(value_list=[("a", 1)], white_list=None),
    dict(value_list=[("a", 1)], measure_dict={"yield": threading.Lock()}),
])
def test_batch_errors_end_the_batch(gauge, args):
    with_benchmark(gauge, ["a", "b"], [0.01])
    gauge.index_code_list = ["X"]
    gauge.init_codeIndexData("X")
    ok, text = gauge.batchMeasure(**args)
    assert ok is False and "Error" in text


def test_batch_after_raw_load_uses_the_curve_unchanged(gauge):
    gauge.raw_load(["X", "Y"])
    c = curve_of([100, 120, 90, 110])
    ok, result = gauge.batchMeasure(c, white_list=["yield", "max_drawdown", "trade_times"])
    assert ok and result["X"] == result["Y"] == {"yield": 0.1, "max_drawdown": 0.25, "trade_times": 3.0}


def test_alignment_trims_curve_and_benchmark(gauge):
    dates = day_texts(5)
    with_benchmark(gauge, dates, [0.01, 0.02, -0.01, 0.0])
    curve = [(dates[0], 100), (dates[1], 101), ("20991231", 5), (dates[3], 103)]
    aligned = gauge.modValueList(curve)
    assert aligned == [(dates[0], 100), (dates[1], 101), (dates[3], 103)]
    assert gauge.date_list == [dates[0], dates[1], dates[3]]
    assert gauge.market_ratio_list == [(dates[1], 0.01), (dates[3], -0.01)]
    assert [d for d, _ in gauge.market_price_list] == [dates[0], dates[1], dates[3]]
    assert len(gauge.market_ratio_dict) == 4            # dictionaries untouched
    same = list(zip(gauge.date_list, [1, 2, 3]))
    assert gauge.modValueList(same) is same
    twice = [(dates[0], 1), (dates[0], 2), (dates[1], 3)]
    assert gauge.modValueList(twice) == [(dates[0], 1), (dates[0], 2), (dates[1], 3)]


def test_filter_and_selection(gauge):
    assert gauge.filterItemList([("a", 1), ("b", 2), ("a", 3)], {"a"}) == [("a", 1), ("a", 3)]
    assert gauge.getWhiteMeasureList() == MEASURE_KEYS
    assert gauge.getWhiteMeasureList() is not gauge.measure_list
    assert gauge.getWhiteMeasureList(["beta", "x", "beta"], ["x"]) == ["beta", "beta"]
    assert gauge.getWhiteMeasureList(black_list=["yield"]) == [k for k in MEASURE_KEYS if k != "yield"]


def test_subclass_overrides_are_used_by_load_batch_and_table():
    calls = []

    class Mine(Calendar):
        def get_index_price(self, symbol, start_date, end_date):
            calls.append(symbol)
            return series([100.0, 101.0, 103.0], DAYS[:3])

        def calculateMaxDrawdown(self, value_list, measure_dict=None):
            if measure_dict is not None:
                measure_dict["max_drawdown"] = 0.5
            return True, 0.5

    g = Mine(DAYS)
    assert g.measure_function["max_drawdown"] == g.calculateMaxDrawdown
    assert g.load(DAYS[0], DAYS[2], "Z")[0] and calls == ["Z"]
    ok, result = g.batchMeasure(list(zip(DAYS[:3], [1.0, 2.0, 1.1])), white_list=["max_drawdown", "calmar_ratio"])
    assert ok and result["Z"]["max_drawdown"] == 0.5
    annual = (1 + (1.1 - 1.0) / 1.0) ** (250.0 / 2) - 1
    assert result["Z"]["calmar_ratio"] == float("%.4f" % (annual / 0.5))


def test_each_curve_is_annualised_with_its_own_count():
    days = day_texts(30)
    g = Calendar(days, {"A.SH": series([100.0 + i for i in range(30)], days)})
    first = list(zip(days[:11], np.linspace(100, 110, 11)))
    second = list(zip(days[:21], np.linspace(100, 110, 21)))
    for curve, count in ((first, 10), (second, 20), (first, 10)):
        assert g.load(curve[0][0], curve[-1][0], "A.SH")[0]
        ok, result = g.batchMeasure(curve, white_list=["annual_yield"])
        assert ok and g.calendarDays == count
        expected = (1 + (110.0 - 100.0) / 100.0) ** (250.0 / count) - 1
        assert result["A.SH"]["annual_yield"] == float("%.4f" % expected)


# -- what the batch keeps between measures never hides a change ------------------------

def loaded(days, closes_by_code, cls=Calendar):
    g = cls(days, {code: series(closes, days) for code, closes in closes_by_code.items()})
    assert g.load(days[0], days[-1], list(closes_by_code)) == (True, "load ok")
    return g


def test_a_replaced_measure_sees_the_series_of_the_batch():
    seen = {}

    class Peek(Calendar):
        def calculateKellyScore(self, value_list, measure_dict=None):
            seen.update(measure_dict)
            return ReturnsGauge.calculateKellyScore(self, value_list, measure_dict)

    days = day_texts(6)
    closes = [100.0, 101.0, 99.0, 102.0, 103.0, 101.0]
    curve = list(zip(days, [10.0, 11.0, 10.5, 10.5, 12.0, 11.0]))
    g = loaded(days, {"A.SH": closes}, Peek)
    plain = loaded(days, {"A.SH": closes})
    selection = ["win_rate", "standard", "average_win_loss_ratio", "kelly_score"]
    ok, result = g.batchMeasure(curve, white_list=selection)
    assert ok and result == plain.batchMeasure(curve, white_list=selection)[1]
    assert seen["RatioList"] == plain.getShouyiList(curve)[1]
    assert seen["DeltaShouyiList"] == plain.getDeltaShouyiList(curve)[1]
    g.logger.warnings.clear()
    ok, reported = g.batchMeasure(curve, white_list=["win_rate", "RatioList"])
    assert reported["A.SH"] == {"win_rate": result["A.SH"]["win_rate"], "RatioList": None}
    # The series the win rate made counts as held: no unknown-measure warning for it.
    assert len(g.logger.warnings) == 1 and g.logger.warnings[0].startswith("convert measure RatioList fail-warn: ")


def test_a_method_set_on_the_object_counts(gauge):
    gauge.calendarDays = 250
    gauge.market_price_list = [("a", 1.0), ("b", 1.0)]
    gauge.calculateYield = lambda value_list, measure_dict=None: (True, 0.5)
    assert gauge.calcExceedAnnualYield(curve_of([1, 2]))[1] == pytest.approx(0.5)


@pytest.mark.parametrize("field,at", [("market_ratio_dict", 4), ("market_price_dict", -1)])
def test_benchmark_data_changed_after_loading_is_used(field, at):
    days = day_texts(8)
    closes = [100.0, 101.0, 99.0, 102.0, 103.0, 101.0, 100.5, 104.0]
    curve = list(zip(days, [10.0, 11.0, 10.5, 10.4, 12.0, 11.0, 11.5, 11.2]))
    g = loaded(days, {"A.SH": closes})
    keys = ["beta", "alpha+", "alpha-", "downside_risk"]
    g.calendarDays = 7
    before = g.batchMeasure(curve, white_list=keys)[1]["A.SH"]
    getattr(g, field)[days[at]] *= 3          # the filed dictionary itself
    after = g.batchMeasure(curve, white_list=keys)[1]["A.SH"]
    fresh = ReturnsGauge()
    for name in ("market_ratio_dict", "market_price_dict", "market_price_list", "market_ratio_list", "date_list"):
        setattr(fresh, name, getattr(g, name))
    fresh.calendarDays = 7
    direct = {"beta": fresh.calculateBeta(curve)[1], "downside_risk": fresh.calculateDownsideRisk(curve)[1]}
    plus, minus = fresh.calculateDualAlpha(curve)[1]
    direct.update({"alpha+": plus, "alpha-": minus})
    for key in keys:
        assert after[key] == (None if math.isnan(direct[key]) else float("%.4f" % direct[key])), key
    assert after != before


def test_a_curve_changed_between_benchmarks_is_read_again():
    class Mutating(Calendar):
        def calculateMaxDrawdown(self, value_list, measure_dict=None):
            value_list[-1] = (value_list[-1][0], 50.0)
            return ReturnsGauge.calculateMaxDrawdown(self, value_list, measure_dict)

    days = day_texts(5)
    g = loaded(days, {"A.SH": [1.0, 2.0, 3.0, 4.0, 5.0], "B.SH": [1.0, 2.0, 3.0, 4.0, 6.0]}, Mutating)
    curve = list(zip(days, [100.0, 110.0, 105.0, 120.0, 130.0]))
    ok, result = g.batchMeasure(curve, white_list=["max_volatility", "max_drawdown", "yield"])
    assert result["A.SH"]["max_volatility"] == float("%.4f" % (30.0 / 100.0))
    assert result["B.SH"] == {"max_volatility": float("%.4f" % (70.0 / 50.0)),
                              "max_drawdown": float("%.4f" % (1 - 50.0 / 120.0)), "yield": -0.5}


@pytest.mark.parametrize("seed", range(4))
def test_batch_rounding_agrees_with_the_text_form(gauge, seed):
    rng = np.random.default_rng(seed)
    scale = 10.0 ** rng.integers(-6, 12, len(MEASURE_KEYS))
    values = rng.normal(0, 1, len(MEASURE_KEYS)) * scale
    values[:10] = (rng.integers(-10 ** 6, 10 ** 6, 10) + 0.5) / 10000    # halfway in decimal
    values[10] = -0.0
    memo = dict(zip(MEASURE_KEYS, values.tolist()))
    gauge.raw_load("X")
    ok, result = gauge.batchMeasure(curve_of([1, 2]), measure_dict=memo)
    for key, value in memo.items():
        got, want = result["X"][key], float("%.4f" % value)
        assert got == want and math.copysign(1, got) == math.copysign(1, want), (key, value)


def test_a_ratio_list_changed_after_loading_is_used():
    days = day_texts(6)
    curve = list(zip(days, [10.0, 11.0, 10.5, 10.4, 12.0, 11.0]))
    g = loaded(days, {"A.SH": [100.0, 101.0, 99.0, 102.0, 103.0, 101.0]})
    keys = ["benchmark_volatility", "standard", "average_extra_yield"]
    before = g.batchMeasure(curve, white_list=keys)[1]["A.SH"]
    g.market_ratio_list[2] = (g.market_ratio_list[2][0], 0.5)     # the filed list itself
    after = g.batchMeasure(curve, white_list=keys)[1]["A.SH"]
    assert after != before
    assert after["benchmark_volatility"] == float("%.4f" % g.calculateBenchmarkVolatility(curve)[1])
    assert after["standard"] == float("%.4f" % g.calculateStandard(curve)[1])


# -- curves whose dates do not rise ------------------------------------------------------

# The operations that read the curve; the benchmark's own measures never do.
READS_CURVE = ["getShouyiList", "getDeltaShouyiList", "getDeltaValueList", "calculateTopPercentIncomeRatio",
               "calculateAlpha"] + \
    [ReturnsGauge().measure_function[k].__name__ for k in MEASURE_KEYS
     if k not in ("benchmark_yield", "benchmark_annual_yield", "benchmark_volatility")]

W = day_texts(6)
BAD_CURVES = [
    # A 10 % gain handed in newest first would read as a 9.09 % loss.
    pytest.param([(W[1], 110.0), (W[0], 100.0)], "curve date %s out of order" % W[0], id="descending"),
    pytest.param(list(zip([W[0], W[2], W[1], W[3]], [100.0, 101.0, 99.0, 102.0])),
                 "curve date %s out of order" % W[1], id="shuffled"),
    pytest.param(list(zip([W[0], W[1], W[1], W[2]], [100.0, 101.0, 101.0, 103.0])),
                 "curve date %s repeated" % W[1], id="one date twice"),
    # Every date twice would count half the days: an annual yield far too large.
    pytest.param([(d, v) for d, v in zip(W, [100.0, 102.0, 104.0, 106.0, 108.0, 110.0]) for _ in range(2)],
                 "curve date %s repeated" % W[0], id="every date twice"),
]


@pytest.fixture
def on_w():
    return loaded(W, {"A.SH": [3000.0, 3010.0, 2990.0, 3020.0, 3050.0, 3040.0],
                      "B.SZ": [1000.0, 1001.0, 1003.0, 998.0, 1005.0, 1010.0]})


@pytest.mark.parametrize("curve,message", BAD_CURVES)
def test_a_bad_curve_gets_the_failure_answer_from_every_operation_that_reads_it(on_w, curve, message):
    for name in READS_CURVE:
        memo = {}
        assert getattr(on_w, name)(curve, measure_dict=memo) == (False, message), name
        assert memo == {}, name
    # The benchmark given to an alpha is a curve as well.
    good = list(zip(W, [100.0, 101.0, 99.0, 102.0, 104.0, 103.0]))
    assert on_w.calculateAlpha(good, market_value_list=curve) == (False, message)
    assert on_w.logger.warnings == []


@pytest.mark.parametrize("curve,message", BAD_CURVES)
def test_a_bad_curve_gets_the_failure_answer_from_a_batch(on_w, curve, message):
    caller_memo = {"RatioList": [0.1]}
    assert on_w.batchMeasure(curve, measure_dict=caller_memo) == (False, message)
    assert on_w.batchMeasure(curve, white_list=["trade_times"]) == (False, message)
    assert caller_memo == {"RatioList": [0.1]} and on_w.logger.warnings == []
    # Without benchmark data the curve is still checked.
    on_w.raw_load("X")
    assert on_w.batchMeasure(curve) == (False, message)
    # The engine is none the worse: a curve in order is measured as before.
    good = sorted(dict(curve).items())
    ok, result = on_w.batchMeasure(good, white_list=["yield", "trade_times"])
    assert ok and result["X"]["trade_times"] == len(good) - 1


def test_a_bad_curve_still_meets_the_memo_first(on_w):
    curve = BAD_CURVES[0].values[0]
    assert on_w.calculateYield(curve, {"yield": 0.5}) == (True, 0.5)
    assert on_w.calculateDualBeta(curve, {"beta+": 1.0, "beta-": 2.0}) == (True, (1.0, 2.0))


@pytest.mark.parametrize("dates,message", [
    ([3, 1, 2], "curve date 1 out of order"),                      # dates of another kind, in their own order
    (["20200102", "2020010"], "curve date 2020010 out of order"),   # a shorter text comes first
    (["2020-01-03", "2020年01月02日"], None),                         # any texts, in the interpreter's order
])
def test_dates_are_ordered_as_the_interpreter_orders_them(gauge, dates, message):
    curve = list(zip(dates, [100.0, 101.0, 102.0]))
    expected = (False, message) if message else (True, len(dates) - 1)
    assert gauge.calculateTradeTimes(curve) == expected


def test_dates_that_cannot_be_ordered_fail_with_the_failure_text(gauge):
    ok, text = gauge.calculateTradeTimes([("20200102", 1.0), (None, 2.0)])
    assert ok is False and "TypeError" in text
