"""The stock position: fills, T+1 lock, frozen shares, corporate actions, prices,
valuation, state and display rows, through the stand-in engine environment."""
import datetime as dt
import logging
import math
from types import SimpleNamespace

import numpy as np
import pytest

from market_fakes import FakeBarDict, FakePriceBoard, FakeRapidSource
from orbisk.mod.stock.model import Instrument
from orbisk.mod.stock.position_model import equity_holding
from orbisk.mod.stock.position_model.equity_holding import EquityHolding
from orbisk.mod.stock.utils.i18n import gettext
from pellix.const import SIDE
from orbisk.mod.stock.data.data_proxy import DataProxy
from pellix.environment import Environment
from pellix.events import EVENT, Event
from pellix.model.base_position import BasePosition
from together import run_together

STOCK = "000001.XSHE"
CBOND = "110003.XSHG"
DAY1 = dt.date(2024, 3, 4)   # Monday; the Friday before is a trading day too
DAY2 = dt.date(2024, 3, 5)
NaN = float("nan")


class Market(object):
    """The stand-in environment with a fake board and data source behind it."""

    def __init__(self):
        self.env = env = Environment()
        self.source = FakeRapidSource(
            [Instrument(order_book_id=STOCK, type="stock"), Instrument(order_book_id=CBOND, type="cbond")],
            [dt.date(2024, 3, 1), DAY1, DAY2, dt.date(2024, 3, 6)])
        env.data_source = self.source
        env.data_proxy = DataProxy(self.source)
        self.bars = env.bar_dict = FakeBarDict()
        env.price_board = self.board = FakePriceBoard(self.bars)
        self.stock_account = SimpleNamespace(total_value=0)
        env.portfolio = SimpleNamespace(accounts={"STOCK": self.stock_account})
        self.at(dt.datetime.combine(DAY1, dt.time(9, 31)))

    def at(self, when, last=None, close=NaN):
        self.env.calendar_dt = self.env.trading_dt = when
        if last is not None:
            self.bars.dt = when
            self.bars.set_bar(STOCK, last=last, close=close)


@pytest.fixture
def market():
    yield Market()
    Environment._env = None


def fill(side, quantity, price, fee=0):
    return SimpleNamespace(side=side, last_quantity=quantity, last_price=price, transaction_cost=fee)


def order(side, quantity, unfilled=None):
    return SimpleNamespace(side=side, quantity=quantity,
                           unfilled_quantity=quantity if unfilled is None else unfilled)


def test_a_compiled_engine_position(market):
    h = EquityHolding(order_book_id=STOCK)
    assert isinstance(h, BasePosition) and isinstance(h, equity_holding._EquityHoldingCore)
    assert equity_holding.__file__.endswith(".so") and equity_holding._ is gettext
    assert h.order_book_id == h.symbol == STOCK and h._instrument.type == "stock" and h._env is market.env
    assert (h.quantity, h.amount, h.sellable, h.available_amount, h.position_days, h.max_profit_rate) == (0,) * 6
    assert h.type == "STOCK" and h.get_state()["positions_days"] is None
    assert EquityHolding.stock_t1 is True and EquityHolding.cash_return_by_stock_delisted is True
    assert EquityHolding.__abandon_properties__ == [
        "bought_quantity", "sold_quantity", "bought_value", "sold_value", "average_cost"]
    body = [n for n in vars(EquityHolding) if not n.startswith("__") or n in ("__init__", "__repr__")]
    assert body[:6] == ["stock_t1", "cash_return_by_stock_delisted", "__init__", "__repr__",
                        "set_equity_holding", "symbol"]
    assert body[-8:] == ["last_price", "update_last_price", "output_json", "bought_quantity",
                         "sold_quantity", "bought_value", "sold_value", "average_cost"]
    with pytest.raises(TypeError):
        EquityHolding()


