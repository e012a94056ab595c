"""A full batch of the measure engine against empyrical-reloaded.

A seeded 10-year daily curve (2,501 points on the real exchange calendar) and three
benchmarks loaded through a price hook.  Ours: `batchMeasure` of all 38 measures
against the three benchmarks.  Comparison: empyrical computing its counterparts
(drawdown, volatility, returns, Calmar, Sharpe, Sortino, downside risk, alpha and
beta, up and down alpha and beta, excess Sharpe) once per benchmark on pandas
Series of the same daily returns indexed by the curve's dates.
"""
import importlib.util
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

    returns = pd.Series(values[1:] / values[:-1] - 1, index=index[1:])
    factors = {code: pd.Series(bench_returns[code], index=index[1:]) for code in CODES}

    def theirs():
        for code in CODES:
            f = factors[code]
            ep.max_drawdown(returns)
            ep.annual_volatility(returns, annualization=250)
            ep.annual_return(returns, annualization=250)
            ep.cum_returns_final(returns)
            ep.calmar_ratio(returns, annualization=250)
            ep.sharpe_ratio(returns, annualization=250)
            ep.sortino_ratio(returns, annualization=250)
            ep.downside_risk(returns, required_return=f, annualization=250)
            ep.alpha_beta(returns, f, annualization=250)
            ep.up_alpha_beta(returns, f, annualization=250)
            ep.down_alpha_beta(returns, f, annualization=250)
            ep.excess_sharpe(returns, f)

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
    row("batchMeasure 38 measures x 3 benchmarks, 2501 days (warm)", ours_warm, theirs_warm)
    row("batchMeasure first run after load", statistics.median(first), statistics.median(comparison_first))
    print("speed-up warm %.1fx, first run %.1fx" % (theirs_warm / ours_warm,
                                                    statistics.median(comparison_first) / statistics.median(first)))


if __name__ == "__main__":
    main()
