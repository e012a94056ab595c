"""The futures position: lots of both sides, margin, the closing orders, values,
settlement and the day-end collapse, state, rows and text form, through the
stand-in engine environment."""
import datetime as dt
import json
import logging
import math
from types import SimpleNamespace

import numpy as np
import pytest

from market_fakes import FakeBarDict, FakePriceBoard, FakeRapidSource
from sample_source import generator, sample_root, source  # noqa: F401
from orbisk.mod.stock.data.data_proxy import DataProxy
from orbisk.mod.stock.model import Instrument
from orbisk.mod.stock.order import LimitOrder, Order
from orbisk.mod.stock.position_model import futures_holding
from orbisk.mod.stock.position_model.futures_holding import FuturesHolding
from orbisk.mod.stock.trade import Trade
from orbisk.mod.stock.utils.const import POSITION_EFFECT
from pellix.broker import Broker
from pellix.const import SIDE
from pellix.environment import Environment
from pellix.model.base_position import BasePosition
from together import run_together

IF = "IF2406"      # kind "futures": closes take today's lots first
TF = "TF2409"      # kind "bond_futures"
CU = "CU2406"      # another kind: closes take the old lot first
DAY1 = dt.date(2024, 3, 4)
DAY2 = dt.date(2024, 3, 5)
NaN = float("nan")
OPEN, CLOSE, CLOSE_TODAY, ONLY_TODAY = (POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE,
                                       POSITION_EFFECT.CLOSE_TODAY, POSITION_EFFECT.CLOSE_ONLY_TODAY)
FILTERED = {"market_value", "buy_market_value", "sell_market_value", "buy_holding_pnl",
            "sell_holding_pnl", "buy_pnl", "sell_pnl", "markup", "last_price"}


def contract(order_book_id, kind, multiplier=10, long_rate=0.1, short_rate=0.1):
    return Instrument(order_book_id=order_book_id, type=kind, contract_multiplier=multiplier,
                      long_margin_ratio=long_rate, short_margin_ratio=short_rate,
                      underlying_symbol=order_book_id[:2])


class Market(object):
    """The stand-in environment: data proxy over a fake data source, broker, price board."""

    def __init__(self):
        self.env = env = Environment()
        self.instruments = [contract(IF, "futures"), contract(TF, "bond_futures"), contract(CU, "index")]
        self.source = FakeRapidSource(self.instruments, [dt.date(2024, 3, 1), DAY1, DAY2])
        env.data_source = self.source
        env.data_proxy = DataProxy(self.source)
        env.broker = self.broker = Broker()
        self.bars = env.bar_dict = FakeBarDict()
        env.price_board = FakePriceBoard(self.bars)
        self.at(dt.datetime.combine(DAY1, dt.time(9, 31)))

    def instrument(self, order_book_id):
        return self.source.instrument_dict[order_book_id]

    def at(self, when, **last):
        self.env.calendar_dt = self.env.trading_dt = when
        if last:
            self.bars.dt = when
            for order_book_id, price in last.items():
                self.bars.set_bar(order_book_id, last=price)


@pytest.fixture
def market():
    yield Market()
    Environment._env = None


def fill(side, effect, quantity, price, fee=0.0):
    return SimpleNamespace(side=side, position_effect=effect, last_quantity=quantity,
                           last_price=price, transaction_cost=fee)


def holding(order_book_id=CU, **fields):
    h = FuturesHolding(order_book_id)
    for name, value in fields.items():
        setattr(h, name, value)
    return h


# ---------------------------------------------------------------------------
# The class.

def test_a_compiled_engine_position(market):
    h = FuturesHolding(order_book_id=IF)
    assert isinstance(h, BasePosition) and isinstance(h, futures_holding._FuturesHoldingCore)
    assert futures_holding.__file__.endswith(".so")
    assert h.order_book_id == h.symbol == IF and h.type == "FUTURE"
    assert FuturesHolding.__abandon_properties__ == []
    body = [n for n in vars(FuturesHolding) if not n.startswith("__") or n in ("__init__", "__repr__")]
    assert body[:8] == ["__init__", "__repr__", "get_state", "set_state", "type", "long_margin_rate",
                        "short_margin_rate", "underlying_symbol"]
    assert body[-6:] == ["update_trading_state", "totalamt", "todayamt", "closeablemat", "date", "output_json"]
    assert body.index("prev_settle_price") + 1 == body.index("markup")
    with pytest.raises(TypeError):
        FuturesHolding()


def test_filter_wraps_exactly_the_nine_getters_and_documentation():
    wrapped = {n for n, v in vars(FuturesHolding).items()
               if isinstance(v, property) and hasattr(v.fget, "__wrapped__")}
    assert wrapped == FILTERED
    docs = {"markup": "当日涨跌幅\n:return: float", "long_margin": "[float] 买方向持仓保证金",
            "closable_buy_quantity": "[float] 可平买方向持仓", "buy_open_order_quantity": "[int] 买方向挂单量",
            "totalamt": "总持仓手数：多头持仓 + 空头持仓", "buy_pnl": "[float] 买方向累计盈亏",
            "last_price": "最新价格，与原有的取close price作为最新价不同，这里选取每个bar的open price作为最新价\n"
                          ":return: float"}
    for name, doc in docs.items():
        assert getattr(FuturesHolding, name).__doc__ == doc
    assert FuturesHolding.apply_settlement.__doc__ == "开始结算时执行的方法\n:return:"
    assert FuturesHolding.start_settlement.__doc__ == "开始结算时就要按结算价计算holding_pnl了\n同时更新结算价格，否则价格为昨日的"
    assert FuturesHolding.quantity.__doc__ is None and FuturesHolding.position_days.__doc__ is None