def test_package_decorator_wraps_exactly_the_five_getters():
    decorated = {n for n, v in vars(EquityHolding).items()
                 if isinstance(v, property) and hasattr(v.fget, "__wrapped__")}
    assert decorated == {"avg_price", "pnl", "market_value", "markup", "last_price"}
    assert EquityHolding.quantity.__doc__ == "[int] 当前持仓股数"
    assert EquityHolding.avg_price.__doc__ == "[float] 获得该持仓的买入均价，计算方法为每次买入的数量做加权平均"
    assert EquityHolding.markup.__doc__ == "当日涨跌幅\n:return: float"
    # The wrapped getter keeps its own docstring, as the decorator passes it on.
    assert EquityHolding.markup.fget.__doc__ == EquityHolding.markup.__doc__
    assert EquityHolding.avg_price.fget.__doc__ == EquityHolding.avg_price.__doc__
    assert EquityHolding.pnl.fget.__doc__ is None
    assert EquityHolding.output_json.__doc__ == "输出到web展示的字段\nsymbol_ty: 'CUSTOM'代表定制直接字段展示"


def test_worked_example_fees_in_average_price(market):
    h = EquityHolding(STOCK)
    h.apply_trade(fill(SIDE.BUY, 100, 8.00, 4))
    assert (h._avg_price, h.quantity, h._non_closable, h.sellable, h.transaction_cost) == (8.04, 100, 100, 0, 4)
    h.apply_settlement()
    assert (h._non_closable, h.sellable) == (0, 100)
    h.apply_trade(fill(SIDE.BUY, 50, 9.00, 3))
    assert h._avg_price == pytest.approx(8.38) and (h.quantity, h._non_closable, h.transaction_cost) == (150, 50, 7)
    h.on_order_pending_new_(order(SIDE.SELL, 60))
    assert (h._frozen, h.sellable) == (60, 40)
    h.apply_trade(fill(SIDE.SELL, 60, 10.00, 6))
    assert h._avg_price == pytest.approx(8.38 + 6 / 90)
    assert (h.quantity, h._frozen, h._non_closable, h.transaction_cost) == (90, 0, 50, 13)


