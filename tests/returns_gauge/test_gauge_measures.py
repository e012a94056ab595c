"""The measures that count and weigh the curve's days, compare it with the benchmark
and score it, and a full batch over real benchmarks."""
import math

import numpy as np
import pandas as pd
import pytest

from gauge_support import Log, curve_from_ratios, curve_of, day_texts, with_benchmark
from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge import ReturnsGauge
from sample_source import load_generator

NAN = float("nan")


def same(a, b):
    """Equal values, NaN equal to NaN."""
    if isinstance(b, float) and math.isnan(b):
        return isinstance(a, float) and math.isnan(a)
    return a == b


# -- counts and win rates -----------------------------------------------------------

@pytest.mark.parametrize("values,trades,wins,losses,rate", [
    ([100, 100, 101], 2, 1, 1, 1 / 2.001),
    ([100, 101, 102, 103], 3, 3, 0, 3 / 3.001),
    ([], -1, 0, 0, (False, "no shouyi list")),
    ([7], 0, 0, 0, (False, "no shouyi list")),
    ([100, 0, 50], 2, 1, 1, (False, "getShouyiList error")),
])
def test_counts_and_win_rate(gauge, values, trades, wins, losses, rate):
    c = curve_of(values)
    assert gauge.calculateTradeTimes(c) == (True, trades)
    assert gauge.calculateWinTimes(c) == (True, wins)
    assert gauge.calculateLossTimes(c) == (True, losses)
    got = gauge.calculateWinRate(c)
    assert got == (rate if isinstance(rate, tuple) else (True, pytest.approx(rate, rel=1e-15)))
    assert gauge.logger.warnings == []


def test_counts_use_the_memo(gauge):
    memo = {"DetaList": [1.0, -1.0, 2.0], "win_rate": 0.25}
    assert gauge.calculateWinTimes(curve_of([5, 4]), memo) == (True, 2)
    assert gauge.calculateLossTimes(curve_of([5, 4]), memo) == (True, 1)
    assert gauge.calculateWinRate("whatever", memo) == (True, 0.25)
    ok, text = gauge.calculateWinTimes([("a", 1, 2)])
    assert ok is False and "Error" in text


def test_benchmark_win_rate(gauge):
    assert gauge.calculateBenchmarkWinRate(None, {"DeltaShouyiList": [0.01, -0.02, 0.0, 0.03]}) == (True, 0.5)
    gauge.market_ratio_list = []
    assert gauge.calculateBenchmarkWinRate(curve_of([1])) == (False, "no delta shouyi list")
    assert gauge.calculateBenchmarkWinRate(curve_of([1, 2, 3])) == (False, "getDeltaShouyiList error")


# -- payoff ratios and the Kelly score ------------------------------------------------

def test_payoff_example(gauge):
    c = curve_of([100, 110, 99, 99, 108.9])
    memo = {}
    assert gauge.calculateAverageWinYield(c, memo)[1] == pytest.approx(0.1, rel=1e-12)
    assert gauge.calculateAverageLossYield(c, memo)[1] == pytest.approx(-0.05, rel=1e-12)
    ok, payoff = gauge.calculateAverageWinLossRatio(c, memo)
    assert ok and payoff == pytest.approx(0.1 / 0.050001, rel=1e-12)
    assert round(payoff, 5) == 1.99996 and float("%.4f" % payoff) == 2.0
    ok, money = gauge.calculateAssetWinLossRatio(c, memo)
    assert ok and money == pytest.approx(19.9 / 11.001, rel=1e-12) and float("%.4f" % money) == 1.8089
    ok, kelly = gauge.calculateKellyScore(c, memo)
    p = 2 / 4.001
    assert ok and kelly == pytest.approx(p - (1 - p) / payoff, rel=1e-12) and float("%.4f" % kelly) == 0.2498
    assert set(memo) == {"RatioList", "DetaList", "average_win_yield", "average_loss_yield",
                         "average_win_loss_ratio", "win_loss_ratio", "win_rate", "kelly_score"}