def test_new_position_reads_zero_everywhere(market):
    market.at(market.env.calendar_dt, **{CU: 100.0})
    h = FuturesHolding(CU)
    assert list(h.get_state().items()) == [
        ("order_book_id", CU), ("buy_old_holding_list", []), ("sell_old_holding_list", []),
        ("buy_today_holding_list", []), ("sell_today_holding_list", []), ("buy_transaction_cost", 0.0),
        ("sell_transaction_cost", 0.0), ("buy_avg_open_price", 0.0), ("sell_avg_open_price", 0.0),
        ("settle_price", 0.0), ("is_settled", False), ("is_trading", False), ("positions_days", None),
        ("max_profit_rate", 0)]
    zeros = ["quantity", "long_amount", "short_amount", "totalamt", "todayamt", "closeablemat", "margin",
             "_buy_holding_cost", "buy_avg_holding_price", "market_value", "pnl", "holding_pnl", "avg_price",
             "cost", "profit_rate", "position_days", "max_profit_rate", "buy_open_order_quantity"]
    for name in zeros:
        value = getattr(h, name)
        assert value == 0 and type(value) in (int, float), name
    # Empty sums stay the integer 0, as the interpreter's sum() gives.
    assert type(h.quantity) is int and type(h._buy_holding_cost) is int and type(h.cost) is float
    assert h.draw_down == 0.0 and h.buy_holding_list == [] and h.output_json() == []
    assert (h.contract_multiplier, h.underlying_symbol, h.long_margin_rate) == (10, "CU", 0.1)


# ---------------------------------------------------------------------------
# Fills.

def test_opening_fills(market):
    h = FuturesHolding(CU)
    assert h.apply_trade(fill(SIDE.BUY, OPEN, 2, 100.0, fee=3.5)) == -200.0
    assert h._buy_today_holding_list == [(100.0, 2)] and h._buy_avg_open_price == 100.0
    assert h._buy_transaction_cost == 3.5 and h._sell_transaction_cost == 0.0
    assert h._position_days == market.env.calendar_dt
    h.apply_trade(fill(SIDE.BUY, OPEN, 1, 101.0))
    assert h._buy_today_holding_list == [(101.0, 1), (100.0, 2)]      # newest first
    assert h.apply_trade(fill(SIDE.SELL, OPEN, 3, 50.0, fee=1.0)) == -150.0
    assert (h._sell_today_holding_list, h._sell_transaction_cost) == ([(50.0, 3)], 1.0)

    g = holding(_buy_old_holding_list=[(100.0, 3)], _buy_avg_open_price=100.0)
    g.apply_trade(fill(SIDE.BUY, OPEN, 2, 110.0))
    assert g._buy_avg_open_price == 104.0


class SlotFill(object):
    __slots__ = ("side", "position_effect", "last_quantity", "last_price", "transaction_cost")

    def __init__(self, side, effect, quantity, price, fee):
        self.side, self.position_effect = side, effect
        self.last_quantity, self.transaction_cost = quantity, fee
        SlotFill.last_price.__set__(self, price)     # the slot, also under a subclass's property


class PropertyFill(SlotFill):
    __slots__ = ()

    @property
    def last_price(self):
        return SlotFill.last_price.__get__(self) + 1.0


class ShadowFill(object):
    """A class attribute without __set__: the instance's own value wins."""
    last_price = 1.0e9

    def __init__(self, *args):
        self.side, self.position_effect, self.last_quantity, self.last_price, self.transaction_cost = args


def test_fills_of_any_class_read_as_the_interpreter_reads_them(market):
    """Slots, properties, instance values over class values, and a class changed
    between two fills: each fill is read as it is at the time."""
    h = FuturesHolding(CU)
    for kind, price in ((SlotFill, 100.0), (PropertyFill, 101.0), (ShadowFill, 100.0),
                        (SlotFill, 100.0), (ShadowFill, 100.0), (PropertyFill, 101.0)):
        h._buy_today_holding_list = []
        h.apply_trade(kind(SIDE.BUY, OPEN, 2, 100.0, 1.0))
        assert h._buy_today_holding_list == [(price, 2)], kind
    saved = PropertyFill.last_price
    try:
        PropertyFill.last_price = property(lambda self: 7.0)
        h.apply_trade(PropertyFill(SIDE.BUY, OPEN, 1, 100.0, 1.0))
        assert h._buy_today_holding_list[0] == (7.0, 1)
        del PropertyFill.last_price                    # the slot of the base class again
        h.apply_trade(PropertyFill(SIDE.BUY, OPEN, 1, 100.0, 1.0))
        assert h._buy_today_holding_list[0] == (100.0, 1)
    finally:
        PropertyFill.last_price = saved
    h.apply_trade(PropertyFill(SIDE.BUY, OPEN, 1, 100.0, 1.0))
    assert h._buy_today_holding_list[0] == (101.0, 1)


@pytest.mark.parametrize("price", [1, 1.0])
def test_opening_nothing_on_an_empty_side_is_refused_and_changes_nothing(market, price):
    h = FuturesHolding(CU)
    # The average open price starts as the float 0.0.
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        h.apply_trade(fill(SIDE.BUY, OPEN, 0, price, fee=2.0))
    assert h.get_state() == FuturesHolding(CU).get_state()


INF = float("inf")


@pytest.mark.parametrize("bad, error", [
    ({"last_quantity": "2"}, TypeError), ({"last_quantity": -1}, ValueError),
    ({"last_quantity": NaN}, ValueError), ({"last_quantity": INF}, ValueError),
    ({"last_price": None}, TypeError), ({"last_price": NaN}, ValueError), ({"last_price": -INF}, ValueError),
    ({"transaction_cost": "fee"}, TypeError), ({"transaction_cost": NaN}, ValueError),
    ({"transaction_cost": INF}, ValueError),
    ({"side": "BUY"}, ValueError), ({"side": None}, ValueError),
    ({"position_effect": None}, ValueError), ({"position_effect": "OPEN"}, ValueError)])
@pytest.mark.parametrize("effect", [OPEN, CLOSE, ONLY_TODAY])
def test_a_bad_fill_changes_nothing(market, bad, error, effect):
    """Every field is checked before anything changes; the error names the field."""
    h = holding(IF, _sell_today_holding_list=[(100.0, 3)], _buy_today_holding_list=[(100.0, 3)])
    before = h.get_state()
    trade = fill(SIDE.BUY, effect, 1, 99.0, 1.0)
    vars(trade).update(bad)
    (field,) = bad
    with pytest.raises(error, match="^" + field):
        h.apply_trade(trade)
    assert h.get_state() == before and h._buy_realized_pnl == h._sell_realized_pnl == 0.0
    if field != "position_effect" and field != "transaction_cost":
        with pytest.raises(error, match="^" + field):
            h._close_holding(trade)
        assert h.get_state() == before