def test_trading_day_cycle_with_real_orders_and_trades(market):
    from orbisk.mod.stock.order import LimitOrder, Order
    from orbisk.mod.stock.trade import Trade

    def trade(o, price, amount, commission, tax=0.0):
        return Trade.__from_create__(o.order_id, price, amount, o.side, None, STOCK,
                                     commission=commission, tax=tax)

    h = EquityHolding(STOCK)
    # Day 1: a buy, locked until the day ends.
    market.at(dt.datetime.combine(DAY1, dt.time(10, 0)), last=10.0)
    buy = Order.__from_create__(STOCK, 1000, SIDE.BUY, LimitOrder(10.0), None)
    h.on_order_pending_new_(buy)
    t = trade(buy, 10.0, 1000, 5.0)
    buy.fill(t)
    h.apply_trade(t)
    h.update_last_price(Event(EVENT.BAR))
    assert (h.quantity, h.sellable, h._frozen, h.avg_price, h.last_price) == (1000, 0, 0, 10.005, 10.0)
    assert h._position_days == market.env.calendar_dt
    market.at(dt.datetime.combine(DAY1, dt.time(15, 0)), last=10.2, close=10.2)
    market.source.set_close(STOCK, DAY1, 10.2)
    h.update_last_price(Event(EVENT.SETTLEMENT))
    h.apply_settlement()
    assert (h.sellable, h._last_price) == (1000, 10.2)
    assert h.max_profit_rate == pytest.approx(195 / 10010)

    # Day 2: a 0.5 cash dividend and a 2-for-1 split, then a sell that is partly filled.
    market.source.dividends[(STOCK, DAY2)] = 0.5
    market.source.splits[(STOCK, DAY2)] = 2.0
    market.at(dt.datetime.combine(DAY2, dt.time(9, 0)))
    h.dividend_(0.5)
    h.split_(2.0)
    assert (h.quantity, h.avg_price, h._last_price) == (2000, pytest.approx(4.7525), 4.85)
    assert h.prev_close_price == pytest.approx((10.2 - 0.5) / 2)
    h.update_last_price(Event(EVENT.POST_BEFORE_TRADING))
    assert math.isnan(h._last_price)
    market.at(dt.datetime.combine(DAY2, dt.time(10, 0)), last=5.0)
    assert h.last_price == 5.0 and math.isnan(h._last_price)
    assert h.markup == pytest.approx((5.0 - 4.85) / 4.85)
    sell = Order.__from_create__(STOCK, 500, SIDE.SELL, LimitOrder(5.0), None)
    h.on_order_pending_new_(sell)
    assert h.sellable == 1500
    t = trade(sell, 5.0, 200, 1.5, 0.5)
    sell.fill(t)
    h.apply_trade(t)
    assert (h.quantity, h._frozen, h.transaction_cost) == (1800, 300, 7.0)
    assert h.avg_price == pytest.approx(4.7525 + 2.0 / 1800)
    sell.mark_cancelled("day end")
    h.on_order_cancel_(sell)
    assert (h._frozen, h.sellable) == (0, 1800)

    market.at(dt.datetime.combine(DAY2, dt.time(15, 0)), last=5.1, close=5.1)
    h.update_last_price(Event(EVENT.SETTLEMENT))
    h.apply_settlement()
    # 1800 shares held at (4.7525 * 1800 + 2.0) = 8556.5, plus 7.0 of fees: cost 8563.5;
    # at 5.1 they are worth 9180.0, a profit of 623.5.
    assert h.profit_rate == pytest.approx(623.5 / 8563.5)        # 0.072809
    assert h.max_profit_rate == pytest.approx(max(195 / 10010, 623.5 / 8563.5))
    assert h.position_days == 1
    market.stock_account.total_value = 18360.0
    assert h.value_percent == pytest.approx(0.5)
    (row,) = h.output_json()
    assert row["pos_amount"] == 1800 and row["close_price"] == 5.1
    assert row["pos_value"] == pytest.approx(9180.0) and row["markup"] == pytest.approx(0.25 / 4.85)

    restored = EquityHolding(STOCK)
    restored.set_state(h.get_state())
    assert restored.get_state() == h.get_state()


@pytest.mark.parametrize("dividend, split, expected", [
    (0.5, 2, 4.75),      # dividend first, then the split
    (None, None, 10.0),
    (0.5, None, 9.5),
    (None, 0, 10.0),     # a zero ratio means no split
    (None, 1.25, 8.0),
])
def test_previous_close_ex_rights(market, dividend, split, expected):
    market.source.set_close(STOCK, DAY1, 10.0)
    if dividend is not None:
        market.source.dividends[(STOCK, DAY2)] = dividend
    market.source.splits[(STOCK, DAY2)] = split
    market.at(dt.datetime.combine(DAY2, dt.time(9, 31)))
    assert EquityHolding(STOCK).prev_close_price == pytest.approx(expected)


def test_previous_close_steps_back_over_gaps(market):
    market.source.set_close(STOCK, dt.date(2024, 3, 1), 9.0)
    market.source.set_close(STOCK, DAY1, NaN)             # a day without a close
    market.at(dt.datetime.combine(DAY2, dt.time(9, 31)))
    assert EquityHolding(STOCK).prev_close_price == 9.0
    market.at(dt.datetime.combine(DAY1, dt.time(9, 31)))  # back over the weekend
    assert EquityHolding(STOCK).prev_close_price == 9.0
    market.at(dt.datetime(2024, 3, 1, 9, 31))             # the first day of the calendar
    assert math.isnan(EquityHolding(STOCK).prev_close_price)


def test_markup_without_previous_close_is_nan(market):
    market.source.set_close(STOCK, DAY1, 0.0)
    market.at(dt.datetime.combine(DAY2, dt.time(10, 0)), last=5.0)
    assert math.isnan(EquityHolding(STOCK).markup)


