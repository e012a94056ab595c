"""Trade statistics of a real-time run: profit booked when a position comes back to
exactly zero, the profit frame with its Chinese titles, the profit curve, its
largest drawdown (against the published peak-to-trough formula computed with
NumPy) and the chart drawn by Matplotlib on the Agg backend."""
import math

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from orbisk.mod.liverun.statistics import StatisticsMixin, _ProfitProxy  # noqa: E402

TITLES = ["代码", "时间", "操作", "数量", "价格", "手续费", "税费", "盈亏", "总盈亏"]
T = [pd.Timestamp("2024-01-02 09:31:00") + pd.Timedelta(minutes=i) for i in range(10)]


class Host(StatisticsMixin):
    """A service as the mixin needs it: the trade log and the starting capital."""

    def __init__(self, rows, capital_base=10000):
        self.rows, self.capital_base, self.reads = rows, capital_base, 0

    def get_tradelogs(self):
        self.reads += 1
        return self.rows


def fill(code, amount, value, dt=T[0], commissions=5, cost=None, price=10.0):
    return {"symbol_ty": "CUSTOM", "dt": dt, "order_id": "x", "asset_code": code, "trade_price": price,
            "commissions": commissions, "trade_amount": amount, "trade_value": value,
            "operation_type": "BUY" if amount > 0 else "SALE", "cost": cost}


def opening(code, amount, value, dt=T[0]):
    return {"asset_code": code, "trade_price": value / amount, "trade_amount": amount, "operation_type": "BUY",
            "cost": None, "trade_value": value, "order_id": "0", "dt": dt, "commissions": 0, "symbol_ty": "INIT"}


def booked(row):
    return row["net_position"], row["last_value"], row["day_profit"], row["total_profit"]


def test_a_holding_cycle_books_its_profit_on_the_closing_row():
    buy, sell = fill("A", 100, 1000, T[0]), fill("A", -100, -1200, T[1], cost=1.2)
    again = fill("A", 50, 600, T[2], commissions=0, cost=0)
    host = Host([buy, sell, again])
    proxy = host.calcu_symbol_profit()
    assert booked(buy) == (100, -1005, 0, 0)
    net, last, day, total = booked(sell)
    assert (net, last) == (0, 0) and day == pytest.approx(188.8) and total == pytest.approx(188.8)
    # A new cycle starts from nothing; the total carries on.
    assert booked(again)[:3] == (50, -600, 0) and booked(again)[3] == pytest.approx(188.8)
    assert proxy.capital_asset == 10000 and host.reads == 1
    assert list(buy)[-4:] == ["net_position", "last_value", "day_profit", "total_profit"]


@pytest.mark.parametrize("rows, expected", [
    # Through zero: nothing booked until a row ends at zero exactly.
    ([("A", 100, 1000), ("A", -200, -2200), ("A", 100, 1050)], [(100, -1000, 0), (-100, 1200, 0), (0, 0, 150)]),
    # The first row never books, even at zero.
    ([("A", 0, 0), ("A", 10, 100), ("A", -10, -90)], [(0, 0, 0), (10, -100, 0), (0, 0, -10)]),
    # Instruments keep their own books.
    ([("A", 10, 100), ("B", 5, 50), ("A", -10, -130), ("B", -5, -40)],
     [(10, -100, 0), (5, -50, 0), (0, 0, 30), (0, 0, -10)]),
])
def test_running_books_per_instrument(rows, expected):
    made = [fill(code, amount, value, commissions=0) for code, amount, value in rows]
    proxy = Host(made).calcu_symbol_profit()
    assert [booked(r)[:3] for r in made] == expected
    codes = list(dict.fromkeys(code for code, _, _ in rows))
    assert list(proxy.df()["盈亏"]) == [sum(e[2] for e in expected)]
    assert list(proxy._data["代码"]) == [r["asset_code"] for c in codes for r in made if r["asset_code"] == c]