def test_failing_lookup_changes_nothing(market):
    h = holding(IF, _sell_today_holding_list=[(100.0, 3)])
    before = h.get_state()
    market.env.broker = SimpleNamespace(get_margin_rate=lambda order_book_id, direction: 1 / 0)
    for effect in (OPEN, CLOSE):
        with pytest.raises(ZeroDivisionError):
            h.apply_trade(fill(SIDE.BUY, effect, 1, 99.0, 1.0))
    assert h.get_state() == before


@pytest.mark.parametrize("order_book_id, method, side, quantity, price, setup, result, after", [
    # The old lot first, then today's oldest (another kind of contract, through a close).
    (CU, "apply_trade", SIDE.BUY, 2, 95.0, {"_sell_old_holding_list": [(100.0, 3)]}, 300.0,
     {"_sell_old_holding_list": [(100.0, 1)], "_sell_realized_pnl": 100.0}),
    (CU, "_close_holding", SIDE.BUY, 5, 99.0,
     {"_sell_old_holding_list": [(100.0, 3)], "_sell_today_holding_list": [(103.0, 2), (102.0, 4)]}, 90.0,
     {"_sell_old_holding_list": [], "_sell_today_holding_list": [(103.0, 2), (102.0, 2)]}),
    (CU, "_close_holding", SIDE.SELL, 2, 104.0, {"_buy_old_holding_list": [(100.0, 3)]}, 80.0,
     {"_buy_old_holding_list": [(100.0, 1)]}),
    (CU, "_close_holding", SIDE.SELL, 1, 102.0,
     {"_buy_old_holding_list": [(100.0, 0)], "_buy_today_holding_list": [(101.0, 2)]}, 10.0,
     {"_buy_old_holding_list": [], "_buy_today_holding_list": [(101.0, 1)]}),
    # Today's lots first on futures and bond futures, whatever the closing effect.
    (IF, "_close_today_first", SIDE.BUY, 4, 402,
     {"_sell_today_holding_list": [(410, 2), (405, 3)], "_sell_old_holding_list": [(400, 5)]}, 170,
     {"_sell_today_holding_list": [(410, 1)], "_sell_old_holding_list": [(400, 5)]}),
    (IF, "_close_today_holding", SIDE.BUY, 4, 402,
     {"_sell_today_holding_list": [(410, 2), (405, 3)], "_sell_old_holding_list": [(400, 5)]}, 170,
     {"_sell_today_holding_list": [(410, 1)], "_sell_old_holding_list": [(400, 5)]}),
    (TF, "_close_holding", SIDE.BUY, 8, 402,
     {"_sell_today_holding_list": [(410, 2), (405, 3)], "_sell_old_holding_list": [(400, 5)]}, 190,
     {"_sell_today_holding_list": [], "_sell_old_holding_list": [(400, 2)]}),
    (IF, "_close_today_holding", SIDE.SELL, 4, 420, {"_buy_today_holding_list": [(410, 2), (405, 3)]}, 550,
     {"_buy_today_holding_list": [(410, 1)]}),
    (IF, "_close_today_first", SIDE.BUY, 5, 402,
     {"_sell_today_holding_list": [(410, 2), (405, 3)], "_sell_old_holding_list": [(400, 0)]}, 250,
     {"_sell_today_holding_list": [], "_sell_old_holding_list": []}),
])
def test_worked_closes(market, order_book_id, method, side, quantity, price, setup, result, after):
    h = holding(order_book_id, **setup)
    untouched = h.get_state()
    got = getattr(h, method)(fill(side, CLOSE, quantity, price))
    assert got == result and type(got) is type(result)
    for name, value in after.items():
        assert getattr(h, name) == value, name
    other = "buy" if side is SIDE.BUY else "sell"
    for key in ("%s_old_holding_list" % other, "%s_today_holding_list" % other):
        assert getattr(h, "_" + key) == untouched[key]


@pytest.mark.parametrize("side, effect, booked, other", [
    (SIDE.SELL, CLOSE, "buy", "sell"), (SIDE.BUY, CLOSE, "sell", "buy"),
    (SIDE.BUY, CLOSE_TODAY, "sell", "buy"), (SIDE.SELL, ONLY_TODAY, "buy", "sell")])
def test_closing_books_fees_and_profit_on_the_closed_side(market, side, effect, booked, other):
    h = holding(CU, _buy_today_holding_list=[(100.0, 2)], _sell_today_holding_list=[(100.0, 2)])
    h.apply_trade(fill(side, effect, 1, 101.0, fee=2.5))
    assert getattr(h, "_%s_transaction_cost" % booked) == 2.5
    assert getattr(h, "_%s_realized_pnl" % booked) == (10.0 if booked == "buy" else -10.0)
    assert getattr(h, "_%s_transaction_cost" % other) == 0.0 and getattr(h, "_%s_realized_pnl" % other) == 0.0
    assert getattr(h, "_%s_today_holding_list" % booked) == [(100.0, 1)]


def test_close_only_today_never_touches_the_old_lot(market):
    h = holding(CU, _sell_old_holding_list=[(400, 5)], _sell_today_holding_list=[(410, 2), (405, 3)])
    # 8 contracts against 5 of today: the profit of today's lots, margin freed at their prices.
    assert h.apply_trade(fill(SIDE.BUY, ONLY_TODAY, 8, 402)) == pytest.approx(250 + (8200 + 12150) * 0.1)
    assert (h._sell_old_holding_list, h._sell_today_holding_list, h._sell_realized_pnl) == ([(400, 5)], [], 250.0)