@pytest.mark.parametrize("value, kind", [(300, int), (np.int64(300), int), (300.0, float), (True, int)])
def test_direct_writes_of_private_fields_drive_valuation(market, value, kind):
    h = EquityHolding(STOCK)
    h._quantity = value
    h._avg_price, h._non_closable, h._frozen, h._transaction_cost = 10.5, 100, 50, 12
    h._last_price = 11.0
    q = int(value)
    assert type(h._quantity) is kind and h._quantity == q
    assert (h.sellable, h.available_amount) == (q - 150, q - 150)
    assert h.market_value == q * 11.0 and h.pnl == q * 0.5
    assert h.cost == 10.5 * q + 12 and h.transaction_cost == 12
    assert h.get_state()["frozen"] == 50
    market.stock_account.total_value = q * 11.0 * 4
    assert h.value_percent == pytest.approx(0.25)


@pytest.mark.parametrize("field", ["_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost"])
def test_private_fields_refuse_non_numbers(market, field):
    h = EquityHolding(STOCK)
    for bad in ("100", None, [1]):
        with pytest.raises(TypeError, match=field + " must be a number"):
            setattr(h, field, bad)
    assert getattr(h, field) == 0


def test_t1_lock_exemptions(market):
    bond = EquityHolding(CBOND)
    bond.apply_trade(fill(SIDE.BUY, 10, 100.0))
    assert bond.sellable == bond.quantity == 10
    h = EquityHolding(STOCK)
    h.stock_t1 = False
    h.apply_trade(fill(SIDE.BUY, 100, 10.0))
    assert h.sellable == 100
    h = EquityHolding(STOCK)
    h.apply_trade(fill(SIDE.BUY, 100, 10.0))
    h.apply_trade(fill(SIDE.BUY, 200, 10.0))
    assert (h.sellable, h._non_closable) == (0, 300)
    h.apply_settlement()
    assert h.sellable == 300


@pytest.mark.parametrize("notices, frozen", [
    ([("pending_new", order(SIDE.SELL, 100)), ("creation_reject", order(SIDE.SELL, 100))], 0),
    ([("pending_new", order(SIDE.SELL, 100, unfilled=60)), ("cancel", order(SIDE.SELL, 100, unfilled=60))], 40),
    ([("pending_new", order(SIDE.BUY, 100)), ("cancel", order(SIDE.BUY, 100))], 0),
])
def test_order_notices_move_frozen_shares_of_sells_only(market, notices, frozen):
    h = EquityHolding(STOCK)
    for notice, o in notices:
        getattr(h, "on_order_%s_" % notice)(o)
    assert h._frozen == frozen


def test_partly_filled_then_cancelled_sell_releases_everything(market):
    h = EquityHolding(STOCK)
    h._quantity = 500
    o = order(SIDE.SELL, 100, unfilled=60)
    h.on_order_pending_new_(o)
    h.apply_trade(fill(SIDE.SELL, 40, 10.0, 1))
    h.on_order_cancel_(o)
    assert (h._frozen, h.quantity) == (0, 460)
    h.reset_frozen(7)
    assert h._frozen == 7


def test_emptied_position_keeps_fees_and_first_fill(market):
    h = EquityHolding(STOCK)
    h.apply_trade(fill(SIDE.BUY, 100, 10.0, 5))
    first = h._position_days
    h.apply_settlement()
    h.apply_trade(fill(SIDE.SELL, 100, 11.0, 6))
    assert (h.quantity, h._avg_price, h.transaction_cost, h._position_days) == (0, 0, 11, first)
    assert h.output_json() == []
    market.at(market.env.calendar_dt + dt.timedelta(days=1))
    h.apply_trade(fill(SIDE.BUY, 10, 12.0, 1))
    assert h._avg_price == 12.1 and h._position_days == first


