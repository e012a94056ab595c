"""The measures against empyrical-reloaded on seeded random curves: a curve point on
every trading day, a year of 250 trading days."""
import empyrical as ep
import numpy as np
import pandas as pd
import pytest

from gauge_support import Log, day_texts
from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge import ReturnsGauge

LENGTHS = [3, 4, 17, 251, 1000, 2500]
REL = 1e-12


class OnCurveDays(ReturnsGauge):
    """Counts trading days on the curve's own dates."""

    def __init__(self, dates):
        ReturnsGauge.__init__(self)
        self.dates = list(dates)
        self.logger = Log()

    def get_all_trade_days(self):
        return list(self.dates)


def random_case(n, seed):
    rng = np.random.default_rng(seed)
    dates = day_texts(n, "2010-01-04")
    values = 1e6 * np.cumprod(np.r_[1.0, 1.0 + rng.normal(0.0004, 0.013, n - 1)])
    bench = rng.normal(0.0002, 0.011, n - 1) + 0.3 * (values[1:] / values[:-1] - 1)
    curve = list(zip(dates, values.tolist()))
    index = pd.DatetimeIndex(dates[1:])
    returns = pd.Series(values[1:] / values[:-1] - 1, index=index)
    factor = pd.Series(bench, index=index)
    g = OnCurveDays(dates)
    g.market_ratio_dict = dict(zip(dates[1:], bench.tolist()))
    g.market_ratio_list = list(zip(dates[1:], bench.tolist()))
    return g, curve, returns, factor


def close(ours, theirs):
    assert ours == pytest.approx(theirs, rel=REL, abs=1e-15)


@pytest.mark.parametrize("n", LENGTHS)
def test_returns_and_volatility(n):
    g, curve, returns, _ = random_case(n, n)
    close(g.calculateMaxDrawdown(curve)[1], -ep.max_drawdown(returns))
    close(g.calculateVolatility(curve)[1], ep.annual_volatility(returns, annualization=250))
    close(g.calculateYield(curve)[1], ep.cum_returns_final(returns))
    close(g.calculateAnnualizedReturns(curve)[1], ep.annual_return(returns, annualization=250))
    assert g.calendarDays == n - 1


@pytest.mark.parametrize("n", LENGTHS)
def test_beta_downside_risk_and_calmar(n):
    g, curve, returns, factor = random_case(n, 1000 + n)
    close(g.calculateBeta(curve)[1], ep.beta(returns, factor))
    close(g.calculateDownsideRisk(curve)[1],
          ep.downside_risk(returns, required_return=factor, annualization=250))
    ok, calmar = g.calculateCalmarRatio(curve)
    theirs = ep.calmar_ratio(returns, annualization=250)
    if np.isnan(theirs):                       # empyrical gives NaN where the curve never falls
        assert calmar == np.inf
    else:
        close(calmar, theirs)