def test_margin_is_freed_at_the_settlement_price_while_settled(market):
    h = holding(CU, _sell_old_holding_list=[(100.0, 3)], _settle_price=90.0, _is_settled=True)
    # Realized 100.0 against the lot's price; the margin freed is 2 * 90 * 10 * 0.1.
    assert h.apply_trade(fill(SIDE.BUY, CLOSE, 2, 95.0)) == pytest.approx(280.0)


def test_closing_fill_beyond_the_lots_warns_and_keeps_the_results(market, caplog):
    h = holding(IF, _sell_today_holding_list=[(410, 2), (405, 3)], _sell_old_holding_list=[(400, 5)])
    with caplog.at_level(logging.WARNING, logger="pellix.system_log"):
        assert h.apply_trade(fill(SIDE.BUY, ONLY_TODAY, 8, 402, fee=4.0)) == pytest.approx(250 + 20350 * 0.1)
    (record,) = caplog.records
    assert record.getMessage() == "futures_close_surplus_dropped"
    assert (record.order_book_id, record.side, record.quantity, record.dropped) == (IF, SIDE.BUY, 8, 3)
    assert h._sell_transaction_cost == 4.0 and h._sell_old_holding_list == [(400, 5)]
    caplog.clear()
    g = holding(CU, _buy_old_holding_list=[(100.0, 1)], _buy_today_holding_list=[(101.0, 2)])
    with caplog.at_level(logging.WARNING, logger="pellix.system_log"):
        assert g._close_holding(fill(SIDE.SELL, CLOSE, 5, 102.0)) == 40.0
        g.apply_trade(fill(SIDE.BUY, OPEN, 1, 100.0))
        g.apply_trade(fill(SIDE.SELL, CLOSE, 1, 100.0))      # exactly what is held: no warning
    assert [r.dropped for r in caplog.records] == [2]


def test_first_fill_stamps_the_position(market):
    h = holding(CU, _buy_today_holding_list=[(100.0, 1)])
    market.at(dt.datetime.combine(DAY1, dt.time(14, 0)))
    h.apply_trade(fill(SIDE.SELL, CLOSE, 1, 100.0))
    first = h._position_days
    assert first == dt.datetime.combine(DAY1, dt.time(14, 0))
    market.at(dt.datetime.combine(DAY2, dt.time(9, 30)))
    assert h.position_days == 0
    h.apply_trade(fill(SIDE.BUY, OPEN, 1, 100.0))
    assert h._position_days == first
    market.at(dt.datetime.combine(DAY2, dt.time(14, 0)))
    assert h.position_days == 1 and h.datetime == h.date == market.env.calendar_dt


@pytest.mark.parametrize("amount, side, old_long, old_short, expected", [
    (5, SIDE.SELL, 3, 0, 2), (2, SIDE.SELL, 3, 0, 0), (4, SIDE.BUY, 3, 0, 4), (4, SIDE.BUY, 0, 1, 3)])
def test_close_today_amounts(market, amount, side, old_long, old_short, expected):
    h = holding(CU, _buy_old_holding_list=[(100.0, old_long)], _sell_old_holding_list=[(100.0, old_short)],
                _buy_today_holding_list=[(101.0, 2), (102.0, 1)], _sell_today_holding_list=[(99.0, 4)])
    assert h.cal_close_today_amount(amount, side) == expected
    assert h.cal_close_today_amount(trade_amount=amount, trade_side=side) == expected
    assert h.get_close_today_amount(side) == (3 if side is SIDE.SELL else 4)


# ---------------------------------------------------------------------------
# Values.

def test_values_of_a_long_position_opened_today(market):
    market.at(market.env.calendar_dt, **{CU: 4100})
    h = FuturesHolding(CU)
    h.apply_trade(fill(SIDE.BUY, OPEN, 2, 4000, fee=8))
    assert (h._buy_holding_cost, h.buy_avg_holding_price, h.long_margin) == (80000, 4000, 8000)
    assert (h.buy_holding_pnl, h.buy_pnl, h.buy_market_value, h.market_value) == (2000, 2000, 82000, 82000)
    assert (h.avg_price, h.cost, h.profit_rate) == (4000, 8008, 2000 / 8008)
    assert h.holding_pnl == h.daily_pnl == h.pnl == 2000 and h.transaction_cost == 8


@pytest.mark.parametrize("change, name, before, after", [
    (dict(contract_multiplier=20), "buy_pnl", 2000, 4000),
    (dict(contract_multiplier=20), "pnl", 2000, 4000),
    (dict(contract_multiplier=20), "profit_rate", 2000 / 8008, 4000 / 8008),
    (dict(contract_multiplier=20), "market_value", 82000, 164000),
    (dict(long_margin_ratio=0.2), "margin", 8000, 16000),
    (dict(long_margin_ratio=0.2), "long_margin_rate", 0.1, 0.2),
    (dict(last=4200), "holding_pnl", 2000, 4000),
    (dict(last=4200), "draw_down", abs((2000 / 8008 + 1) - 1), abs((4000 / 8008 + 1) - 1)),
])
def test_each_read_asks_the_environment_anew(market, change, name, before, after):
    """A value built on several lookups shares them within the one read, never
    across reads: the next read sees the environment as it is then."""
    market.at(market.env.calendar_dt, **{CU: 4100})
    h = FuturesHolding(CU)
    h.apply_trade(fill(SIDE.BUY, OPEN, 2, 4000, fee=8))
    assert getattr(h, name) == pytest.approx(before, rel=1e-12)
    if "last" in change:
        market.at(market.env.calendar_dt, **{CU: change["last"]})
    else:
        for field, value in change.items():
            setattr(market.instrument(CU), field, value)
    assert getattr(h, name) == pytest.approx(after, rel=1e-12)


def test_reads_of_another_position_inside_an_operation_ask_for_their_own(market):
    """A read of one position reached from inside another position's operation
    (here through the package filter) uses that position's own contract."""
    market.at(market.env.calendar_dt, **{CU: 4100, IF: 110})
    cu, other = FuturesHolding(CU), FuturesHolding(IF)
    cu.apply_trade(fill(SIDE.BUY, OPEN, 2, 4000))
    other.apply_trade(fill(SIDE.BUY, OPEN, 1, 100))
    market.instrument(IF).contract_multiplier = 300
    seen = []
    original = futures_holding.FuturesHolding.__dict__["buy_pnl"]

    def spy(self):
        if self is cu:
            seen.append(other.buy_pnl)
        return original.fget(self)
    try:
        futures_holding.FuturesHolding.buy_pnl = property(spy)
        assert cu.pnl == 2000
    finally:
        futures_holding.FuturesHolding.buy_pnl = original
    assert seen == [3000]