def test_position_days_counts_whole_calendar_days(market):
    h = EquityHolding(STOCK)
    h.apply_trade(fill(SIDE.BUY, 100, 10.0))
    assert h.position_days == 0
    market.at(dt.datetime.combine(DAY1 + dt.timedelta(days=2), dt.time(9, 0)))
    assert h.position_days == 1 and h.datetime == market.env.calendar_dt


@pytest.mark.parametrize("quantity, expected", [(10, 12), (30, 38), (2, 2)])
def test_split_rounds_quantity_half_to_even(market, quantity, expected):
    h = EquityHolding(STOCK)
    h._quantity, h._frozen, h._non_closable, h._avg_price, h._last_price = quantity, 10, 4, 10.0, 12.5
    h.split_(1.25)
    assert type(h._quantity) is int and h._quantity == expected
    assert (h._frozen, h._non_closable, h._avg_price, h._last_price) == (12.5, 5.0, 8.0, 10.0)


@pytest.mark.parametrize("price, message", [(1, "division by zero"), (1.0, "float division by zero")])
def test_buy_of_nothing_on_an_empty_position_is_refused(market, price, message):
    h = EquityHolding(STOCK)
    with pytest.raises(ZeroDivisionError, match="^%s$" % message):
        h.apply_trade(fill(SIDE.BUY, 0, price))
    assert (h.quantity, h._avg_price, h._position_days) == (0, 0, None)


INF = float("inf")


@pytest.mark.parametrize("bad, error", [
    ({"last_quantity": NaN}, ValueError), ({"last_quantity": -INF}, ValueError),
    ({"last_quantity": -100}, ValueError), ({"last_quantity": "100"}, TypeError),
    ({"last_price": NaN}, ValueError), ({"last_price": INF}, ValueError),
    ({"transaction_cost": NaN}, ValueError), ({"transaction_cost": None}, TypeError),
    ({"side": "BUY"}, ValueError), ({"side": None}, ValueError)])
@pytest.mark.parametrize("side", [SIDE.BUY, SIDE.SELL])
def test_a_bad_fill_changes_nothing(market, bad, error, side):
    """Every field is checked before anything changes; the error names the field."""
    h = EquityHolding(STOCK)
    h._quantity, h._avg_price, h._frozen, h._transaction_cost = 300, 10.0, 100, 5.0
    before = h.get_state()
    trade = fill(side, 100, 10.5, fee=2.0)
    vars(trade).update(bad)
    (field,) = bad
    with pytest.raises(error, match="^" + field):
        h.apply_trade(trade)
    assert h.get_state() == before and h._position_days is None


def test_refused_split_changes_nothing(market):
    h = EquityHolding(STOCK)
    h._quantity, h._avg_price = 100, 10.0
    with pytest.raises(ZeroDivisionError):
        h.split_(0)
    with pytest.raises(TypeError):
        h.split_("2")
    assert (h._quantity, h._avg_price) == (100, 10.0)


def test_dividend_lowers_average_and_last_price(market):
    h = EquityHolding(STOCK)
    h._quantity, h._avg_price, h._last_price = 100, 0.3, 10.0
    h.dividend_(0.5)
    assert (h.quantity, h._avg_price, h._last_price) == (100, pytest.approx(-0.2), 9.5)
    h._last_price = NaN
    h.dividend_(0.5)
    assert math.isnan(h._last_price)


def test_state_round_trip_takes_last_price_from_board(market):
    market.at(dt.datetime.combine(DAY1, dt.time(10, 0)), last=10.4)
    h = EquityHolding(STOCK)
    h.apply_trade(fill(SIDE.BUY, 100, 10.0, 5))
    h.on_order_pending_new_(order(SIDE.SELL, 30))
    h._max_profit_rate = 0.1
    state = h.get_state()
    assert list(state) == ["order_book_id", "quantity", "avg_price", "non_closable", "frozen",
                           "transaction_cost", "positions_days", "max_profit_rate", "last_price"]
    assert state["last_price"] == 10.4 and math.isnan(h._last_price)
    other = EquityHolding(STOCK)
    other.set_state(state)
    assert other.get_state() == state and other._last_price == 10.4
    assert (other._non_closable, other._frozen, other.sellable) == (100, 30, -30)