@pytest.mark.parametrize("values,win,loss,payoff,money", [
    ([7], NAN, NAN, NAN, 0.0),
    ([5, 5, 5], NAN, 0.0, NAN, 0.0),
    ([1, 2, 4], 1.0, NAN, NAN, 3 / 0.001),
    ([4, 2, 1], NAN, -0.5, NAN, 0.0),
])
def test_payoff_edges(gauge, values, win, loss, payoff, money):
    c = curve_of(values)
    assert same(gauge.calculateAverageWinYield(c)[1], win)
    assert same(gauge.calculateAverageLossYield(c)[1], loss)
    assert same(gauge.calculateAverageWinLossRatio(c)[1], payoff)
    assert gauge.calculateAssetWinLossRatio(c)[1] == pytest.approx(money)


def test_kelly_failures(gauge):
    assert gauge.calculateKellyScore(curve_of([7])) == (False, "calculateWinRate error")
    assert gauge.logger.warnings == ["calculateWinRate error"]
    assert gauge.calculateKellyScore(curve_of([1, 2]), {"average_win_loss_ratio": 0}) == (False, None)
    assert math.isnan(gauge.calculateKellyScore(curve_of([5, 5, 5]))[1])


def test_warnings_innermost_first(gauge):
    class Broken(type(gauge)):
        def getShouyiList(self, value_list, ratio=True, measure_dict=None):
            return False, "broken"

    g = Broken()
    g.logger = Log()
    assert g.calculateKellyScore(curve_of([1, 2, 3]), {"win_rate": 0.5}) == \
        (False, "calculateAverageWinLossRatio error")
    assert g.logger.warnings == ["getShouyiList error", "calculateAverageWinYield error",
                                 "calculateAverageWinLossRatio error"]
    for method in ("calculateAverageLossYield", "calculateAssetWinLossRatio", "calculateTopPercentIncomeRatio",
                   "calculateWinRate", "calculateVolatility", "calculateAverageYield"):
        assert getattr(g, method)(curve_of([1, 2, 3])) == (False, "getShouyiList error")
    ok, text = g.calculateWinTimes(curve_of([1, 2, 3]))     # counts what came back: the text
    assert ok is False and "Error" in text


# -- concentration --------------------------------------------------------------------

@pytest.mark.parametrize("ratios,percent,key,expected", [
    ([0.04, 0.02, 0.02, -0.01], 0.05, "top5Win_ratio", 50.0),
    ([0.04, 0.02, 0.02, -0.01], -0.05, "Low5WinRatio", 100.0),
    ([-0.02, 0.0, -0.01, 0.01], -0.05, "Low5WinRatio", 66.6667),
    ([-0.02, 0.0, -0.01, 0.01], 0, "Low5WinRatio", 66.6667),
    ([0.04, 0.02, 0.02], 1, "top5Win_ratio", 100.0),
])
def test_top_share(gauge, ratios, percent, key, expected):
    memo = {"RatioList": ratios}
    ok, value = gauge.calculateTopPercentIncomeRatio(None, percent, memo)
    assert ok and float("%.4f" % value) == expected and memo[key] == value


def test_top_share_failures_and_memo(gauge):
    assert gauge.calculateTopPercentIncomeRatio(None, measure_dict={"RatioList": [-0.1, 0.0]}) == \
        (False, "No Trade list")
    assert gauge.calculateTopPercentIncomeRatio(None, -0.05, {"RatioList": [0.0, 0.1]}) == (False, "No Trade list")
    memo = {"RatioList": [0.1], "top5Win_ratio": 12.5}
    assert gauge.calculateTopPercentIncomeRatio(None, 0.10, memo) == (True, 12.5)
    assert gauge.calculateTopPercentIncomeRatio(None, -0.05, memo) == (False, "No Trade list")
    ok, text = gauge.calculateTopPercentIncomeRatio(None, float("inf"), {"RatioList": [0.1]})
    assert ok is False and "OverflowError" in text
    assert gauge.logger.warnings == []