def test_values_with_an_old_lot(market):
    market.instrument(CU).long_margin_ratio = 0.12
    market.at(market.env.calendar_dt, **{CU: 4100})
    h = holding(CU, _buy_old_holding_list=[(4000, 2)], _buy_avg_open_price=3950)
    h.apply_trade(fill(SIDE.BUY, OPEN, 1, 4060))
    assert h.buy_holding_list == [(4000, 2), (4060, 1)]
    assert (h._buy_holding_cost, h.buy_avg_holding_price, h.buy_holding_pnl) == (120600, 4020, 2400)
    assert h._buy_avg_open_price == (3950 * 2 + 4060) / 3 and h.buy_pnl == pytest.approx(3400)
    assert h.long_margin == pytest.approx(14472)
    h._settle_price, h._is_settled = 4080, True
    assert h.long_margin == pytest.approx(14688) and h.last_price == 4080


def test_values_of_a_short_position(market):
    market.instrument(CU).contract_multiplier = 2
    market.at(market.env.calendar_dt, **{CU: 49.0})
    h = holding(CU, _sell_today_holding_list=[(50.0, 3)], _sell_avg_open_price=50.0)
    assert (h.sell_holding_pnl, h.sell_pnl, h.sell_market_value, h.market_value) == (6.0, 6.0, 294.0, -294.0)
    h._buy_avg_open_price, h._buy_today_holding_list = 4000, [(4000, 1)]
    h._sell_avg_open_price, h._sell_transaction_cost = 4200, 3.0
    assert (h.avg_price, h.quantity, h.cost) == (4100, 4, 4100 * 4 + 3.0)
    h._buy_today_holding_list = []                              # closed out: the basis stays
    assert (h.long_cost_basis, h.avg_price) == (4000, 4100)


@pytest.mark.parametrize("last, max_rate, draw_down", [(100.5, 0.1, 1 - 1.05 / 1.1), (102.0, 0.1, 1.2 / 1.1 - 1)])
def test_draw_down(market, last, max_rate, draw_down):
    market.at(market.env.calendar_dt, **{CU: last})
    h = holding(CU, _buy_today_holding_list=[(100.0, 1)], _buy_avg_open_price=100.0, _max_profit_rate=max_rate)
    assert h.draw_down == pytest.approx(draw_down)
    assert round(FuturesHolding.draw_down.fget(h), 5) == (0.04545 if last == 100.5 else 0.09091)


