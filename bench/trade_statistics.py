"""Trade statistics side by side with plain-Python renderings: reading a trade log of
100,000 rows of 20 instruments (a minute strategy over a month, opening rows
first, fills as the plug-in writes them), the profit per holding cycle with its
frame over those rows (handed fresh to both), and the largest drawdown of a
10,000-point profit curve."""
import json
import math
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import _py_statistics as py  # noqa: E402
from _timing import interleaved, row  # noqa: E402

from orbisk.mod.liverun.liverun import LiverunService  # noqa: E402
from orbisk.mod.liverun.statistics import StatisticsMixin, _ProfitProxy  # noqa: E402
from orbisk.mod.talvo.utils.recorder import LogEncoder  # noqa: E402

ROWS, CODES, POINTS = 100000, 20, 10000


def trade_log(path):
    rng = np.random.default_rng(11)
    codes = ["%06d.XSHE" % (i + 1) for i in range(CODES)]
    days = pd.bdate_range("2020-03-02", periods=25)
    minutes = [d + pd.Timedelta(hours=9, minutes=30 + m) for d in days for m in range(240)]
    held = dict.fromkeys(codes, 0)
    lines = []
    for i, code in enumerate(codes):
        held[code] = 1000
        lines.append({"asset_code": code, "trade_price": 10.0, "trade_amount": 1000, "operation_type": "BUY",
                      "cost": None, "trade_value": 10000.0, "order_id": str(i), "dt": days[0] - pd.Timedelta(days=3),
                      "commissions": 0, "symbol_ty": "INIT"})
    n = 0
    while len(lines) < ROWS:
        dt = minutes[n // CODES]
        code = codes[n % CODES]
        n += 1
        price = round(float(10 + rng.normal(0, 0.5)), 2)
        amount = -held[code] if held[code] and rng.random() < 0.4 else int(rng.integers(1, 10)) * 100
        held[code] += amount
        value = amount * price
        lines.append({"symbol_ty": "CUSTOM", "dt": dt.to_pydatetime(), "order_id": "f%d" % n, "asset_code": code,
                      "trade_price": price, "commissions": round(max(5.0, abs(value) * 0.00025), 2),
                      "trade_amount": amount, "trade_value": value, "operation_type": "BUY" if amount > 0 else "SALE",
                      "cost": None if amount > 0 else round(abs(value) * 0.001, 2)})
    with open(path, "w") as f:
        for line in lines:
            f.write(json.dumps(line, cls=LogEncoder) + "\n")


class Host(StatisticsMixin):
    def __init__(self, rows, capital_base):
        self.rows, self.capital_base = rows, capital_base

    def get_tradelogs(self):
        return self.rows


def same_rows(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert list(x) == list(y) and x == y


def main():
    tmp = tempfile.mkdtemp(prefix="orbisk-bench-")
    try:
        trade_log(os.path.join(tmp, "trade_logs"))
        # The service's own reader over the bench's directory.
        reader_class = type("Reader", (LiverunService,), {"persist_path": tmp})
        reader = reader_class.__new__(reader_class)

        ours_rows, their_rows = reader.get_tradelogs(), py.get_tradelogs(tmp)
        same_rows(ours_rows, their_rows)
        bounds = ("2020-03-05 10:00:00", "2020-03-20")
        same_rows(reader.get_tradelogs(*bounds), py.get_tradelogs(tmp, *bounds))
        a, b = interleaved([reader.get_tradelogs, lambda: py.get_tradelogs(tmp)], repeat=5)
        row("get_tradelogs, 100,000 rows of 20 instruments", a, b)

        # Fresh rows for every call: the statistics annotate them in place.
        base = [dict(r) for r in their_rows]

        def fresh():
            return [dict(r) for r in base]
        ours = Host(fresh(), 100000.0).calcu_symbol_profit()
        theirs = py.calcu_symbol_profit(fresh(), 100000.0)
        pd.testing.assert_frame_equal(ours._data, theirs._data)
        assert ours.capital_asset == theirs.capital_asset
        folded = Host(fresh(), 100000.0).calcu_symbol_profit(False)
        assert folded.capital_asset == py.calcu_symbol_profit(fresh(), 100000.0, False).capital_asset
        pools = {"ours": [], "theirs": []}

        def run_ours():
            Host(pools["ours"].pop(), 100000.0).calcu_symbol_profit()

        def run_theirs():
            py.calcu_symbol_profit(pools["theirs"].pop(), 100000.0)
        times = [[], []]
        for _ in range(5):
            pools["ours"].append(fresh())
            pools["theirs"].append(fresh())
            x, y = interleaved([run_ours, run_theirs], repeat=1)
            times[0].append(x)
            times[1].append(y)
        row("calcu_symbol_profit with its frame, 100,000 rows", sorted(times[0])[2], sorted(times[1])[2])

        curve = np.random.default_rng(5).normal(0, 50, POINTS).cumsum()
        ours_proxy, their_proxy = _ProfitProxy({}, 100000.0), py.ProfitProxy({}, 100000.0)
        for xs in (curve, curve[:1], curve[:0], -curve):
            x, y = ours_proxy._calcu_max_drawdown(xs), their_proxy._calcu_max_drawdown(xs)
            assert x == y or (math.isnan(x) and math.isnan(y)), (x, y)
        a, b = interleaved([lambda: ours_proxy._calcu_max_drawdown(curve),
                            lambda: their_proxy._calcu_max_drawdown(curve)], repeat=9)
        row("_calcu_max_drawdown, 10,000 points", a, b)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