@pytest.mark.parametrize("method,summary,expected", [
    ("maxIncomeRatio", {"maxIncome": 500, "averageProfitYield": 100, "profitTimes": 10}, (True, 50.0)),
    ("maxIncomeRatio", {"maxIncome": 500, "averageProfitYield": 100, "profitTimes": 0}, (False, None)),
    ("maxIncomeRatio", {"averageProfitYield": 100, "profitTimes": 10}, (False, None)),
    ("minIncomeRatio", {"minIncome": -300, "averageLoseYield": -50, "lossesTimes": 12}, (True, 50.0)),
    ("minIncomeRatio", {"minIncome": "x", "averageLoseYield": -50, "lossesTimes": 12}, (False, None)),
])
def test_summary_ratios(gauge, method, summary, expected):
    assert getattr(gauge, method)(summary) == expected


# -- beta, alpha, Treynor -------------------------------------------------------------

FIVE = ["d0", "d1", "d2", "d3", "d4"]


@pytest.fixture
def five(gauge):
    with_benchmark(gauge, FIVE, [0.01, -0.005, 0.02, -0.01])
    return list(zip(FIVE, [100, 102, 101, 104, 103]))


def test_beta_example(gauge, five):
    memo = {}
    assert gauge.calculateBeta(five, memo)[1] == pytest.approx(1.4517259244, abs=1e-10)
    ok, (plus, minus) = gauge.calculateDualBeta(five, memo)
    assert ok and plus == pytest.approx(0.9702970297, abs=1e-10) and minus == pytest.approx(-0.0377073906, abs=1e-10)
    assert set(memo) == {"beta", "beta+", "beta-"}
    assert gauge.calculateDualBeta(None, memo) == (True, (plus, minus))


def test_alpha_and_treynor_from_given_inputs(gauge, five):
    gauge.calendarDays = 250
    market = [("m0", 100.0), ("m1", 108.0)]
    ok, alpha = gauge.calculateAlpha(five, market, {"annual_yield": 0.12, "beta": 1.2})
    assert ok and alpha == pytest.approx(0.0305, abs=1e-12)
    assert gauge.calculateTreynorRatio(five, {"annual_yield": 0.12, "beta": 1.2})[1] == \
        pytest.approx(0.0729166667, abs=1e-10)
    memo = {}
    assert gauge.calculateAlpha(five, market, memo)[0] and set(memo) == {"annual_yield", "yield", "beta", "alpha"}
    # A market curve of one point annualises to 0.0.
    ok, alpha = gauge.calculateAlpha(five, [("m0", 1.0)], {"annual_yield": 0.12, "beta": 1.2})
    assert alpha == pytest.approx(0.12 - 0.0325 * (1 - 1.2))


@pytest.mark.parametrize("values,dates", [([100], FIVE[:1]), ([100, 101], FIVE[:2])])
def test_beta_of_short_curves_is_nan(gauge, five, values, dates):
    assert math.isnan(gauge.calculateBeta(list(zip(dates, values)))[1])
    ok, pair = gauge.calculateDualBeta(list(zip(dates, values)))
    assert ok and all(math.isnan(b) for b in pair)


def test_missing_benchmark_date_fails_the_beta_family(gauge, five):
    curve = five[:3] + [("d9", 99)]
    assert gauge.calculateBeta(curve) == (False, None)
    assert gauge.calculateDualBeta(curve) == (False, None)
    gauge.calendarDays = 3
    assert gauge.calculateAlpha(curve) == (False, "calculateBeta error")
    assert gauge.calculateTreynorRatio(curve) == (False, None)
    assert gauge.logger.warnings == []


def test_flat_benchmark_and_flat_curve(gauge, five):
    gauge.market_ratio_dict = dict.fromkeys(FIVE[1:], 0.0)
    gauge.calendarDays = 4
    assert math.isnan(gauge.calculateBeta(five)[1])
    assert all(math.isnan(b) for b in gauge.calculateDualBeta(five)[1])
    assert math.isnan(gauge.calculateAlpha(five)[1]) and math.isnan(gauge.calculateTreynorRatio(five)[1])
    with_benchmark(gauge, FIVE, [0.01, -0.005, 0.02, -0.01])
    flat = list(zip(FIVE, [100] * 5))
    assert gauge.calculateBeta(flat) == (True, 0.0)
    assert gauge.calculateTreynorRatio(flat) == (True, -math.inf)


