"""A full batch of the measure engine against empyrical-reloaded fed NumPy arrays.

A seeded 10-year daily curve (2,501 points on the real exchange calendar) and three
benchmarks loaded through a price hook.  Ours: `batchMeasure` of all 38 measures
against the three benchmarks, from the curve as the engine takes it (a list of date
and value pairs).  Comparison: what a user of empyrical writes for the measures
both have, on daily-return arrays made beforehand (outside the timing): the
curve's own measures once (drawdown, volatility, total and annual return, Calmar,
Sharpe), and per benchmark its volatility, total and annual return, alpha and
beta, up and down alpha and beta, downside risk, Sortino and excess Sharpe.

Before timing, the measures whose definitions agree (drawdown, volatility, total
and annual return, Calmar, beta, downside risk and the benchmark's volatility and
returns) are checked equal, and the batch is checked to report them rounded.
"""
import importlib.util
import math
import os
import statistics
import sys
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import empyrical as ep  # noqa: E402
from _timing import interleaved, row  # noqa: E402

from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge import ReturnsGauge  # noqa: E402

POINTS = 2501
CODES = ["000300.SH", "000905.SH", "399006.SZ"]
YEAR = 250
REL = 1e-9


def calendar():
    path = os.path.join(os.path.dirname(HERE), "tools", "make_sample_data.py")
    found = importlib.util.spec_from_file_location("make_sample_data", path)
    gen = importlib.util.module_from_spec(found)
    found.loader.exec_module(gen)
    return [d.strftime("%Y%m%d") for d in gen.trading_dates("2012-01-01", "2023-12-31")]


class Quiet:
    def warn(self, text):
        raise AssertionError("unexpected warning: %s" % text)

    info = warn


def empyrical_curve(returns):
    return {
        "max_drawdown": -ep.max_drawdown(returns),
        "volatility": ep.annual_volatility(returns, annualization=YEAR),
        "yield": ep.cum_returns_final(returns),
        "annual_yield": ep.annual_return(returns, annualization=YEAR),
        "calmar_ratio": ep.calmar_ratio(returns, annualization=YEAR),
        "sharpe_ratio": ep.sharpe_ratio(returns, annualization=YEAR),
    }


def empyrical_benchmark(returns, factor):
    alpha, beta = ep.alpha_beta(returns, factor, annualization=YEAR)
    return {
        "benchmark_volatility": ep.annual_volatility(factor, annualization=YEAR),
        "benchmark_yield": ep.cum_returns_final(factor),
        "benchmark_annual_yield": ep.annual_return(factor, annualization=YEAR),
        "alpha": alpha,
        "beta": beta,
        "up": ep.up_alpha_beta(returns, factor, annualization=YEAR),
        "down": ep.down_alpha_beta(returns, factor, annualization=YEAR),
        "downside_risk": ep.downside_risk(returns, required_return=factor, annualization=YEAR),
        "sortino": ep.sortino_ratio(returns, required_return=factor, annualization=YEAR),
        "information_ratio": ep.excess_sharpe(returns, factor),
    }


SAME_DEFINITION = ["max_drawdown", "volatility", "yield", "annual_yield", "calmar_ratio", "beta",
                   "downside_risk", "benchmark_volatility", "benchmark_yield", "benchmark_annual_yield"]
METHOD = {"max_drawdown": "calculateMaxDrawdown", "volatility": "calculateVolatility",
          "yield": "calculateYield", "annual_yield": "calculateAnnualizedReturns",
          "calmar_ratio": "calculateCalmarRatio", "beta": "calculateBeta",
          "downside_risk": "calculateDownsideRisk", "benchmark_volatility": "calculateBenchmarkVolatility",
          "benchmark_yield": "calculateBenchYield", "benchmark_annual_yield": "calculateBenchAnnuaReturns"}


def check(gauge, curve, batch, returns, factors):
    """Ours equals empyrical where the two define a measure alike, and the batch
    reports exactly our values rounded."""
    theirs_curve = empyrical_curve(returns)
    for code in CODES:
        assert gauge.checkAndPreIndexOk(code)
        theirs = dict(theirs_curve, **empyrical_benchmark(returns, factors[code]))
        for key in SAME_DEFINITION:
            ok, value = getattr(gauge, METHOD[key])(curve)
            assert ok and math.isclose(value, theirs[key], rel_tol=REL), (code, key, value, theirs[key])
            assert batch[code][key] == float("%.4f" % value), (code, key)


def main():
    days = calendar()
    dates = days[:POINTS]
    rng = np.random.default_rng(7)
    bench_returns = {code: rng.normal(0.0003, 0.012, POINTS - 1) for code in CODES}
    closes = {code: 3000.0 * np.cumprod(np.r_[1.0, 1.0 + r]) for code, r in bench_returns.items()}
    strategy = 0.6 * bench_returns[CODES[0]] + rng.normal(0.0004, 0.008, POINTS - 1)
    values = 1e6 * np.cumprod(np.r_[1.0, 1.0 + strategy])
    curve = list(zip(dates, values.tolist()))
    index = pd.DatetimeIndex(dates)

    class OnCalendar(ReturnsGauge):
        def get_all_trade_days(self):
            return list(days)

        def get_index_price(self, symbol, start_date, end_date):
            return pd.Series(closes[symbol], index=index)

    gauge = OnCalendar()
    gauge.logger = Quiet()

    def load():
        assert gauge.load(dates[0], dates[-1], list(CODES)) == (True, "load ok")

    def ours():
        ok, result = gauge.batchMeasure(curve)
        assert ok and len(result[CODES[-1]]) == 38
        return result

    # The arrays empyrical takes, made once: daily returns of the curve and of
    # each benchmark's closes.
    returns = np.diff(values) / values[:-1]
    factors = {code: np.diff(c) / c[:-1] for code, c in closes.items()}

    def theirs():
        out = empyrical_curve(returns)
        for code in CODES:
            out[code] = empyrical_benchmark(returns, factors[code])
        return out

    load()
    check(gauge, curve, ours(), returns, factors)

    # First batch after a load: the trading-day count is made then.
    first, comparison_first = [], []
    for _ in range(7):
        load()
        t0 = time.perf_counter()
        ours()
        first.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        theirs()
        comparison_first.append(time.perf_counter() - t0)
    ours_warm, theirs_warm = interleaved([ours, theirs], repeat=15, number=3)
    row("batchMeasure 38 measures x 3 benchmarks, 2501 days vs empyrical's shared measures on arrays",
        ours_warm, theirs_warm)
    row("batchMeasure first run after load vs the same empyrical calls",
        statistics.median(first), statistics.median(comparison_first))
    print("speed-up warm %.1fx, first run %.1fx" % (theirs_warm / ours_warm,
                                                    statistics.median(comparison_first) / statistics.median(first)))


if __name__ == "__main__":
    main()