def test_calculations_for_fills(market):
    h = FuturesHolding(CU)
    assert h._cal_realized_pnl(100.0, 95.0, SIDE.BUY, 2) == 100.0
    assert h._cal_realized_pnl(cost_price=100.0, trade_price=95.0, side=SIDE.SELL, consumed_quantity=2) == -100.0
    market.instrument(CU).contract_multiplier = 5
    assert h._margin_of(2, 50.0) == 500.0
    with pytest.raises(TypeError, match="missing required argument 'price'"):
        h._margin_of(2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'volume'"):
        h._margin_of(2, volume=1)


def test_prices_markup_and_settled_last_price(market):
    market.source.set_settle(CU, DAY1, settle=4050.0, prev_settle=4000.0)
    market.at(market.env.calendar_dt, **{CU: 4100})
    h = FuturesHolding(CU)
    assert (h.last_price, h.prev_settle_price, h.markup) == (4100, 4000.0, 0.025)
    h.start_settlement()
    assert h.last_price == 0.0                      # never settled: the field's 0.0
    h.update_settle_price()
    assert (h.last_price, h.markup) == (4050.0, 0.0125)
    h.end_settlement()
    assert (h.last_price, h._settle_price) == (4100, 4050.0)


def test_markup_without_previous_settlement_price_is_nan(market):
    market.source.set_settle(CU, DAY1, settle=10.0, prev_settle=0.0)
    market.at(market.env.calendar_dt, **{CU: 4100})
    assert math.isnan(FuturesHolding(CU).markup)


def test_order_sums_and_totals(market):
    h = holding(CU, _buy_old_holding_list=[(100.0, 2)], _buy_today_holding_list=[(101.0, 1)],
                _sell_old_holding_list=[(100.0, 2)])
    assert (h.totalamt, h.todayamt, h.closeablemat) == (5, 1, 5)

    def order(side, effect, quantity, filled=0):
        o = Order.__from_create__(CU, quantity, side, LimitOrder(100.0), effect)
        if filled:
            o.fill(Trade.__from_create__(o.order_id, 100.0, filled, side, effect, CU))
        market.broker.submit_order(o)
        return o

    order(SIDE.SELL, CLOSE, 4, filled=1)
    assert (h.sell_close_order_quantity, h.closable_buy_quantity, h.closable_sell_quantity) == (3, 0, 2)
    order(SIDE.BUY, CLOSE_TODAY, 1)
    order(SIDE.BUY, ONLY_TODAY, 5)
    order(SIDE.SELL, OPEN, 2)
    order(SIDE.BUY, OPEN, 7)
    market.broker.submit_order(Order.__from_create__("OTHER", 9, SIDE.SELL, LimitOrder(1.0), CLOSE))
    assert (h.buy_close_order_quantity, h.closable_sell_quantity) == (1, 1)
    assert (h.sell_open_order_quantity, h.buy_open_order_quantity) == (2, 7)
    assert h.closeablemat == 1 and len(h.open_orders) == 5
    order(SIDE.SELL, CLOSE, 5)
    assert h.closable_buy_quantity == -5


# ---------------------------------------------------------------------------
# Settlement and the day-end collapse.

@pytest.mark.parametrize("max_rate, settle, expected", [
    (0.2, 101.0, 0.2), (0.2, 103.0, 0.3), (0.2, 102.0, 0.2), (0, 99.5, 0)])
def test_apply_settlement_keeps_the_highest_profit_rate(market, max_rate, settle, expected):
    market.source.set_settle(CU, DAY1, settle=settle)
    market.at(market.env.calendar_dt, **{CU: 1.0})
    h = holding(CU, _buy_today_holding_list=[(100.0, 1)], _buy_avg_open_price=100.0, _max_profit_rate=max_rate)
    h.apply_settlement()
    assert h._is_settled is True and h._settle_price == settle and h.last_price == settle
    assert h.max_profit_rate == pytest.approx(expected)


def test_day_end_collapse(market):
    h = holding(CU, _buy_old_holding_list=[(100.0, 2)], _buy_today_holding_list=[(105.0, 1), (102.0, 3)],
                _buy_avg_open_price=101.0, _sell_avg_open_price=99.0, _buy_transaction_cost=5.0,
                _sell_realized_pnl=-7.0, _settle_price=104.0)
    h.init_position_state()
    assert (h._buy_old_holding_list, h._sell_old_holding_list) == ([(104.0, 6)], [(104.0, 0)])
    assert h._buy_today_holding_list == h._sell_today_holding_list == []
    assert (h._buy_avg_open_price, h._sell_avg_open_price) == (101.0, 99.0)
    assert (h._buy_transaction_cost, h._sell_realized_pnl, h.realized_pnl) == (0.0, 0.0, 0.0)
    assert (h.buy_old_quantity, h.long_amount, h.long_today_amount) == (6, 6, 0)
    h.update_trading_state()
    assert h._is_trading is True
    h.update_trading_state()
    assert h._is_trading is False


def test_missing_settlement_price_falls_back_and_warns(market, caplog):
    market.at(dt.datetime.combine(DAY1, dt.time(15, 0)), **{CU: 4100.0})
    h = holding(CU, _buy_today_holding_list=[(4000.0, 1)], _settle_price=3990.0)
    with caplog.at_level(logging.WARNING, logger="pellix.system_log"):
        h.update_settle_price()                         # no daily bar: the board's last price
        assert h._settle_price == 4100.0
        market.bars.dt = None                           # nor a bar: the previous price stays
        h._settle_price = 3990.0
        h.apply_settlement()
        assert h._settle_price == 3990.0 and h.last_price == 3990.0
        h.init_position_state()
    assert h._buy_old_holding_list == [(3990.0, 1)]
    assert [(r.getMessage(), r.fallback, r.settle_price) for r in caplog.records] == [
        ("settle_price_missing", "last_price", 4100.0),
        ("settle_price_missing", "previous_settle_price", 3990.0)]
    assert caplog.records[0].order_book_id == CU and caplog.records[0].date == market.env.calendar_dt


def test_two_trading_days_through_orders_and_trades(market):
    h = FuturesHolding(IF)

    def trade(side, effect, quantity, price, commission):
        o = Order.__from_create__(IF, quantity, side, LimitOrder(price), effect)
        t = Trade.__from_create__(o.order_id, price, quantity, side, effect, IF, commission=commission)
        o.fill(t)
        return t

    # Day 1: long 3, short 1.
    market.at(dt.datetime.combine(DAY1, dt.time(10, 0)), **{IF: 4000.0})
    cash = h.apply_trade(trade(SIDE.BUY, OPEN, 2, 4000.0, 2.0))
    cash += h.apply_trade(trade(SIDE.BUY, OPEN, 1, 4010.0, 1.0))
    cash += h.apply_trade(trade(SIDE.SELL, OPEN, 1, 4005.0, 1.0))
    assert cash == pytest.approx(-(80000 + 40100 + 40050) * 0.1)
    assert h.cal_close_today_amount(2, SIDE.SELL) == 2
    market.source.set_settle(IF, DAY1, settle=4020.0)
    market.at(dt.datetime.combine(DAY1, dt.time(15, 0)), **{IF: 4030.0})
    h.apply_settlement()
    assert h.last_price == 4020.0 and h.margin == pytest.approx(4020 * 4 * 10 * 0.1)
    assert h.buy_pnl == pytest.approx((4020 - 12010 / 3) * 3 * 10)
    assert h.max_profit_rate == h.profit_rate > 0
    h.init_position_state()
    assert (h._buy_old_holding_list, h._sell_old_holding_list) == ([(4020.0, 3)], [(4020.0, 1)])
    assert (h.transaction_cost, h.realized_pnl, h.todayamt, h.totalamt) == (0.0, 0.0, 0, 4)

    # Day 2: the old lots count from the settlement price.
    market.source.set_settle(IF, DAY2, settle=4060.0, prev_settle=4020.0)
    market.at(dt.datetime.combine(DAY2, dt.time(9, 0)), **{IF: 4040.0})
    h.end_settlement()
    assert h.last_price == 4040.0 and h.markup == pytest.approx(20 / 4020)
    assert h.buy_holding_pnl == pytest.approx(20 * 3 * 10) and h.cal_close_today_amount(2, SIDE.SELL) == 0
    got = h.apply_trade(trade(SIDE.SELL, CLOSE, 2, 4050.0, 3.0))
    assert got == pytest.approx(4020 * 2 * 10 * 0.1 + 30 * 2 * 10)
    assert (h._buy_realized_pnl, h._buy_transaction_cost, h._buy_old_holding_list) == (600.0, 3.0, [(4020.0, 1)])
    got = h.apply_trade(trade(SIDE.BUY, CLOSE_TODAY, 1, 4000.0, 1.0))
    assert got == pytest.approx(4020 * 10 * 0.1 + 20 * 10) and h.short_amount == 0
    assert h.position_days == 0 and h.daily_pnl == pytest.approx(800 + (4040 - 4020) * 10)
    rows = h.output_json()
    assert [r["pos_direction"] for r in rows] == ["LONG"] and rows[0]["pos_value"] == 1 * 4040.0 * 10

    restored = FuturesHolding(IF)
    restored.set_state(json.loads(json.dumps(h.get_state(), default=str)))
    assert restored._buy_old_holding_list == [(4020.0, 1)] and restored._sell_old_holding_list == []
    assert restored._buy_avg_open_price == h._buy_avg_open_price and restored._buy_realized_pnl == 0.0


# ---------------------------------------------------------------------------
# State, rows and text form.

def test_state_through_json_and_back(market):
    market.at(dt.datetime.combine(DAY1, dt.time(10, 0)))
    h = holding(IF, _buy_old_holding_list=[(4000.0, 2)], _sell_today_holding_list=[(4010.5, 1), (4005, 3)],
                _buy_transaction_cost=1.5, _sell_transaction_cost=2.0, _buy_avg_open_price=3990.0,
                _sell_avg_open_price=4006.125, _settle_price=4001.0, _is_settled=True, _max_profit_rate=0.25,
                _buy_realized_pnl=9.0)
    h.apply_trade(fill(SIDE.BUY, OPEN, 1, 4002))
    state = h.get_state()
    text = json.dumps(state, default=lambda v: v.isoformat())
    loaded = json.loads(text)
    assert loaded["sell_today_holding_list"] == [[4010.5, 1], [4005, 3]]        # pairs come back as lists
    loaded["positions_days"] = dt.datetime.fromisoformat(loaded["positions_days"])
    other = FuturesHolding(IF)
    other.set_state(loaded)
    assert other.get_state() == state and other._buy_realized_pnl == 0.0
    assert type(other._sell_today_holding_list[1][0]) is int
    # The dictionary holds its own lists.
    h.apply_trade(fill(SIDE.BUY, OPEN, 1, 4003))
    assert state["buy_today_holding_list"] == [(4002, 1)]


def test_state_without_optional_keys_leaves_them(market):
    h = holding(CU, _max_profit_rate=0.3)
    h._position_days = dt.datetime(2024, 1, 2)
    state = FuturesHolding(CU).get_state()
    del state["positions_days"], state["max_profit_rate"]
    h.set_state(state)
    assert (h._max_profit_rate, h._position_days) == (0.3, dt.datetime(2024, 1, 2))


@pytest.mark.parametrize("change, drop, error, args", [
    ({"order_book_id": IF}, None, AssertionError, ()),
    ({}, "sell_today_holding_list", KeyError, ("sell_today_holding_list",)),
    ({"max_profit_rate": None}, "is_trading", KeyError, ("is_trading",)),   # missing before a later bad value
    ({"settle_price": None}, "is_trading", TypeError, None),
    ({"buy_old_holding_list": [(1.0, 2, 3)]}, None, ValueError, None),
    ({"buy_today_holding_list": [("1.0", 2)]}, None, TypeError, None),
    ({"sell_old_holding_list": 5}, None, TypeError, None),
    ({"max_profit_rate": "high"}, None, TypeError, None),
])
def test_refused_state_changes_nothing(market, change, drop, error, args):
    h = holding(CU, _buy_today_holding_list=[(100.0, 1)], _max_profit_rate=0.1)
    before = h.get_state()
    state = dict(before, buy_old_holding_list=[(99.0, 4)], is_settled=True)
    state.update(change)
    state.pop(drop, None)
    with pytest.raises(error) as info:
        h.set_state(state)
    if args is not None:
        assert info.value.args == args
    assert h.get_state() == before


def test_assertions_off_accept_another_instruments_state(tmp_path, run_fresh):
    got = run_fresh("""
        import json
        from types import SimpleNamespace
        from pellix.environment import Environment
        env = Environment()
        env.data_proxy = SimpleNamespace(instruments=lambda o: None)
        from orbisk.mod.stock.position_model.futures_holding import FuturesHolding
        h = FuturesHolding("A")
        state = FuturesHolding("B").get_state()
        state["buy_old_holding_list"] = [[1.5, 2]]
        h.set_state(state)
        print(json.dumps([h._order_book_id, h._buy_old_holding_list]))
    """, tmp_path, env={"PYTHONOPTIMIZE": "1"})
    assert got == ["A", [[1.5, 2]]]


def test_rows_and_text_form(market):
    market.source.set_settle(IF, DAY1, prev_settle=3990.0)
    market.at(market.env.calendar_dt, **{IF: 4010.0})
    h = holding(IF, _buy_today_holding_list=[(4000.0, 2)], _buy_avg_open_price=4000.0)
    (row,) = h.output_json()
    assert list(row) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price", "pos_amount",
                         "pos_value", "pos_type", "pos_direction", "margin", "markup"]
    assert row == {"symbol_ty": "CUSTOM", "asset_code": IF, "profit_and_loss": 200.0, "avg_price": 4000.0,
                   "close_price": 4010.0, "pos_amount": 2, "pos_value": 2 * 4010.0 * 10, "pos_type": "FUTURE",
                   "pos_direction": "LONG", "margin": 8000.0, "markup": pytest.approx(20 / 3990)}
    h._sell_old_holding_list = [(4005.0, 3)]
    h._buy_today_holding_list = []
    (row,) = h.output_json()
    assert row["pos_direction"] == "SHORT" and row["pos_value"] == 3 * 4010.0 * 10 > 0
    h._buy_today_holding_list = [(4000.0, 1)]
    assert [r["pos_direction"] for r in h.output_json()] == ["LONG", "SHORT"]

    text = repr(FuturesHolding(IF))
    keys = ["symbol", "pnl", "daily_pnl", "transaction_cost", "margin", "market_value", "long_transaction_cost",
            "long_margin", "long_today_amount", "long_amount", "long_cost_basis", "short_transaction_cost",
            "short_margin", "short_today_amount", "short_amount", "short_cost_basis", "last_price", "datetime",
            "position_days", "profit_rate", "draw_down", "markup"]
    assert text.startswith("FuturesHolding({'symbol': 'IF2406', 'pnl': 0.0,") and text.endswith("})")
    body = eval(text[len("FuturesHolding("):-1], {"datetime": dt, "nan": NaN})
    assert list(body) == keys and body["long_amount"] == 0 and body["datetime"] == market.env.calendar_dt