def test_beta_meta(gauge):
    meta = gauge._ReturnsGauge__calculateBetaMeta
    assert meta([0.01, 0.02], [0.02, 0.05]) == (True, pytest.approx(3.0))
    assert meta([0.01, "x"], [0.02, 0.05]) == (False, None)
    assert meta([0.01], [0.02, 0.05]) == (False, None)


def test_dual_alpha_splits_at_the_mean():
    calls = []

    class Recording(ReturnsGauge):
        def calculateAlpha(self, value_list, market_value_list=None, measure_dict=None):
            calls.append((value_list, market_value_list, measure_dict))
            return True, len(calls)

    g = Recording()
    g.logger = Log()
    with_benchmark(g, ["a", "b", "c", "d"], [0.02, 0.0, -0.02])
    curve = [("a", 1.0), ("b", 2.0), ("c", 3.0), ("d", 4.0)]
    memo = {}
    assert g.calculateDualAlpha(curve, memo) == (True, (1, 2))
    assert memo == {"alpha+": 1, "alpha-": 2}
    assert calls[0][:2] == ([("b", 2.0)], [("b", g.market_price_dict["b"])])
    assert calls[1][0] == [("c", 3.0), ("d", 4.0)] and calls[0][2] is None
    # Dates out of order are the curve's fault: no alpha is asked for.
    calls.clear()
    assert g.calculateDualAlpha([("a", 1.0), ("d", 4.0), ("c", 3.0), ("b", 2.0)]) == \
        (False, "curve date c out of order")
    assert calls == []


def test_dual_alpha_failures(gauge, five):
    class Failing(ReturnsGauge):
        def calculateAlpha(self, value_list, market_value_list=None, measure_dict=None):
            return (False, "no") if not value_list or value_list[0][0] != "d3" else (True, 1.0)

    g = Failing()
    g.logger = Log()
    with_benchmark(g, FIVE, [0.01, -0.005, 0.02, -0.01])
    assert g.calculateDualAlpha(five) == (False, None)
    assert g.logger.warnings == ["calculateAlpha plus error"]
    ok, text = gauge.calculateDualAlpha(five + [("d9", 1)])
    assert ok is False and "KeyError" in text and gauge.logger.warnings == []


def test_dual_alpha_on_the_engine(gauge, five):
    gauge.calendarDays = 4
    memo = {}
    ok, (plus, minus) = gauge.calculateDualAlpha(five, memo)
    assert ok and memo == {"alpha+": plus, "alpha-": minus}
    # The up days d1 and d3 as a sub-curve: its own annual returns and beta.
    sub = [("d1", 102), ("d3", 104)]
    market = [("d1", gauge.market_price_dict["d1"]), ("d3", gauge.market_price_dict["d3"])]
    assert same(plus, gauge.calculateAlpha(value_list=sub, market_value_list=market)[1])
    low = [("d2", 101), ("d4", 103)]
    market = [("d2", gauge.market_price_dict["d2"]), ("d4", gauge.market_price_dict["d4"])]
    assert same(minus, gauge.calculateAlpha(value_list=low, market_value_list=market)[1])


# -- Sharpe, downside risk, Sortino, Calmar --------------------------------------------

def test_downside_risk_example(gauge):
    gauge.market_ratio_dict = {"b": 0.0, "c": 0.01}
    curve = [("a", 100), ("b", 99), ("c", 100.98)]
    assert gauge.calculateDownsideRisk(curve)[1] == pytest.approx(0.1118034, abs=1e-7)
    gauge.market_ratio_dict = {"b": -0.5, "c": -0.5}
    assert gauge.calculateDownsideRisk(curve) == (True, 0.0)
    gauge.calendarDays = 2
    ok, text = gauge.calculateSortino(curve)
    assert ok is False and "ZeroDivisionError" in text


