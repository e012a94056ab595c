"""The research helpers against plain-Python renderings (bench/_py_research.py):

- `factor_clean` of a 5,000 x 50 factor frame (a code column beside it) for four
  chains, against the cleaning written as its description reads;
- a fundamentals query of 10 filters, an ordering and a limit, built and
  rendered, against ordinary Python classes;
- the stock measure variant against the engine with the same two hooks written
  in Python: a ten-year load of three codes of the bench-size sample tree, then
  the batch of all 38 measures of a curve.

Each pair's outputs are checked equal before timing."""
import os
import sys

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import _py_research as ref  # noqa: E402
from _source_tree import bench_tree, use_tree  # noqa: E402
from _timing import interleaved, row  # noqa: E402

CHAINS = ["median_extremum-standardize", "four_point", "triple_deviation-range_normalization", "percentage_score"]
CODES = ["000300.XSHG", "600000.XSHG", "000001.XSHE"]


class Quiet:
    def warn(self, text):
        raise AssertionError("unexpected warning: %s" % text)


def factor_frame():
    rng = np.random.default_rng(20240617)
    values = rng.standard_t(3, size=(5000, 50)) * rng.uniform(0.5, 20, 50)
    values[rng.uniform(size=values.shape) < 0.01] = np.nan
    frame = pd.DataFrame(values, columns=["f%02d" % i for i in range(50)])
    frame.insert(0, "code", ["%06d.XSHE" % i for i in range(5000)])
    frame.index = pd.Index(["%06d.XSHE" % i for i in range(5000)], name="code")
    return frame


def bench_cleaning():
    from orbisk.mod.talvo.utils import cleanse
    frame = factor_frame()
    for chain in CHAINS:
        pd.testing.assert_frame_equal(cleanse.factor_clean(frame, chain), ref.factor_clean(frame, chain),
                                      check_exact=True)
        t = interleaved([lambda: cleanse.factor_clean(frame, chain), lambda: ref.factor_clean(frame, chain)],
                        repeat=5)
        row("factor_clean 5000x50 %s" % chain, t[0], t[1])


def query(tables, StrQuery):
    valuation, income, balance = tables
    q = StrQuery(valuation.code, valuation.pe, income.revenue, balance)
    q.filter(valuation.pe > 10, valuation.pe < 40, valuation.pb <= 3.5, income.revenue >= 1e9,
             income.net_profit != None, valuation.code.in_(["600000.XSHG", "000001.XSHE", "600010.XSHG"]),  # noqa
             balance.total_assets > 2e10, valuation.turnover_ratio >= 0.5, income.statDate == "2024-12-31",
             valuation.market_cap.is_(None))
    q.order_by(valuation.market_cap.desc(), income.revenue.asc()).limit(100)
    return str(q)


def bench_query():
    from orbisk.mod.talvo.research.normal_query import fundq_tables as fq
    ours = (fq.valuation, fq.income, fq.balance)
    theirs = (ref.valuation, ref.income, ref.balance)
    assert query(ours, fq.StrQuery) == query(theirs, ref.StrQuery)
    t = interleaved([lambda: query(ours, fq.StrQuery), lambda: query(theirs, ref.StrQuery)], repeat=9, number=2000)
    row("query of 10 filters, ordering, limit: built and rendered", t[0], t[1])


def bench_gauge():
    use_tree(bench_tree())
    from orbisk.mod.talvo.modules.kdcelery_utils.gauge_util import get_returns_gauge
    from orbisk.mod.stock.lab_api import get_price_stock
    PythonStock = ref.python_stock_gauge()
    closes = get_price_stock("600010.XSHG", "20140101", "20231231", fields=["close"])["600010.XSHG"]["close"]
    rng = np.random.default_rng(7)
    values = 1e6 * np.cumprod(1 + rng.normal(0.0004, 0.012, len(closes)))
    curve = [(t.strftime("%Y%m%d"), float(v)) for t, v in zip(closes.index, values)]

    def loaded(make):
        engine = make()
        engine.logger = Quiet()
        assert engine.load("20140101", "20231231", CODES) == (True, "load ok")
        return engine

    ours, theirs = loaded(get_returns_gauge), loaded(PythonStock)
    assert ours.market_price_list == theirs.market_price_list
    got = ours.batchMeasure(curve)
    assert got[0] and got == theirs.batchMeasure(curve) and len(got[1][CODES[0]]) == 38
    t = interleaved([lambda: loaded(get_returns_gauge), lambda: loaded(PythonStock)], repeat=7)
    row("stock gauge: ten-year load of three codes", t[0], t[1])
    t = interleaved([lambda: ours.batchMeasure(curve), lambda: theirs.batchMeasure(curve)], repeat=7)
    row("stock gauge: batch of 38 measures, three codes", t[0], t[1])


if __name__ == "__main__":
    bench_cleaning()
    bench_query()
    bench_gauge()