# ---------------------------------------------------------------------------
# The filter, overrides and robustness.

def test_values_are_built_on_the_filtered_reads(market):
    market.at(market.env.calendar_dt, **{CU: 110.0})
    sub = type("Sub", (FuturesHolding,), {"buy_pnl": property(lambda self: 7.0),
                                          "last_price": property(lambda self: 120.0)})
    h = sub(CU)
    h._buy_today_holding_list, h._buy_avg_open_price = [(100.0, 1)], 100.0
    assert h.pnl == 7.0 and h.buy_holding_pnl == 200.0 and h.market_value == 1200.0
    assert h.profit_rate == 7.0 / 100.0


def test_a_filter_that_zeroes_nan_reaches_the_sums(tmp_path, run_fresh):
    got = run_fresh("""
        import json, math, functools
        import orbisk.mod.stock.utils as utils
        def update_invalid_nan(getter):
            @functools.wraps(getter)
            def wrapper(*args):
                v = getter(*args)
                return 0.0 if isinstance(v, float) and math.isnan(v) else v
            return wrapper
        utils.update_invalid_nan = update_invalid_nan
        from types import SimpleNamespace
        from pellix.environment import Environment
        env = Environment()
        inst = SimpleNamespace(contract_multiplier=10, type="futures")
        env.data_proxy = SimpleNamespace(instruments=lambda o: inst)
        env.get_instrument = lambda o: inst
        env.price_board = SimpleNamespace(get_last_price=lambda o: float("nan"))
        from orbisk.mod.stock.position_model.futures_holding import FuturesHolding
        h = FuturesHolding("A")
        h._buy_today_holding_list, h._buy_avg_open_price = [(100.0, 2)], 100.0
        print(json.dumps([h.last_price, h.buy_pnl, h.pnl, h.holding_pnl, h.profit_rate, h.market_value]))
    """, tmp_path)
    assert got == [0.0, -2000.0, -2000.0, -2000.0, -10.0, 0.0]