def test_sharpe_sortino_calmar(gauge):
    gauge.calendarDays = 3
    gauge.market_ratio_dict = {"b": 0.0, "c": 0.01, "d": 0.0}
    curve = [("a", 100.0), ("b", 99.0), ("c", 103.0), ("d", 102.0)]
    memo = {"volatility": 99.0, "annual_yield": 99.0}
    ok, sharpe = gauge.calculateSharpeRatio(curve, memo)
    vol = gauge.calculateVolatility(curve)[1]
    annual = gauge.calculateAnnualizedReturns(curve)[1]
    assert ok and sharpe == pytest.approx((annual - 0.0325) / vol, rel=1e-15)
    assert memo["volatility"] == 99.0
    memo = {}
    ok, sortino = gauge.calculateSortino(curve, memo)
    assert ok and sortino == pytest.approx((annual - 0.0325) / gauge.calculateDownsideRisk(curve)[1])
    assert set(memo) == {"annual_yield", "yield", "downside_risk", "sortino"}
    memo = {}
    ok, calmar = gauge.calculateCalmarRatio(curve, memo)
    assert ok and calmar == pytest.approx(annual / 0.01)
    assert set(memo) == {"annual_yield", "yield", "max_drawdown", "calmar_ratio"}
    assert gauge.calculateCalmarRatio(curve_of([1, 2, 3])) == (True, math.inf)
    assert gauge.calculateCalmarRatio(None, {"annual_yield": 0.2, "max_drawdown": 0.1}) == (True, 2.0)


def test_risk_measure_failures(gauge):
    gauge.calendarDays = 1
    ok, text = gauge.calculateSharpeRatio(curve_of([1, 2]))
    assert ok is False and "ZeroDivisionError" in text
    assert gauge.calculateSortino(curve_of([1])) == (False, "getdownside_risk error")
    gauge.raw_load("X")
    ok, text = gauge.calculateDownsideRisk(curve_of([1, 2]))
    assert ok is False and "KeyError" in text

    class NoRate(ReturnsGauge):
        def getRiskFreeRate(self, start_date, end_date):
            return False, "down"

    g = NoRate()
    g.logger = Log()
    g.calendarDays = 2
    assert g.calculateSortino(curve_of([1, 2, 3])) == (False, "getRiskFreeRate error")
    assert g.logger.warnings == ["getRiskFreeRate error"]
    fresh = ReturnsGauge()
    fresh.logger = Log()

    def closed():
        raise RuntimeError("calendar down")

    fresh.get_all_trade_days = closed
    c = [("20200101", 3.0), ("20200102", 2.0), ("20200103", 1.0)]
    assert fresh.calculateSortino(c) == (False, "getAnnualYield error")
    assert fresh.calculateCalmarRatio(c) == (False, "calculateAnnualizedReturns error")
    assert fresh.calculateSharpeRatio(c) == (False, "calculateAnnualizedReturns error")
    assert fresh.logger.warnings == ["getTradeDays error"] + \
        ["getTradeDays error", "calculateAnnualizedReturns error"] * 2


# -- tracking error, information ratio, excess statistics -------------------------------

def test_tracking_error_and_information_ratio(gauge):
    gauge.market_ratio_dict = {"d2": 0.02, "d3": -0.14}
    gauge.calendarDays = 2
    curve = [("d1", 100), ("d2", 110), ("d3", 99)]
    ok, te = gauge.calculateTrackingError(curve)
    assert ok and isinstance(te, np.float64) and te == pytest.approx(0.3162277660, abs=1e-10)
    ok, ir = gauge.calculateInformationRatio(curve)
    assert ok and isinstance(ir, np.float64) and ir == pytest.approx(47.4341649, abs=1e-7)
    gauge.market_ratio_dict = {"d2": 0.1, "d3": -0.1}
    assert gauge.calculateTrackingError(curve)[1] == pytest.approx(0.0, abs=1e-15)
    assert math.isnan(gauge.calculateInformationRatio(curve)[1])