def test_set_state_without_optional_keys_leaves_them(market):
    h = EquityHolding(STOCK)
    h._max_profit_rate, h._last_price = 0.3, 9.0
    h.set_state({"order_book_id": STOCK, "quantity": 5, "avg_price": 1.0, "non_closable": 0,
                 "frozen": 0, "transaction_cost": 0})
    assert (h.quantity, h._max_profit_rate, h._last_price, h._position_days) == (5, 0.3, 9.0, None)


@pytest.mark.parametrize("change, missing, error", [
    ({"order_book_id": CBOND}, None, AssertionError),
    ({}, "frozen", KeyError),
    ({"avg_price": "x"}, None, TypeError),
])
def test_refused_state_changes_nothing(market, change, missing, error):
    h = EquityHolding(STOCK)
    h._quantity = 7
    state = {"order_book_id": STOCK, "quantity": 100, "avg_price": 1.0, "non_closable": 0,
             "frozen": 0, "transaction_cost": 0, "max_profit_rate": 0.5}
    state.update(change)
    state.pop(missing, None)
    with pytest.raises(error) as info:
        h.set_state(state)
    assert info.value.args == {AssertionError: (), KeyError: ("frozen",)}.get(error, info.value.args)
    assert (h.quantity, h.max_profit_rate) == (7, 0)


def test_assertions_off_accept_another_instruments_state(tmp_path, run_fresh):
    got = run_fresh("""
        import json
        from types import SimpleNamespace
        from pellix.environment import Environment
        env = Environment()
        env.data_proxy = SimpleNamespace(instruments=lambda o: None)
        from orbisk.mod.stock.position_model.equity_holding import EquityHolding
        h = EquityHolding("A")
        h.set_state({"order_book_id": "B", "quantity": 3, "avg_price": 1, "non_closable": 0,
                     "frozen": 0, "transaction_cost": 0})
        print(json.dumps(h._quantity))
    """, tmp_path, env={"PYTHONOPTIMIZE": "1"})
    assert got == 3


def test_set_equity_holding_reads_the_external_record(market):
    h = EquityHolding(STOCK)
    h.set_equity_holding({"order_book_id": "600000.XSHG", "transaction_cost": 3, "last_price": 8.5,
                          "quantity": 400, "forzen": 100, "non_closable": 50, "avg_price": 8.0})
    assert (h.order_book_id, h.transaction_cost, h._last_price, h.quantity, h._frozen,
            h._non_closable, h._avg_price, h.sellable) == ("600000.XSHG", 3, 8.5, 400, 100, 50, 8.0, 250)
    h.set_equity_holding({"frozen": 9})
    assert (h.order_book_id, h.transaction_cost, h._last_price, h.quantity, h._frozen,
            h._non_closable, h._avg_price) == (None, 0, 0, 0, 0, 0, 0)


@pytest.mark.parametrize("event_type, stored", [
    (None, 12.0),
    (EVENT.SETTLEMENT, 11.5),
    (EVENT.BEFORE_TRADING, 11.5),
    (EVENT.POST_BEFORE_TRADING, NaN),
    (EVENT.BAR, 12.0),
])
def test_update_last_price_by_event(market, event_type, stored):
    market.at(market.env.calendar_dt, last=12.0, close=11.5)
    h = EquityHolding(STOCK)
    h._last_price = 10.0
    h.update_last_price(None if event_type is None else Event(event_type))
    assert h._last_price == stored or (math.isnan(stored) and math.isnan(h._last_price))