def test_private_fields_take_any_pairs_and_refuse_the_rest(market):
    h = FuturesHolding(CU)
    h._buy_today_holding_list = ([101, 2], (100.5, 1.0))
    assert h._buy_today_holding_list == [(101, 2), (100.5, 1.0)] and h.long_amount == 3.0
    h._is_settled = 1
    assert h._is_settled is True
    for bad, error in (([(1.0,)], ValueError), ([None], TypeError), (None, TypeError), ([("a", 1)], TypeError)):
        with pytest.raises(error):
            h._buy_today_holding_list = bad
    with pytest.raises(TypeError, match="_settle_price must be a number"):
        h._settle_price = "4000"
    with pytest.raises(AttributeError, match="delete"):
        del h._settle_price
    assert h._buy_today_holding_list == [(101, 2), (100.5, 1.0)] and h._settle_price == 0.0


def test_object_without_init_or_of_another_class(market):
    bare = FuturesHolding.__new__(FuturesHolding)
    for read in (lambda: bare.long_amount, lambda: bare._buy_old_holding_list,
                 lambda: bare.get_close_today_amount(SIDE.BUY), lambda: bare.apply_trade(fill(SIDE.BUY, OPEN, 1, 1.0)),
                 lambda: bare.get_state(), lambda: setattr(bare, "_settle_price", 1.0)):
        with pytest.raises(AttributeError, match="not initialised"):
            read()
    with pytest.raises(TypeError):
        FuturesHolding.long_amount.fget(object())
    with pytest.raises(TypeError):
        FuturesHolding.apply_trade(object(), fill(SIDE.BUY, OPEN, 1, 1.0))
    with pytest.raises(TypeError):
        futures_holding._FuturesHoldingCore.__dict__["_settle_price"].__get__(object())


def test_concurrent_fills_lose_nothing(market):
    h = FuturesHolding(CU)

    def work():
        for _ in range(300):
            h.apply_trade(fill(SIDE.BUY, OPEN, 1, 100.0, fee=1.0))
            h.apply_trade(fill(SIDE.SELL, OPEN, 2, 100.0))

    run_together(*[work] * 6, switch_interval=1e-6)
    assert (h.long_amount, h.short_amount, h._buy_transaction_cost) == (1800, 3600, 1800.0)
    assert len(h._buy_today_holding_list) == 1800


def test_objects_are_collected_in_cycles(market):
    import gc
    import weakref
    h = FuturesHolding(CU)
    h.me = h
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Over the real data source.

@pytest.mark.parametrize("when", [dt.datetime(2021, 1, 8, 10, 0), dt.datetime(2021, 1, 11, 9, 31)])
def test_previous_settlement_from_the_data_source(source, sample_root, when):
    """The previous settlement price, the day's settlement and the day-end lots come
    from the stored daily futures bars through the real data source."""
    import os

    import bcolz
    import pandas as pd

    oid = "rb2101.XSGE"
    rows = bcolz.open(os.path.join(str(sample_root), "tldata", "daily_futures", oid), mode="r")[:]
    fields = list(source._convert_to_type_bar_obj(oid, "d").fields)
    k = int(np.searchsorted(rows[:, 0], pd.Timestamp(when).value, side="right")) - 1
    assert rows[k, 0] == pd.Timestamp(when.date()).value      # the day's own bar
    stored_prev, stored_settle = rows[k, fields.index("prev_settle")], rows[k, fields.index("settle")]
    assert not math.isnan(stored_prev) and stored_prev != stored_settle
    env = Environment()
    try:
        env.data_source = source
        env.data_proxy = DataProxy(source)
        env.broker = Broker()
        env.calendar_dt = env.trading_dt = when
        h = FuturesHolding(oid)
        assert h.prev_settle_price == stored_prev
        assert h.prev_settle_price == source.get_pre_settle_price(source.instrument_dict[oid], when)
        h.apply_trade(fill(SIDE.BUY, OPEN, 2, 3600.0))
        h.apply_settlement()
        assert h.last_price == stored_settle
        assert h.markup == pytest.approx((stored_settle - stored_prev) / stored_prev, rel=1e-12)
        h.init_position_state()
        h.end_settlement()
        assert h._buy_old_holding_list == [(stored_settle, 2)]
    finally:
        Environment._env = None