def test_tracking_failures():
    g = ReturnsGauge()
    g.get_all_trade_days = lambda: ["d1"]
    assert g.calculateTrackingError([("d1", 5)]) == (False, "no trading days")
    assert g.calculateInformationRatio([("d1", 5)]) == (False, "no trading days")
    g.calendarDays = 4
    assert math.isnan(g.calculateTrackingError([("d1", 5)])[1])
    for method in (g.calculateTrackingError, g.calculateInformationRatio):
        ok, text = method([])
        assert ok is False and "IndexError" in text
        ok, text = method([("d1", 5), ("d2", 6)])
        assert ok is False and "KeyError" in text


def test_excess_statistics(gauge):
    memo = {"DeltaShouyiList": [0.01, -0.01, 0.03]}
    ok, sd = gauge.calculateStandard(None, memo)
    assert ok and isinstance(sd, np.float64) and sd == pytest.approx(0.0163299, abs=1e-7)
    assert sd == np.std([0.01, -0.01, 0.03])
    ok, mean = gauge.calculateAverage_Extra_Yield(None, memo)
    assert ok and isinstance(mean, np.float64) and mean == np.mean([0.01, -0.01, 0.03])
    single = {"DeltaShouyiList": [0.2]}
    assert gauge.calculateStandard(None, single)[1] == 0.0
    assert gauge.calculateAverage_Extra_Yield(None, single)[1] == 0.2
    assert math.isnan(gauge.calculateStandard(None, {"DeltaShouyiList": []})[1])
    gauge.market_ratio_list = []
    assert gauge.calculateStandard(curve_of([1, 2, 3])) == (False, "get getDeltaShouyiList error")
    assert gauge.calculateAverage_Extra_Yield(curve_of([1, 2, 3])) == (False, "get getDeltaShouyiList error")


@pytest.mark.parametrize("given", [None, [0.01, -0.02, 0.03, 0.0, 0.005]])
def test_batch_excess_statistics_follow_their_own_series(gauge, rng, given):
    # The memo's excess series serves the deviation and mean of the excess; tracking
    # error and information ratio always take the curve's own excess.
    dates = day_texts(6)
    bench = rng.normal(0.0, 0.01, 5)
    with_benchmark(gauge, dates, bench.tolist())
    gauge.index_code_list = ["X"]
    gauge.init_codeIndexData("X")
    gauge.calendarDays = 250
    curve = curve_from_ratios(rng.normal(0.001, 0.02, 5).tolist(), dates=dates)
    values = np.array([v for _, v in curve])
    own = (values[1:] - values[:-1]) / values[:-1] - bench
    memo = None if given is None else {"DeltaShouyiList": list(given)}
    keys = ["standard", "average_extra_yield", "tracking_error", "information_ratio"]
    ok, result = gauge.batchMeasure(curve, white_list=keys, measure_dict=memo)
    delta = own if given is None else np.array(given)
    four = lambda x: float("%.4f" % x)  # noqa: E731
    assert ok and result["X"] == {
        "standard": four(np.std(delta)), "average_extra_yield": four(np.mean(delta)),
        "tracking_error": four(np.std(own) * math.sqrt(250)),
        "information_ratio": four(np.mean(own) * 250 / (np.std(own) * math.sqrt(250)))}


# -- composite scores -------------------------------------------------------------------

class Given(ReturnsGauge):
    """Fixed inputs of the scores."""

    values = {"calculateSharpeRatio": 1.5, "calculateYield": 0.2, "calculateBenchYield": 0.1,
              "calculateVolatility": 0.25, "calculateMaxDrawdown": 0.1, "calculateAnnualizedReturns": 0.3}
    failing = ()

    def __getattribute__(self, name):
        values = ReturnsGauge.__getattribute__(self, "values")
        if name in values:
            failing = ReturnsGauge.__getattribute__(self, "failing")
            return lambda value_list, measure_dict=None: (False, "x") if name in failing else (True, values[name])
        return ReturnsGauge.__getattribute__(self, name)