@pytest.mark.parametrize("answer", [NaN, np.float64("nan"), None])
def test_board_answer_without_price_is_not_stored(market, answer):
    market.env.price_board = SimpleNamespace(get_last_price=lambda order_book_id: answer)
    h = EquityHolding(STOCK)
    h._last_price = 10.5
    h.update_last_price()
    assert h._last_price == 10.5


def test_board_without_price_keeps_stored_price(market):
    h = EquityHolding(STOCK)
    h._last_price = 10.5
    assert h.last_price == 10.5 and market.board.calls == []
    h.update_last_price()                      # no bar yet: the board answers NaN
    assert h._last_price == 10.5
    h._last_price = NaN
    market.at(market.env.calendar_dt, last=12.0)
    assert (h.last_price, h.last_price) == (12.0, 12.0)
    assert market.board.calls[-2:] == [("last", STOCK)] * 2 and math.isnan(h._last_price)


@pytest.mark.parametrize("avg", [NaN, math.inf, -math.inf])
def test_invalid_average_and_profit_read_as_zero(market, avg):
    h = EquityHolding(STOCK)
    h._quantity, h._avg_price, h._last_price = 100, avg, 10.0
    assert h.avg_price == 0 and h.pnl == 0


def test_profit_rate_and_draw_down(market):
    h = EquityHolding(STOCK)
    h._last_price = 10.0
    assert h.profit_rate == 0 and type(h.profit_rate) is int
    h._quantity, h._avg_price = 100, 10.0
    h._last_price = 11.0
    assert h.profit_rate == pytest.approx(0.1)
    h._max_profit_rate = h.profit_rate
    assert h.draw_down == 0
    h._max_profit_rate = 0.21
    assert h.draw_down == pytest.approx(1 - 1.1 / 1.21)


def test_settlement_of_a_losing_position_keeps_zero_maximum(market):
    h = EquityHolding(STOCK)
    h._quantity, h._avg_price, h._last_price = 100, 10.0, 9.0
    h.apply_settlement()
    assert h.max_profit_rate == 0


@pytest.mark.parametrize("accounts, expected", [({}, 0), ({"STOCK": 0}, 0), ({"STOCK": 250}, 0.2)])
def test_value_percent(market, accounts, expected):
    market.env.portfolio.accounts = {k: SimpleNamespace(total_value=v) for k, v in accounts.items()}
    h = EquityHolding(STOCK)
    h._quantity, h._last_price = 5, 10.0
    assert h.value_percent == expected


def test_output_json_row(market):
    market.source.set_close(STOCK, DAY1, 10.0)
    market.at(dt.datetime.combine(DAY2, dt.time(10, 0)), last=11.0)
    h = EquityHolding(STOCK)
    h._quantity, h._avg_price = 100, 10.5
    assert h.output_json() == [{
        "symbol_ty": "CUSTOM", "asset_code": STOCK, "profit_and_loss": 50.0, "avg_price": 10.5,
        "close_price": 11.0, "pos_amount": 100, "pos_value": 1100.0, "pos_type": "STOCK",
        "markup": pytest.approx(0.1)}]
    assert list(h.output_json()[0]) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price",
                                        "close_price", "pos_amount", "pos_value", "pos_type", "markup"]
    text = repr(h)
    assert text.startswith("EquityHolding({'symbol': '000001.XSHE', 'amount': 100, 'available_amount': 100,")
    assert text.endswith("'markup': %r, 'pre_price': 10.0})" % h.markup)


@pytest.mark.parametrize("member, value, setup, dependent, expected", [
    ("sellable", 7, {}, "available_amount", 7),
    ("cost", 200.0, {"_quantity": 10, "_avg_price": 10.0, "_last_price": 12.0}, "profit_rate", 0.1),
    ("profit_rate", 0.1, {"_max_profit_rate": 0.21}, "draw_down", 1 - 1.1 / 1.21),
    ("prev_close_price", 8.0, {"_last_price": 10.0}, "markup", 0.25),
])
def test_values_read_their_parts_through_the_object(market, member, value, setup, dependent, expected):
    sub = type("Sub", (EquityHolding,), {member: property(lambda self: value)})
    h = sub(STOCK)
    for field, v in setup.items():
        setattr(h, field, v)
    assert getattr(h, dependent) == pytest.approx(expected)