@pytest.mark.parametrize("with_init, capital, init_keys", [
    (True, 10000, True), (1, 10000, True),
    (False, 10000 + 1100 + 300, False), (None, 10000 + 1100 + 300, False), ("", 10000 + 1100 + 300, False),
])
def test_opening_rows_are_first_buys_or_folded_into_capital(with_init, capital, init_keys):
    a, b = opening("A", 100, 1100), opening("B", 30, 300)
    sell = fill("A", -100, -1200, T[1], cost=1.2)
    proxy = Host([a, b, sell]).calcu_symbol_profit(with_init)
    assert proxy.capital_asset == capital
    assert ("net_position" in a) is init_keys and ("net_position" in b) is init_keys
    if init_keys:
        assert booked(sell)[0] == 0 and booked(sell)[2] == pytest.approx(1200 - 1100 - 5 - 1.2)
    else:
        # Selling a folded opening position leaves the book short and books nothing.
        assert booked(sell)[:1] == (-100,) and booked(sell)[2] == 0
        assert list(proxy._data["代码"]) == ["A"]


def test_an_empty_log_and_a_broken_row():
    proxy = Host([], 500).calcu_symbol_profit()
    assert proxy.capital_asset == 500 and list(proxy._data.columns) == TITLES and len(proxy._data) == 0
    assert len(proxy.df()) == 0 and math.isnan(proxy._calcu_max_drawdown([]))
    with pytest.raises(KeyError, match="trade_amount"):
        Host([{"asset_code": "A", "trade_value": 1}]).calcu_symbol_profit()
    with pytest.raises(TypeError):
        Host([fill("A", 1, "1")]).calcu_symbol_profit()


def test_profit_frame_titles_rows_and_the_curve():
    rows = {"A": [dict(fill("A", 10, 100, T[0]), day_profit=0, total_profit=0, net_position=10),
                  dict(fill("A", -10, -120, T[2], cost=0.1), day_profit=15, total_profit=15)],
            "B": [dict(fill("B", 5, 50, T[1]), day_profit=0, total_profit=0),
                  {"asset_code": "B", "dt": T[2], "day_profit": 7, "total_profit": 7}]}
    proxy = _ProfitProxy(rows, 1000)
    data = proxy._data
    assert list(proxy._columns.items()) == list(zip(
        ["asset_code", "dt", "operation_type", "trade_amount", "trade_price", "commissions", "cost", "day_profit",
         "total_profit"], TITLES))
    assert list(data.columns) == TITLES and list(data.index) == [0, 1, 2, 3]
    assert list(data["代码"]) == ["A", "A", "B", "B"]
    assert math.isnan(data["价格"][3]) and math.isnan(data["税费"][0]) and data["税费"][1] == 0.1
    # The frame is what pandas makes of the records themselves.
    records = [{k: r[k] for k in proxy._columns if k in r} for v in rows.values() for r in v]
    expected = pd.DataFrame(records, columns=list(proxy._columns)).rename(columns=proxy._columns)
    pd.testing.assert_frame_equal(data, expected)

    one = proxy.df("B")
    assert list(one.columns) == TITLES[1:] and list(one.index) == [2, 3]
    curve = proxy.df()
    assert list(curve.columns) == ["时间", "盈亏", "总盈亏"]
    assert list(curve["时间"]) == [T[0], T[1], T[2]]
    assert list(curve["盈亏"]) == [0, 0, 22] and list(curve["总盈亏"]) == [0, 0, 22]
    assert len(proxy.df("nobody")) == 0
    pd.testing.assert_frame_equal(proxy._data, expected)  # nothing changed it