def test_scores_from_given_inputs():
    g = Given()
    memo = {"sharpe_ratio": 9.0}
    assert g.calculateStockScore(curve_of([1, 2]), memo) == (True, pytest.approx(0.5425, abs=1e-15))
    assert g.calculateFuturesScore(curve_of([1, 2]), memo) == (True, pytest.approx(0.74, abs=1e-15))
    assert set(memo) == {"sharpe_ratio", "stock_score", "futures_score"}
    assert g.calculateStockScore(None, {"stock_score": 3}) == (True, 3)


@pytest.mark.parametrize("failing,stock,futures", [
    ("calculateSharpeRatio", "calculateSharpeRatio error", "calculateSharpeRatio error"),
    ("calculateYield", "calculateYield error", None),
    ("calculateBenchYield", "calculateBenchYield error", None),
    ("calculateVolatility", "calculateVolatility error", None),
    ("calculateMaxDrawdown", "calculateMaxDrawdown error", "calculateMaxDrawdown error"),
    ("calculateAnnualizedReturns", None, "calculateAnnualizedReturns error"),
])
def test_score_failures(failing, stock, futures):
    g = Given()
    g.failing = (failing,)
    assert g.calculateStockScore([]) == ((False, stock) if stock else (True, pytest.approx(0.5425)))
    assert g.calculateFuturesScore([]) == ((False, futures) if futures else (True, pytest.approx(0.74)))


def test_scores_on_short_curves_and_without_benchmark(gauge):
    assert gauge.calculateStockScore(curve_of([1, 2])) == (False, "calculateSharpeRatio error")
    assert gauge.calculateFuturesScore(curve_of([1, 2])) == (False, "calculateSharpeRatio error")
    gauge.raw_load("X")
    gauge.calendarDays = 2
    assert gauge.calculateStockScore(curve_of([1, 2, 1.5])) == (False, "calculateBenchYield error")
    assert gauge.calculateFuturesScore(curve_of([1, 2, 1.5]))[0] is True


# -- a full batch on the sample tree's calendar ---------------------------------------------

@pytest.fixture(scope="module")
def real_calendar(tmp_path_factory):
    gen = load_generator()
    return [d.strftime("%Y%m%d") for d in gen.trading_dates("2019-01-01", "2020-12-31")]


def test_full_batch_over_two_benchmarks(real_calendar, rng):
    days = real_calendar
    period = days[20:140]

    class OnCalendar(ReturnsGauge):
        def get_all_trade_days(self):
            return list(days)

        def get_index_price(self, symbol, start_date, end_date):
            closes = 3000 * np.cumprod(1 + rng.normal(0, 0.01, len(period)))
            keep = [d for d in period if not (symbol == "B.SZ" and d == period[50])]
            closes = closes[:len(keep)]
            return pd.Series(closes, index=pd.DatetimeIndex(keep))

    g = OnCalendar()
    g.logger = Log()
    assert g.load(period[0], period[-1], ["A.SH", "B.SZ"]) == (True, "load ok")
    curve = curve_from_ratios(rng.normal(0.001, 0.012, len(period) - 1), 1e6, dates=period)
    ok, result = g.batchMeasure(curve)
    assert ok and list(result) == ["A.SH", None, "B.SZ"] and result[None] is result["B.SZ"]
    for code in ("A.SH", "B.SZ"):
        assert set(result[code]) == set(g.measure_list) and len(result[code]) == 38
        for key, value in result[code].items():
            assert value is None or value == float("%.4f" % value), key
    assert result["A.SH"]["trade_times"] == len(period) - 1
    assert result["B.SZ"]["trade_times"] == len(period) - 2      # the date the benchmark lacks is dropped
    assert g.calendarDays == len(period) - 1
    assert g.logger.warnings == []
    # The same curve measured alone agrees with the batch.
    g.checkAndPreIndexOk("A.SH")
    assert result["A.SH"]["beta"] == float("%.4f" % g.calculateBeta(curve)[1])
    assert result["A.SH"]["volatility"] == float("%.4f" % g.calculateVolatility(curve)[1])
    plus, minus = g.calculateDualAlpha(curve)[1]
    assert (result["A.SH"]["alpha+"], result["A.SH"]["alpha-"]) == (float("%.4f" % plus), float("%.4f" % minus))