def test_object_without_init_or_of_another_class_is_refused(market):
    bare = EquityHolding.__new__(EquityHolding)
    for read in (lambda: bare._quantity, lambda: bare.quantity, lambda: bare.get_state(),
                 lambda: setattr(bare, "_avg_price", 1.0)):
        with pytest.raises(AttributeError, match="__init__"):
            read()
    with pytest.raises(TypeError, match="_EquityHoldingCore' object is required"):
        EquityHolding.quantity.fget(object())


def test_cal_close_today_amount_is_always_zero(market):
    h = EquityHolding(STOCK)
    assert h.cal_close_today_amount() == 0 and h.cal_close_today_amount(1, "x", None) == 0
    with pytest.raises(TypeError):
        h.cal_close_today_amount(trade=1)


@pytest.mark.parametrize("name, value", [
    ("bought_quantity", 300), ("sold_quantity", 0), ("bought_value", 3150.0),
    ("sold_value", 0), ("average_cost", 10.5),
])
def test_withdrawn_properties_warn_on_every_read(market, caplog, name, value):
    h = EquityHolding(STOCK)
    h._quantity, h._avg_price = 300, 10.5
    with caplog.at_level(logging.WARNING, logger="pellix.user_system_log"):
        assert getattr(h, name) == value and getattr(h, name) == value
    expected = gettext("[abandon] {} is no longer valid.").format("equity_holding." + name)
    assert [r.getMessage() for r in caplog.records] == [expected, expected]
    assert expected != "[abandon] equity_holding.%s is no longer valid." % name   # translated


def test_withdrawn_property_text_goes_through_gettext(market, monkeypatch):
    asked, warned = [], []
    monkeypatch.setattr(equity_holding, "_", lambda text: asked.append(text) or "gone: {}")
    monkeypatch.setattr(equity_holding, "user_system_log", SimpleNamespace(warn=warned.append))
    assert EquityHolding(STOCK).sold_value == 0
    assert asked == ["[abandon] {} is no longer valid."] and warned == ["gone: equity_holding.sold_value"]
    # The warning comes first; the value is read after it.
    h = EquityHolding(STOCK)
    monkeypatch.setattr(equity_holding, "user_system_log",
                        SimpleNamespace(warn=lambda text: setattr(h, "_quantity", 5)))
    assert h.bought_quantity == 5
    assert EquityHolding.average_cost.__doc__ == "[已弃用] 请使用 avg_price 获取持仓买入均价"
    assert EquityHolding.sold_value.__doc__ == "[已弃用]"


def test_split_quantity_agrees_with_python_round(market):
    h = EquityHolding(STOCK)
    for quantity in range(0, 200, 7):
        for ratio in (1.25, 1.5, 0.5, 2.5, 1.1, 0.3, 3):
            h._quantity = quantity
            h.split_(ratio)
            assert h._quantity == round(quantity * ratio), (quantity, ratio)


def test_concurrent_buys_and_broker_writes_lose_nothing(market):
    import sys
    import threading
    from orbisk.mod.stock.trade import Trade
    from pellix.const import POSITION_EFFECT
    h = EquityHolding(STOCK)
    trade = Trade.__from_create__(1, 10.0, 1, SIDE.BUY, POSITION_EFFECT.OPEN, STOCK)
    written = []

    def buy():
        for _ in range(1000):
            h.apply_trade(trade)

    def broker():
        for k in range(3000):
            h._frozen = k
            written.append(k)

    run_together(*[buy] * 8, broker, switch_interval=1e-6)
    assert h.quantity == 8000 and h._non_closable == 8000 and h._frozen == written[-1]