def reference_drawdown(capital, xs):
    equity = capital + np.asarray(xs, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        return 1 - equity / np.maximum.accumulate(equity)


@pytest.mark.parametrize("capital, xs, expected", [
    (1000, [0, 100, -50], 0.1364),
    (1000, pd.Series([5.0, 1.0, 30.0, -200.0], index=[7, 3, 9, 1]), None),
    (100, [0.0], 0.0),
    (0, [0, 10, 0, -5], None),
    (0, [0, 0], float("nan")),
    (10, list(np.random.default_rng(7).normal(0, 3, 2000).cumsum()), None),
])
def test_max_drawdown_against_the_formula(capital, xs, expected):
    got = _ProfitProxy({}, capital)._calcu_max_drawdown(xs)
    reference = reference_drawdown(capital, xs)
    want = float("nan") if np.isnan(reference).any() else round(float(reference.max()), 4)
    if expected is not None:
        assert got == expected or (math.isnan(got) and math.isnan(expected))
    assert got == want or (math.isnan(got) and math.isnan(want))
    assert type(got) is float


@pytest.fixture
def shown(monkeypatch):
    figures = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: figures.append(plt.gcf()))
    yield figures
    plt.close("all")


def curve_proxy(profits, capital=1000):
    rows = {"A": [{"asset_code": "A", "dt": T[i], "day_profit": p, "total_profit": 0}
                  for i, p in enumerate(np.diff([0] + profits))]}
    return _ProfitProxy(rows, capital)


@pytest.mark.parametrize("profits, label, marks", [
    ([0, 100, -50], "最大回撤: 0.1364", [(2, -50), (1, 100)]),   # 150 / 1100 = 0.13636
    ([10, 20, 5], "最大回撤: 0.0147", [(2, 5), (1, 20)]),        # 15 / 1020 = 0.014706
    ([30], "最大回撤: 0.0", [(0, 30), (0, 30)]),
])
def test_plot_marks_the_deepest_fall(shown, profits, label, marks):
    proxy = curve_proxy(profits)
    assert proxy.plot() is None
    (figure,) = shown
    ax = figure.axes[0]
    assert ax.get_title() == "盈亏曲线"
    assert ax.get_xlabel() == label
    line, points = ax.get_lines()
    assert list(line.get_ydata()) == profits
    assert points.get_marker() == "v" and points.get_linestyle() == "None" and points.get_label() == "最大回撤区间"
    assert points.get_color() == "Green" and points.get_markersize() == 8 and points.get_alpha() == 0.7
    assert list(points.get_ydata()) == [y for _, y in marks]
    assert [pd.Timestamp(x) for x in points.get_xdata()] == [T[i] for i, _ in marks]
    assert matplotlib.rcParams["axes.facecolor"] == matplotlib.style.library["ggplot"]["axes.facecolor"]


def test_plot_of_nothing_fails_before_any_figure(shown):
    before = plt.get_fignums()
    with pytest.raises(ValueError):
        curve_proxy([5]).plot("nobody")
    assert plt.get_fignums() == before and shown == []


@pytest.mark.parametrize("times", [
    [T[0], T[1], pd.Timestamp("2024-01-02")],
    [T[0], pd.Timestamp("2024-01-02 09:31:00.123456789")],
    [pd.Timestamp("2024-01-02", tz="Asia/Shanghai")] * 2,
    [T[0], "2024-01-02"],
    [T[0], None],
])
@pytest.mark.parametrize("numbers", [[1, 2, 3], [1, 2.5, None], [1, True, 3], [2 ** 70, 1, 1], ["1", 2, 3]])
def test_frame_columns_are_what_pandas_makes_of_the_records(times, numbers):
    rows = [{"asset_code": "A", "dt": t, "trade_amount": numbers[i % len(numbers)], "day_profit": numbers[-1 - i % 3]}
            for i, t in enumerate(times)]
    proxy = _ProfitProxy({"A": rows}, 0)
    expected = pd.DataFrame(rows, columns=list(proxy._columns)).rename(columns=proxy._columns)
    pd.testing.assert_frame_equal(proxy._data, expected)