def test_full_batch_reports_non_finite_values_as_none(real_calendar):
    days = real_calendar[:6]

    class Flat(ReturnsGauge):
        def get_all_trade_days(self):
            return list(days)

        def get_index_price(self, symbol, start_date, end_date):
            return pd.Series([100.0] * len(days), index=pd.DatetimeIndex(days))

    g = Flat()
    g.logger = Log()
    assert g.load(days[0], days[-1], "F.SH")[0]
    ok, result = g.batchMeasure(curve_of([1.0, 1.1, 1.2, 1.3, 1.4, 1.5], days))
    measures = result["F.SH"]
    # A benchmark that never moves: beta NaN, Calmar infinite (no drawdown).
    assert measures["beta"] is None and measures["calmar_ratio"] is None and measures["max_drawdown"] == 0.0
    assert measures["treynor_ratio"] is None and measures["alpha"] is None
    assert "calculate measure sortino fail-warn" in g.logger.warnings
    assert "sortino" not in measures


def test_batch_alphas_equal_the_measure_alone(real_calendar, rng):
    days = real_calendar[:300]
    seen = {}

    class Peek(ReturnsGauge):
        def get_all_trade_days(self):
            return list(days)

        def get_index_price(self, symbol, start_date, end_date):
            return pd.Series(3000 * np.cumprod(1 + rng.normal(0, 0.01, len(days))), index=pd.DatetimeIndex(days))

        def calculateFuturesScore(self, value_list, measure_dict=None):
            seen.update(measure_dict)
            return ReturnsGauge.calculateFuturesScore(self, value_list, measure_dict)

    g = Peek()
    g.logger = Log()
    assert g.load(days[0], days[-1], "A.SH")[0]
    curve = curve_from_ratios(rng.normal(0.001, 0.012, len(days) - 1), 1e6, dates=days)
    assert g.batchMeasure(curve)[0]
    assert (seen["alpha+"], seen["alpha-"]) == g.calculateDualAlpha(curve)[1]
    assert (seen["beta+"], seen["beta-"]) == g.calculateDualBeta(curve)[1]
    for key, method in (("beta", g.calculateBeta), ("downside_risk", g.calculateDownsideRisk),
                        ("tracking_error", g.calculateTrackingError), ("top5Win_ratio", g.calculateTopPercentIncomeRatio)):
        assert seen[key] == method(curve)[1], key


def test_a_curve_ending_below_zero_has_complex_annual_returns(gauge):
    gauge.calendarDays = 3
    c = curve_of([100.0, 80.0, 60.0, -50.0])
    annual = (1 + (-50.0 - 100.0) / 100.0) ** (250.0 / 3) - 1
    assert isinstance(annual, complex)
    assert gauge.calculateAnnualizedReturns(c) == (True, annual)
    vol = gauge.calculateVolatility(c)[1]
    sharpe = (annual - 0.0325) / vol
    assert gauge.calculateSharpeRatio(c) == (True, sharpe)
    assert gauge.calculateCalmarRatio(c) == (True, annual / 1.5)
    assert gauge.calculateFuturesScore(c) == (True, sharpe * 0.4 + annual * 0.4 + 1.5 * 0.2)
    gauge.raw_load("X")
    gauge.calendarDays = 3
    keys = ["annual_yield", "sharpe_ratio", "calmar_ratio", "futures_score", "max_drawdown"]
    ok, result = gauge.batchMeasure(c, white_list=keys)
    assert set(result["X"]) == set(keys) and result["X"]["max_drawdown"] == 1.5
    assert all(result["X"][k] is None for k in keys if k != "max_drawdown")
    assert sorted(w.split(" fail-warn")[0] for w in gauge.logger.warnings) == \
        sorted("convert measure " + k for k in keys if k != "max_drawdown")
