"""The option position: parcels of both sides, fills and closes, prices by the phase
of the trading day, settlement, valuation, state and rows, through the stand-in
engine environment with a fake board and data source that record their calls."""
import copy
import datetime as dt
import functools
import gc
import json
import logging
import math
import weakref
from types import SimpleNamespace

import numpy as np
import pytest

from market_fakes import FakeBarDict, FakePriceBoard, FakeRapidSource
from sample_source import generator, sample_root, source  # noqa: F401
from orbisk.mod.stock.data.data_proxy import DataProxy
from orbisk.mod.stock.model import Instrument
from orbisk.mod.stock.position_model import option_holding
from orbisk.mod.stock.position_model.option_holding import OptionHolding
from orbisk.mod.stock.utils.const import POSITION_EFFECT
from pellix.broker import Broker
from pellix.const import SIDE
from pellix.environment import Environment
from pellix.model.base_position import BasePosition
from pellix.utils.repr import property_repr
from together import run_together

OPT = "10004321.XSHG"     # multiplier 10
BIG = "10009999.XSHG"     # multiplier 100
FIRST = dt.date(2024, 3, 1)
DAY1 = dt.date(2024, 3, 4)
DAY2 = dt.date(2024, 3, 5)
DAY3 = dt.date(2024, 3, 6)
NaN = float("nan")
OPEN, CLOSE, CLOSE_TODAY = POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY

STATE_KEYS = [
    "order_book_id", "last_price", "buy_old_holding_list", "sell_old_holding_list",
    "buy_today_holding_list", "sell_today_holding_list", "buy_avg_open_price", "sell_avg_open_price",
    "buy_transaction_cost", "sell_transaction_cost", "history_buy_holding_list",
    "history_sell_holding_list", "is_settled", "is_pre_before_trading", "is_before_trading",
    "buy_realized_pnl_before_settle", "sell_realized_pnl_before_settle", "buy_realized_pnl",
    "sell_realized_pnl", "buy_avg_holding_price_before_settle",
    "sell_avg_holding_price_before_settle", "old_buy_pnl", "old_sell_pnl"]


class RecordingSource(FakeRapidSource):
    """The fake data source, noting every settlement-price and calendar question."""

    def __init__(self, *args):
        super().__init__(*args)
        self.calls = []

    def get_settle_price(self, instrument, date):
        self.calls.append(("settle", instrument.order_book_id, date))
        return super().get_settle_price(instrument, date)

    def get_pre_trade_date(self, trading_dt):
        self.calls.append(("pre_trade_date", trading_dt))
        return super().get_pre_trade_date(trading_dt)


class Market(object):
    def __init__(self):
        self.env = env = Environment()
        self.source = RecordingSource(
            [Instrument(order_book_id=OPT, type="option", contract_multiplier=10, option_type="C",
                        strike_price=2.5, expiry_date=dt.datetime(2024, 3, 5, 15, 0)),
             Instrument(order_book_id=BIG, type="option", contract_multiplier=100, option_type="P",
                        strike_price=3.0, expiry_date=dt.datetime(2024, 6, 26))],
            [FIRST, DAY1, DAY2, DAY3])
        env.data_source = self.source
        env.data_proxy = DataProxy(self.source)
        self.bars = env.bar_dict = FakeBarDict()
        env.price_board = self.board = FakePriceBoard(self.bars)
        env.broker = Broker()
        self.at(dt.datetime.combine(DAY1, dt.time(9, 31)))

    def at(self, when, open=None):
        self.env.calendar_dt = self.env.trading_dt = when
        if open is not None:
            self.bars.dt = when
            self.bars.set_bar(OPT, last=open)
            self.bars[OPT].open = open


@pytest.fixture
def market():
    yield Market()
    Environment._env = None


def fill(side, quantity, price, effect=OPEN, commission=0.0, tax=0.0):
    return SimpleNamespace(side=side, last_quantity=quantity, last_price=price, position_effect=effect,
                           commission=commission, transaction_cost=commission + tax)


def holding(**fields):
    h = OptionHolding(OPT)
    for name, value in fields.items():
        setattr(h, name, value)
    return h


def snapshot(h):
    """A deep copy of the state (its lists are the position's own)."""
    return copy.deepcopy(h.get_state())


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


# ---------------------------------------------------------------------------
# The class and a new position.

def test_a_compiled_engine_position_with_its_members_in_order(market):
    h = OptionHolding(order_book_id=OPT)
    assert isinstance(h, BasePosition) and isinstance(h, option_holding._OptionHoldingCore)
    assert option_holding.__file__.endswith(".so")
    assert OptionHolding.__abandon_properties__ == []
    members = [n for n in vars(OptionHolding) if n not in ("__module__", "__qualname__", "__doc__",
                                                            "__dict__", "__weakref__")]
    assert members == [
        "__abandon_properties__", "__repr__", "__init__", "get_state", "set_state", "symbol", "type",
        "option_type", "datetime", "contract_multiplier", "strike_price", "transaction_cost",
        "open_orders", "buy_holding_list", "sell_holding_list", "_buy_holding_cost",
        "_sell_holding_cost", "buy_margin", "sell_margin", "margin", "buy_old_quantity",
        "sell_old_quantity", "buy_today_quantity", "sell_today_quantity", "buy_quantity",
        "sell_quantity", "buy_close_order_quantity", "sell_close_order_quantity",
        "closable_buy_quantity", "closable_sell_quantity", "buy_avg_holding_price",
        "sell_avg_holding_price", "buy_realized_pnl", "sell_realized_pnl", "liverun_daily_pnl",
        "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle",
        "buy_holding_pnl", "sell_holding_pnl", "buy_daily_pnl", "sell_daily_pnl", "buy_pnl",
        "sell_pnl", "pnl", "buy_avg_open_price", "sell_avg_open_price", "market_value",
        "buy_market_value", "sell_market_value", "last_price", "prev_settle_price", "markup",
        "is_expired", "cal_close_today_amount", "_margin_of", "start_settlement", "end_settlement",
        "start_pre_before_trading", "end_pre_before_trading", "start_before_trading",
        "end_before_trading", "record_holding_price", "update_last_price", "update_settle_price",
        "_cal_realized_pnl", "_close_holding", "apply_trade", "apply_settlement", "apply_exercise",
        "output_json"]
    assert vars(OptionHolding)["__repr__"] is property_repr
    assert all(isinstance(vars(OptionHolding)[n], property) for n in ("symbol", "margin", "markup"))
    with pytest.raises(TypeError):
        OptionHolding()


def test_new_position(market):
    h = OptionHolding(OPT)
    for name in ("_buy_old_holding_list", "_sell_old_holding_list", "_buy_today_holding_list",
                 "_sell_today_holding_list", "_history_buy_holding_list", "_history_sell_holding_list"):
        assert getattr(h, name) == []
    for name in ("_buy_avg_open_price", "_sell_avg_open_price", "_buy_transaction_cost",
                 "_sell_transaction_cost", "_buy_realized_pnl_before_settle",
                 "_sell_realized_pnl_before_settle", "_buy_realized_pnl", "_sell_realized_pnl",
                 "_buy_avg_holding_price_before_settle", "_sell_avg_holding_price_before_settle",
                 "_old_buy_pnl", "_old_sell_pnl"):
        value = getattr(h, name)
        assert type(value) is float and value == 0.0, name
    assert (h._is_settled, h._is_pre_before_trading, h._is_before_trading) == (False, False, False)
    assert math.isnan(h._settle_price) and math.isnan(h._last_price)
    assert h.buy_holding_list == [] and h.sell_holding_list == []
    assert (h._buy_holding_cost, h._sell_holding_cost, h.buy_margin, h.sell_margin, h.margin) == (0,) * 5
    assert type(h.transaction_cost) is float and h.transaction_cost == 0.0
    assert (h.symbol, h.order_book_id, h.type) == (OPT, OPT, "OPTION")
    assert (h.option_type, h.strike_price, h.contract_multiplier) == ("C", 2.5, 10)
    assert h.datetime == market.env.calendar_dt
    assert h.apply_exercise() is None
    # Priced at a bar's open, the empty position is worth nothing and shows no rows.
    market.at(market.env.calendar_dt, open=1.2)
    for name in ("market_value", "buy_market_value", "sell_market_value", "buy_holding_pnl",
                 "sell_holding_pnl", "buy_daily_pnl", "sell_daily_pnl", "pnl", "liverun_daily_pnl",
                 "buy_avg_holding_price", "sell_avg_holding_price"):
        assert getattr(h, name) == 0, name
    assert type(h.buy_avg_holding_price) is int
    assert h.output_json() == []
    state = h.get_state()
    assert list(state) == STATE_KEYS and state["last_price"] == 1.2
    assert repr(h).startswith("OptionHolding(") and "buy_quantity=0" in repr(h)


# ---------------------------------------------------------------------------
# Fills.

def test_opening_fills(market):
    h = OptionHolding(OPT)
    assert h.apply_trade(fill(SIDE.BUY, 2, 1.5, commission=4.0)) == -30.0
    assert (h._buy_avg_open_price, h._buy_transaction_cost) == (1.5, 4.0)
    assert h._buy_today_holding_list == [(1.5, 2)]
    assert h._history_buy_holding_list == [(1.5, 2, market.env.trading_dt, 2.0)]
    market.at(market.env.calendar_dt + dt.timedelta(minutes=5))
    assert h.apply_trade(fill(SIDE.BUY, 2, 2.5, commission=4.0)) == -50.0
    assert h._buy_avg_open_price == 2.0
    assert h._buy_today_holding_list == [(2.5, 2), (1.5, 2)]
    assert [p[2] for p in h._history_buy_holding_list] == [
        market.env.trading_dt, market.env.trading_dt - dt.timedelta(minutes=5)]
    assert h.apply_trade(fill(SIDE.SELL, 1, 2.0, commission=1.0, tax=0.5)) == -20.0
    assert h._sell_today_holding_list == [(2.0, 1)] and h._sell_transaction_cost == 1.5
    assert h._history_sell_holding_list == [(2.0, 1, market.env.trading_dt, 1.0)]
    assert (h.buy_quantity, h.sell_quantity, h.transaction_cost) == (4, 1, 9.5)
    assert h.buy_holding_list == [(2.5, 2), (1.5, 2)] and h.margin == 100.0


@pytest.mark.parametrize("side_lists, trade, returned, after, realized", [
    # Yesterday's parcel first, then the oldest of today's.
    ({"_buy_old_holding_list": [(2.0, 1)], "_buy_today_holding_list": [(2.5, 2), (1.5, 2)]},
     fill(SIDE.SELL, 2, 3.0, CLOSE), 35.0,
     {"_buy_old_holding_list": [], "_buy_today_holding_list": [(2.5, 2), (1.5, 1)]},
     ("_buy_realized_pnl", 25.0)),
    # The rest of a partly used parcel stays at the end.
    ({"_buy_today_holding_list": [(2.5, 2), (1.5, 2)]},
     fill(SIDE.SELL, 1, 1.0, CLOSE), 15.0,
     {"_buy_today_holding_list": [(2.5, 2), (1.5, 1)]}, ("_buy_realized_pnl", -5.0)),
    ({"_sell_old_holding_list": [(2.0, 2)]},
     fill(SIDE.BUY, 2, 1.5, CLOSE), 40.0, {"_sell_old_holding_list": []}, ("_sell_realized_pnl", 10.0)),
    # A partly closed yesterday parcel leaves one parcel with the rest.
    ({"_sell_old_holding_list": [(2.0, 3)], "_sell_today_holding_list": [(1.0, 1)]},
     fill(SIDE.BUY, 2, 2.5, CLOSE_TODAY), 40.0,
     {"_sell_old_holding_list": [(2.0, 1)], "_sell_today_holding_list": [(1.0, 1)]},
     ("_sell_realized_pnl", -10.0)),
    # A settled empty side's parcel of 0 contracts goes with the next close.
    ({"_buy_old_holding_list": [(1.0, 0)], "_buy_today_holding_list": [(2.0, 1), (1.0, 2)]},
     fill(SIDE.SELL, 3, 1.5, CLOSE), 40.0,
     {"_buy_old_holding_list": [], "_buy_today_holding_list": []}, ("_buy_realized_pnl", 5.0)),
    # Parcels restored from storage are lists.
    ({"_buy_today_holding_list": [[2.5, 2], [1.5, 2]]},
     fill(SIDE.SELL, 3, 2.0, CLOSE), 55.0,
     {"_buy_today_holding_list": [(2.5, 1)]}, ("_buy_realized_pnl", 5.0)),
])
def test_closing_fills(market, side_lists, trade, returned, after, realized):
    h = holding(**side_lists)
    margin_before = h.margin
    trade.commission = trade.transaction_cost = 2.0
    assert h.apply_trade(trade) == pytest.approx(returned)
    assert margin_before - h.margin == pytest.approx(returned)
    for name, value in after.items():
        assert getattr(h, name) == value, name
    field, value = realized
    assert getattr(h, field) == pytest.approx(value)
    closed = "sell" if trade.side == SIDE.BUY else "buy"
    other = "buy" if closed == "sell" else "sell"
    assert getattr(h, "_%s_transaction_cost" % closed) == 2.0
    assert getattr(h, "_%s_transaction_cost" % other) == 0.0
    assert h._history_buy_holding_list == [] and h._history_sell_holding_list == []
    assert (h._buy_avg_open_price, h._sell_avg_open_price) == (0.0, 0.0)


def test_the_worked_close_of_the_buy_side(market):
    h = holding(_buy_old_holding_list=[(2.0, 1)], _buy_today_holding_list=[(2.5, 2), (1.5, 2)])
    assert h.margin == 100.0
    assert h.apply_trade(fill(SIDE.SELL, 2, 3.0, CLOSE)) == 35.0
    assert h.margin == 65.0 and h._buy_realized_pnl == 25.0


def test_close_beyond_holding_drops_the_excess_with_a_warning(market, caplog):
    h = holding(_sell_today_holding_list=[(2.0, 1), (1.0, 2)])
    with caplog.at_level(logging.WARNING, logger="pellix.system_log"):
        assert h.apply_trade(fill(SIDE.BUY, 5, 1.5, CLOSE, commission=3.0)) == 40.0
    assert h._sell_today_holding_list == [] and h._sell_realized_pnl == pytest.approx(-5.0)
    assert h._sell_transaction_cost == 3.0
    (record,) = caplog.records
    assert record.getMessage() == "close_quantity_exceeds_holding"
    assert (record.order_book_id, record.closed_side, record.dropped_quantity) == (OPT, "SELL", 2)
    # A close of an empty side books its fees, realizes nothing and releases nothing.
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="pellix.system_log"):
        assert h.apply_trade(fill(SIDE.SELL, 1, 1.0, CLOSE, commission=1.0)) == 0
    assert (h._buy_transaction_cost, h._buy_realized_pnl) == (1.0, 0.0)
    assert [r.dropped_quantity for r in caplog.records] == [1]


@pytest.mark.parametrize("commission, message", [(4, "division by zero"), (4.0, "float division by zero")])
def test_fill_of_nothing_changes_nothing(market, commission, message):
    h = holding(_buy_today_holding_list=[(1.5, 2)], _last_price=1.5)
    before = snapshot(h)
    for effect in (OPEN, CLOSE):
        with pytest.raises(ZeroDivisionError, match="^%s$" % message):
            h.apply_trade(fill(SIDE.SELL, 0, 1.0, effect, commission=commission))
    assert h.get_state() == before


INF = float("inf")


@pytest.mark.parametrize("bad, error", [
    ({"last_quantity": NaN}, ValueError), ({"last_quantity": INF}, ValueError),
    ({"last_quantity": -1}, ValueError), ({"last_quantity": "1"}, TypeError),
    ({"last_price": NaN}, ValueError), ({"last_price": INF}, ValueError), ({"last_price": None}, TypeError),
    ({"commission": NaN}, ValueError), ({"transaction_cost": -INF}, ValueError),
    ({"side": "BUY"}, ValueError), ({"side": None}, ValueError),
    ({"position_effect": None}, ValueError), ({"position_effect": "OPEN"}, ValueError)])
@pytest.mark.parametrize("side, effect", [(SIDE.BUY, OPEN), (SIDE.SELL, CLOSE), (SIDE.BUY, CLOSE_TODAY)])
def test_a_bad_fill_changes_nothing(market, bad, error, side, effect):
    """Every field is checked before anything changes; the error names the field."""
    h = holding(_buy_old_holding_list=[(2.0, 1)], _buy_today_holding_list=[(2.5, 2)],
                _sell_today_holding_list=[(1.5, 2)], _last_price=1.5)
    before = snapshot(h)
    trade = fill(side, 1, 2.0, effect, commission=1.0)
    vars(trade).update(bad)
    (field,) = bad
    with pytest.raises(error, match="^" + field):
        h.apply_trade(trade)
    assert h.get_state() == before
    if field in ("last_quantity", "last_price", "side"):
        with pytest.raises(error, match="^" + field):
            h._close_holding(trade)
        assert h.get_state() == before


@pytest.mark.parametrize("lists, error", [
    ({"_buy_today_holding_list": [(2.5, 2), (1.5, 2, 9)]}, ValueError),
    ({"_buy_today_holding_list": [(2.5, 2), 7]}, TypeError),
    ({"_buy_old_holding_list": [("x", 1)]}, TypeError),
    ({"_buy_old_holding_list": ((2.0, 1),)}, TypeError),   # a tuple cannot be changed in place
])
def test_refused_close_leaves_the_parcels(market, lists, error):
    h = holding(**lists)
    before = {n: list(getattr(h, n)) for n in lists}
    with pytest.raises(error):
        h.apply_trade(fill(SIDE.SELL, 3, 3.0, CLOSE, commission=1.0))
    assert {n: list(getattr(h, n)) for n in lists} == before
    assert (h._buy_transaction_cost, h._buy_realized_pnl) == (0.0, 0.0)


def test_parcel_unpacking_messages(market):
    h = holding(_buy_today_holding_list=[(1.0, 2, 3)])
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        h.buy_quantity
    h._buy_today_holding_list = [(1.0,)]
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        h.margin
    h._buy_today_holding_list = [np.array([1.0, 2.0]), range(3, 5)]
    assert h.buy_today_quantity == 6.0 and h._buy_holding_cost == (2.0 + 12) * 10


@pytest.mark.parametrize("amount, side, expected", [
    (5, SIDE.SELL, 2), (2, SIDE.SELL, 0), (3, SIDE.SELL, 0), (5, SIDE.BUY, 4), (0.5, SIDE.BUY, 0)])
def test_today_part_of_a_closing_fill(market, amount, side, expected):
    h = holding(_buy_old_holding_list=[(1.0, 3)], _sell_old_holding_list=[(1.0, 1)])
    got = h.cal_close_today_amount(trade_side=side, trade_amount=amount)
    assert got == expected and type(got) is type(expected)


def test_pending_close_orders_with_real_orders(market):
    from orbisk.mod.stock.order import LimitOrder, Order

    def submit(side, quantity, effect, order_book_id=OPT):
        o = Order.__from_create__(order_book_id, quantity, side, LimitOrder(1.0), effect)
        market.env.broker.submit_order(o)
        return o

    submit(SIDE.SELL, 3, CLOSE)
    submit(SIDE.SELL, 2, CLOSE_TODAY)
    submit(SIDE.SELL, 5, OPEN)
    submit(SIDE.BUY, 1, CLOSE)
    submit(SIDE.SELL, 7, CLOSE, order_book_id=BIG)
    cancelled = submit(SIDE.BUY, 9, CLOSE)
    cancelled.mark_cancelled("gone")
    h = holding(_buy_today_holding_list=[(1.0, 4)], _sell_today_holding_list=[(1.0, 3)])
    assert (h.sell_close_order_quantity, h.buy_close_order_quantity) == (5, 1)
    assert (h.closable_buy_quantity, h.closable_sell_quantity) == (-1, 2)
    assert len(h.open_orders) == 4


def test_margins_and_holding_costs(market):
    h = OptionHolding(BIG)
    h._buy_today_holding_list.append((0.5, 2))
    assert (h._buy_holding_cost, h.buy_margin, h._margin_of(2, 0.5)) == (100.0, 100.0, 100.0)
    h._buy_today_holding_list[:] = [(2.0, 1)]
    h._sell_today_holding_list.append((3.0, 1))
    assert (h.buy_margin, h.sell_margin, h.margin) == (200.0, 300.0, 500.0)
    h._sell_old_holding_list.append((NaN, 0))
    assert math.isnan(h.sell_margin) and math.isnan(h.margin)
    h._sell_old_holding_list[:] = [(4.0, 0)]
    assert h.sell_margin == 300.0
    # The holding list is a new list each time.
    h._buy_old_holding_list.append((1.0, 1))
    listed = h.buy_holding_list
    assert listed == [(1.0, 1), (2.0, 1)]
    listed.append((9.0, 9))
    assert h.buy_holding_list == [(1.0, 1), (2.0, 1)]


def test_real_trade_records_open_and_close(market):
    from orbisk.mod.stock.trade import Trade
    h = OptionHolding(OPT)
    opened = Trade.__from_create__(1, 1.5, 2, SIDE.BUY, OPEN, OPT, commission=4.0, tax=1.0)
    assert h.apply_trade(opened) == -30.0
    assert h._history_buy_holding_list == [(1.5, 2, market.env.trading_dt, 2.0)]
    assert h._buy_transaction_cost == 5.0
    closed = Trade.__from_create__(2, 2.0, 1, SIDE.SELL, CLOSE_TODAY, OPT, commission=2.0, tax=0.0)
    assert h.apply_trade(closed) == 15.0
    assert (h._buy_realized_pnl, h.buy_quantity, h._buy_transaction_cost) == (5.0, 1, 7.0)


def test_realized_profit_of_a_piece(market):
    h = OptionHolding(OPT)
    assert h._cal_realized_pnl(2.0, 1.5, SIDE.BUY, 2) == 10.0
    assert h._cal_realized_pnl(cost_price=2.0, trade_price=1.5, side=SIDE.SELL, consumed_quantity=2) == -10.0
    h._sell_old_holding_list.append((2.0, 2))
    assert h._close_holding(fill(SIDE.BUY, 2, 1.5, CLOSE)) == 10.0
    assert h._sell_old_holding_list == [] and h._sell_realized_pnl == 0.0


# ---------------------------------------------------------------------------
# Prices by the phase of the day.

# Cached last price 2.2 and settlement price 2.1; today's settlement 1.8,
# yesterday's 1.7, the board's open 1.9.  Calls: "day" asks for the day before,
# "settle0"/"settle1" today's/yesterday's settlement, "open" the board's open.
PHASE_CASES = [
    # settled, pre, before, cached, price, the source's calls, the board's calls
    (True, False, False, True, 2.1, [], []),
    (True, False, True, True, 2.1, [], []),
    (True, True, False, True, 2.1, [], []),
    (True, True, True, True, 2.1, [], []),
    (True, False, False, False, 1.8, ["settle0"], []),
    (True, False, True, False, 1.8, ["settle0"], []),
    (True, True, False, False, 1.8, ["settle0"], []),
    (True, True, True, False, 1.8, ["settle0"], []),
    (False, True, False, True, 2.2, ["day"], []),
    (False, True, True, True, 2.2, ["day"], []),
    (False, True, False, False, 1.7, ["day", "settle1"], []),
    (False, True, True, False, 1.7, ["day", "settle1"], []),
    (False, False, True, True, 2.1, ["day"], []),
    (False, False, True, False, 1.7, ["day", "settle1"], []),
    (False, False, False, True, 2.2, [], []),
    (False, False, False, False, 1.9, [], ["open"]),
]


@pytest.mark.parametrize("settled, pre, before, cached, price, source_calls, board_calls", PHASE_CASES)
def test_last_price_over_every_phase(market, settled, pre, before, cached, price, source_calls, board_calls):
    now = dt.datetime.combine(DAY2, dt.time(8, 30))
    market.at(now, open=1.9)
    market.source.set_settle(OPT, DAY2, 1.8)
    market.source.set_settle(OPT, DAY1, 1.7)
    h = OptionHolding(OPT)
    if cached:
        h._last_price, h._settle_price = 2.2, 2.1
    h._is_settled, h._is_pre_before_trading, h._is_before_trading = settled, pre, before
    market.board.calls.clear()
    market.source.calls.clear()
    assert h.last_price == price
    named = {"day": ("pre_trade_date", now), "settle0": ("settle", OPT, now), "settle1": ("settle", OPT, DAY1),
             "open": ("open", OPT)}
    assert market.source.calls == [named[c] for c in source_calls]
    assert market.board.calls == [named[c] for c in board_calls]


def _replace_get_instance(monkeypatch, other):
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: other))


def _replace_environment_global(monkeypatch, other):
    class Replacement(Environment):
        @classmethod
        def get_instance(cls):
            return other

    monkeypatch.setattr(option_holding, "Environment", Replacement)


@pytest.mark.parametrize("replace", [_replace_get_instance, _replace_environment_global])
def test_a_replaced_environment_is_asked_at_the_next_read(market, monkeypatch, replace):
    h = holding(_last_price=float("nan"))
    market.at(market.env.calendar_dt, open=1.9)
    for _ in range(3):  # read often enough for any kept lookup to be in use
        assert h.last_price == 1.9
    board = SimpleNamespace(get_open_price=lambda order_book_id: 4.5)
    other = SimpleNamespace(price_board=board, get_instrument=market.env.get_instrument)
    replace(monkeypatch, other)
    assert h.last_price == 4.5
    monkeypatch.undo()
    assert h.last_price == 1.9


@pytest.mark.parametrize("phase", ["_is_pre_before_trading", "_is_before_trading"])
def test_no_earlier_trading_date_gives_nan_without_asking(market, phase):
    market.at(dt.datetime.combine(FIRST, dt.time(8, 30)))
    h = holding(**{phase: True})
    market.source.calls.clear()
    assert math.isnan(h.last_price)
    assert [c[0] for c in market.source.calls] == ["pre_trade_date"]


@pytest.mark.parametrize("answer", [NaN, np.float64("nan"), None])
def test_missing_prices_never_replace_cached_ones(market, answer):
    market.env.price_board = SimpleNamespace(get_open_price=lambda order_book_id: answer)
    market.env.data_source = SimpleNamespace(get_settle_price=lambda instrument, date: answer)
    h = holding(_last_price=1.5, _settle_price=1.4)
    h.update_last_price()
    h.update_settle_price()
    assert (h._last_price, h._settle_price) == (1.5, 1.4)


def test_cached_prices_follow_the_board_and_the_source(market):
    h = OptionHolding(OPT)
    market.at(dt.datetime.combine(DAY1, dt.time(10, 0)), open=1.6)
    assert h.last_price == 1.6 and math.isnan(h._last_price)
    h.update_last_price()
    market.at(dt.datetime.combine(DAY1, dt.time(10, 1)), open=1.65)
    assert h.last_price == 1.6
    h.update_last_price()
    assert h.last_price == 1.65
    market.source.set_settle(OPT, DAY1, 1.62)
    h.start_settlement()
    assert h.last_price == 1.62 and math.isnan(h._settle_price)
    h.update_settle_price()
    assert h._settle_price == 1.62
    h.end_settlement()
    h.start_before_trading()
    market.at(dt.datetime.combine(DAY3, dt.time(8, 0)))   # a day later, not refreshed
    assert h.last_price == 1.62
    h.end_before_trading()
    h.start_pre_before_trading()
    assert h.last_price == 1.65
    h.end_pre_before_trading()
    assert not (h._is_settled or h._is_before_trading or h._is_pre_before_trading)


@pytest.mark.parametrize("prev, last, expected", [(2.0, 2.5, 0.25), (0.0, 2.5, NaN), (0, 2.5, NaN),
                                                  (NaN, 2.5, NaN), (2.0, NaN, NaN)])
def test_markup(market, prev, last, expected):
    market.source.set_settle(OPT, DAY2, 2.4, prev_settle=prev)
    market.at(dt.datetime.combine(DAY2, dt.time(10, 0)), open=last)
    h = OptionHolding(OPT)
    assert same(h.prev_settle_price, prev)
    assert same(h.markup, expected)


def test_previous_settlement_steps_back_when_the_bar_has_none(market):
    market.source.set_settle(OPT, DAY1, 1.3)
    market.at(dt.datetime.combine(DAY2, dt.time(10, 0)))
    assert OptionHolding(OPT).prev_settle_price == 1.3


@pytest.mark.parametrize("when, expired", [
    (dt.datetime(2024, 3, 5, 9, 0), True), (dt.datetime(2024, 3, 5, 23, 59), True),
    (dt.datetime(2024, 3, 4, 15, 0), False), (dt.datetime(2024, 3, 6, 9, 0), False)])
def test_is_expired_on_the_expiry_date_only(market, when, expired):
    market.at(when)
    assert OptionHolding(OPT).is_expired() is expired


def test_is_expired_takes_dates_and_time_stamps(market):
    import pandas as pd
    market.source.instrument_dict[OPT].expiry_date = pd.Timestamp("2024-03-05 00:00")
    market.at(dt.datetime(2024, 3, 5, 14, 0))
    assert OptionHolding(OPT).is_expired() is True
    market.source.instrument_dict[OPT].expiry_date = dt.date(2024, 3, 6)
    assert OptionHolding(OPT).is_expired() is False


# ---------------------------------------------------------------------------
# A trading day and its settlement.

def test_daily_cycle(market):
    h = OptionHolding(OPT)
    market.at(dt.datetime.combine(DAY1, dt.time(10, 0)), open=1.5)
    h.apply_trade(fill(SIDE.BUY, 2, 1.5, commission=2.0))
    h.apply_trade(fill(SIDE.BUY, 2, 1.7, commission=2.0))
    h.apply_trade(fill(SIDE.SELL, 1, 2.0))
    market.at(dt.datetime.combine(DAY1, dt.time(14, 0)), open=1.8)
    h.update_last_price()
    h.apply_trade(fill(SIDE.SELL, 1, 1.8, CLOSE))          # closes the oldest buy parcel: +3.0
    assert h._buy_realized_pnl == pytest.approx(3.0)
    day_buy = (1.8 - (1.5 * 1 + 1.7 * 2) / 3) * 3 * 10 + 3.0
    day_sell = (2.0 - 1.8) * 1 * 10
    assert h.buy_daily_pnl == pytest.approx(day_buy) and h.sell_daily_pnl == pytest.approx(day_sell)
    assert h.liverun_daily_pnl == pytest.approx(day_buy + day_sell)
    assert h.buy_pnl == pytest.approx(day_buy)

    # Settlement at 1.8, the price of the day's last open.
    market.at(dt.datetime.combine(DAY1, dt.time(15, 30)))
    market.source.set_settle(OPT, DAY1, 1.8)
    h.record_holding_price()
    h.start_settlement()
    h.update_settle_price()
    h.apply_settlement()
    assert h._buy_old_holding_list == [(1.8, 3)] and h._sell_old_holding_list == [(1.8, 1)]
    assert h._buy_today_holding_list == [] and h._sell_today_holding_list == []
    assert (h._buy_realized_pnl, h._sell_realized_pnl) == (0.0, 0.0)
    assert h._buy_realized_pnl_before_settle == pytest.approx(3.0)
    assert h._old_buy_pnl == pytest.approx(day_buy) and h._old_sell_pnl == pytest.approx(day_sell)
    assert h.buy_daily_pnl == pytest.approx(day_buy) and h.buy_realized_pnl == pytest.approx(3.0)
    assert h.buy_pnl == h._old_buy_pnl and h.pnl == pytest.approx(day_buy + day_sell)
    assert h.liverun_daily_pnl == pytest.approx(0.0, abs=1e-9)
    assert h.buy_avg_holding_price == pytest.approx(1.8) and h.margin == pytest.approx(72.0)
    assert len(h._history_buy_holding_list) == 2 and h._buy_avg_open_price == pytest.approx(1.6)

    # The next morning at an unchanged price.
    market.at(dt.datetime.combine(DAY2, dt.time(8, 0)))
    h.end_settlement()
    h.start_pre_before_trading()
    assert h.last_price == 1.8
    h.end_pre_before_trading()
    market.at(dt.datetime.combine(DAY2, dt.time(9, 31)), open=1.8)
    h.update_last_price()
    assert h.buy_daily_pnl == pytest.approx(0.0, abs=1e-9) and h.sell_daily_pnl == pytest.approx(0.0, abs=1e-9)
    assert h.buy_pnl == pytest.approx(h._old_buy_pnl)
    # A day's move on yesterday's parcel counts from the settlement price.
    market.at(dt.datetime.combine(DAY2, dt.time(10, 0)), open=2.0)
    h.update_last_price()
    assert h.buy_daily_pnl == pytest.approx(6.0) and h.sell_daily_pnl == pytest.approx(-2.0)
    assert h.buy_pnl == pytest.approx(day_buy + 6.0)


def test_settlement_of_a_long_only_position_gives_the_short_side_an_empty_parcel(market):
    market.source.set_settle(OPT, DAY1, 1.1)
    h = holding(_buy_today_holding_list=[(1.0, 2)])
    h.apply_settlement()
    assert h._buy_old_holding_list == [(1.1, 2)] and h._sell_old_holding_list == [(1.1, 0)]
    assert h._buy_today_holding_list == [] and h._sell_today_holding_list == []
    assert h.sell_margin == 0.0 and h.output_json()[0]["pos_direction"] == "LONG"


@pytest.mark.parametrize("answer", [None, NaN])
@pytest.mark.parametrize("cached, buy_price, sell_price", [(1.25, 1.25, 1.25), (NaN, 1.5, 2.0)])
def test_settlement_without_a_settlement_price(market, caplog, answer, cached, buy_price, sell_price):
    market.env.data_proxy.get_settle_price = lambda order_book_id, date: answer
    h = holding(_buy_today_holding_list=[(1.0, 1), (2.0, 1)], _sell_today_holding_list=[(2.0, 3)],
                _last_price=cached)
    with caplog.at_level(logging.WARNING, logger="pellix.system_log"):
        h.apply_settlement()
    assert h._buy_old_holding_list == [(buy_price, 2)] and h._sell_old_holding_list == [(sell_price, 3)]
    assert not math.isnan(h.margin)
    (record,) = caplog.records
    assert record.getMessage() == "settle_price_missing" and record.order_book_id == OPT
    assert record.fallback == ("avg_holding_price" if math.isnan(cached) else "last_price")


def test_failed_settlement_request_leaves_the_position(market):
    def refuse(order_book_id, date):
        raise RuntimeError("no data")
    market.env.data_proxy.get_settle_price = refuse
    market.at(market.env.calendar_dt, open=2.0)
    h = holding(_buy_today_holding_list=[(1.0, 2)], _buy_realized_pnl=5.0)
    before = snapshot(h)
    with pytest.raises(RuntimeError, match="no data"):
        h.apply_settlement()
    assert h.get_state() == before and h._old_buy_pnl == 0.0


def test_nan_last_price_spreads_except_to_settled_pnl(market):
    market.at(market.env.calendar_dt, open=NaN)
    h = holding(_buy_today_holding_list=[(1.0, 2)], _old_buy_pnl=4.0, _old_sell_pnl=-1.0)
    for name in ("market_value", "buy_holding_pnl", "sell_holding_pnl", "pnl"):
        assert math.isnan(getattr(h, name)), name
    h._is_settled = True
    market.source.set_settle(OPT, DAY1, NaN)
    assert (h.buy_pnl, h.sell_pnl) == (4.0, -1.0)


# ---------------------------------------------------------------------------
# State.

def test_state_through_json_and_back(market):
    market.at(dt.datetime.combine(DAY1, dt.time(10, 0)), open=1.6)
    h = OptionHolding(OPT)
    h.apply_trade(fill(SIDE.BUY, 2, 1.5, commission=2.0))
    h.apply_trade(fill(SIDE.SELL, 3, 2.0, commission=3.0))
    h.update_last_price()
    market.source.set_settle(OPT, DAY1, 1.55)
    h.start_settlement()
    h._buy_realized_pnl_before_settle = 1.25
    saved = json.loads(json.dumps(h.get_state(), default=str))
    assert list(saved) == STATE_KEYS and saved["last_price"] == h.last_price
    restored = OptionHolding(OPT)
    restored.set_state(saved)
    assert restored.get_state() == json.loads(json.dumps(h.get_state(), default=str))
    assert math.isnan(restored._settle_price) and restored._last_price == h.last_price
    assert restored._buy_today_holding_list is saved["buy_today_holding_list"]
    # Parcels come back as lists and still work.
    assert restored.apply_trade(fill(SIDE.BUY, 1, 1.9, CLOSE)) == pytest.approx(20.0)
    assert saved["sell_today_holding_list"] == [(2.0, 2)] and restored.sell_quantity == 2


def test_state_shares_its_lists_both_ways(market):
    h = OptionHolding(OPT)
    state = h.get_state()
    h.apply_trade(fill(SIDE.BUY, 1, 1.0))
    assert state["buy_today_holding_list"][0] == (1.0, 1)
    assert state["history_buy_holding_list"][0][:2] == (1.0, 1)
    other = OptionHolding(OPT)
    other.set_state(state)
    state["sell_today_holding_list"].append((2.0, 4))
    assert other.sell_quantity == 4 and other.buy_quantity == 1


def test_state_saved_while_settled_restores_the_settlement_price(market):
    market.source.set_settle(OPT, DAY1, 1.4)
    h = holding(_last_price=1.9)
    h.start_settlement()
    restored = OptionHolding(OPT)
    restored.set_state(h.get_state())
    restored.end_settlement()
    restored.start_pre_before_trading()
    market.at(dt.datetime.combine(DAY2, dt.time(8, 0)))
    assert restored.last_price == 1.4


@pytest.mark.parametrize("change, missing, error", [
    ({"order_book_id": BIG}, None, AssertionError),
    ({}, "order_book_id", KeyError),
    ({}, "old_sell_pnl", KeyError),
    ({}, "last_price", KeyError),
    ({}, "history_sell_holding_list", KeyError),
    ({"old_buy_pnl": "x"}, None, TypeError),
])
def test_refused_state_changes_nothing(market, change, missing, error):
    h = holding(_buy_today_holding_list=[(1.0, 2)], _old_buy_pnl=3.0, _last_price=1.1)
    before = snapshot(h)
    state = dict(OptionHolding(OPT).get_state(), buy_today_holding_list=[(9.0, 9)], old_buy_pnl=7.0,
                 is_settled=True, last_price=2.0)
    state.update(change)
    state.pop(missing, None)
    with pytest.raises(error) as info:
        h.set_state(state)
    if error is KeyError:
        assert info.value.args == (missing,)
    assert h.get_state() == before and h._is_settled is False


def test_set_state_stores_values_as_given_and_ignores_extra_keys(market):
    h = OptionHolding(OPT)
    state = dict(h.get_state(), old_buy_pnl=5, buy_avg_open_price=np.float64(1.5), last_price=None,
                 unknown="x")
    h.set_state(state)
    assert type(h._old_buy_pnl) is int and h._old_buy_pnl == 5 and h._buy_avg_open_price == 1.5
    assert math.isnan(h._last_price) and not hasattr(h, "unknown")


def test_assertions_off_accept_another_contracts_state(tmp_path, run_fresh):
    got = run_fresh("""
        import json
        from types import SimpleNamespace
        from pellix.environment import Environment
        env = Environment()
        env.data_proxy = SimpleNamespace(instruments=lambda o: None)
        from orbisk.mod.stock.position_model.option_holding import OptionHolding
        a = OptionHolding("A")
        full = dict(order_book_id="B", last_price=1.0, buy_avg_open_price=0.0, sell_avg_open_price=0.0,
                    buy_transaction_cost=0.0, sell_transaction_cost=0.0, is_settled=False,
                    is_pre_before_trading=False, is_before_trading=False,
                    buy_realized_pnl_before_settle=0.0, sell_realized_pnl_before_settle=0.0,
                    buy_realized_pnl=0.0, sell_realized_pnl=0.0,
                    buy_avg_holding_price_before_settle=0.0, sell_avg_holding_price_before_settle=0.0,
                    old_buy_pnl=4, old_sell_pnl=0.0, buy_old_holding_list=[], sell_old_holding_list=[],
                    buy_today_holding_list=[], sell_today_holding_list=[],
                    history_buy_holding_list=[], history_sell_holding_list=[])
        a.set_state(full)
        print(json.dumps([a._old_buy_pnl, a.order_book_id]))
    """, tmp_path, env={"PYTHONOPTIMIZE": "1"})
    assert got == [4, "A"]


# ---------------------------------------------------------------------------
# Rows.

ROW_KEYS = ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price", "pos_amount",
            "pos_value", "pos_type", "pos_direction", "margin", "markup"]


def test_position_rows(market):
    market.source.set_settle(OPT, DAY2, NaN, prev_settle=2.0)
    market.at(dt.datetime.combine(DAY2, dt.time(10, 0)), open=2.5)
    h = OptionHolding(OPT)
    h.apply_trade(fill(SIDE.BUY, 2, 2.0))
    h.apply_trade(fill(SIDE.SELL, 1, 3.0))
    buy, sell = h.output_json()
    assert list(buy) == ROW_KEYS and list(sell) == ROW_KEYS
    assert buy == {"symbol_ty": "CUSTOM", "asset_code": OPT, "profit_and_loss": 10.0, "avg_price": 2.0,
                   "close_price": 2.5, "pos_amount": 2, "pos_value": 50.0, "pos_type": "OPTION",
                   "pos_direction": "LONG", "margin": 40.0, "markup": 0.25}
    assert sell == {"symbol_ty": "CUSTOM", "asset_code": OPT, "profit_and_loss": 5.0, "avg_price": 3.0,
                    "close_price": 2.5, "pos_amount": 1, "pos_value": 25.0, "pos_type": "OPTION",
                    "pos_direction": "SHORT", "margin": 30.0, "markup": 0.25}
    assert (h.market_value, h.buy_market_value, h.sell_market_value) == (25.0, 50.0, 25.0)
    # Short only: one row, a positive value and a negative market value.
    h.apply_trade(fill(SIDE.SELL, 2, 2.5, CLOSE))
    (row,) = h.output_json()
    assert row["pos_direction"] == "SHORT" and row["pos_value"] == 25.0
    assert h.market_value == -25.0 and h.sell_market_value == 25.0


def test_a_row_with_nan_quantity_is_kept(market):
    market.at(market.env.calendar_dt, open=1.0)
    h = holding(_sell_today_holding_list=[(1.0, NaN)])
    assert [r["pos_direction"] for r in h.output_json()] == ["SHORT"]


# ---------------------------------------------------------------------------
# Robustness of the compiled class.

def test_object_without_init_or_of_another_class_is_refused(market):
    bare = OptionHolding.__new__(OptionHolding)
    for read in (lambda: bare._buy_realized_pnl, lambda: bare.transaction_cost, lambda: bare.margin,
                 lambda: bare.get_state(), lambda: bare.start_settlement(), lambda: bare.apply_exercise(),
                 lambda: setattr(bare, "_old_buy_pnl", 1.0), lambda: bare.apply_trade(fill(SIDE.BUY, 1, 1.0))):
        with pytest.raises(AttributeError, match="__init__"):
            read()
    for call in (lambda: OptionHolding.margin.fget(object()),
                 lambda: OptionHolding.output_json(object()),
                 lambda: OptionHolding.set_state(object(), {}),
                 lambda: OptionHolding.symbol.fget(None)):
        with pytest.raises(TypeError, match="OptionHolding"):
            call()


@pytest.mark.parametrize("field, bad", [("_buy_realized_pnl", "1"), ("_old_sell_pnl", None),
                                        ("_sell_avg_open_price", [1])])
def test_number_fields_refuse_non_numbers(market, field, bad):
    h = OptionHolding(OPT)
    with pytest.raises(TypeError, match=field + " must be a number"):
        setattr(h, field, bad)
    assert getattr(h, field) == 0.0


def test_parcels_referring_to_the_position_are_collected(market):
    h = OptionHolding(OPT)
    h._buy_today_holding_list.append((1.0, 1))
    h._history_buy_holding_list.append((h, 1, None, 0.0))
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


def test_concurrent_fills_lose_nothing(market):
    h = OptionHolding(OPT)
    threads, per_thread = 4, 300

    def work(price):
        for _ in range(per_thread):
            h.apply_trade(fill(SIDE.BUY, 1, price, commission=1.0))
            h.apply_trade(fill(SIDE.SELL, 1, price, commission=0.5))

    run_together(*[functools.partial(work, 1.0 + i) for i in range(threads)])
    total = threads * per_thread
    assert (h.buy_quantity, h.sell_quantity) == (total, total)
    assert len(h._history_buy_holding_list) == total
    assert h._buy_transaction_cost == total * 1.0 and h._sell_transaction_cost == total * 0.5
    assert h._buy_avg_open_price == pytest.approx(sum(1.0 + i for i in range(threads)) / threads)


# ---------------------------------------------------------------------------
# Over the real data source.

@pytest.mark.parametrize("when", [dt.datetime(2021, 1, 8, 10, 0), dt.datetime(2021, 1, 11, 9, 31)])
def test_previous_settlement_from_the_data_source(source, sample_root, when):
    """The previous settlement price and the day's settlement come from the stored
    daily option bars through the real data source."""
    import os

    import bcolz
    import pandas as pd

    oid = "10002000.XSHG"
    rows = bcolz.open(os.path.join(str(sample_root), "tldata", "daily_option", oid), mode="r")[:]
    fields = list(source._convert_to_type_bar_obj(oid, "d").fields)
    k = int(np.searchsorted(rows[:, 0], pd.Timestamp(when).value, side="right")) - 1
    assert rows[k, 0] == pd.Timestamp(when.date()).value      # the day's own bar
    env = Environment()
    try:
        env.data_source = source
        env.data_proxy = DataProxy(source)
        env.calendar_dt = env.trading_dt = when
        h = OptionHolding(oid)
        assert h.prev_settle_price == rows[k, fields.index("prev_settle")]
        assert not math.isnan(h.prev_settle_price)
        assert h.prev_settle_price == source.get_pre_settle_price(source.instrument_dict[oid], when)
        h.start_settlement()
        assert h.last_price == rows[k, fields.index("settle")]
    finally:
        Environment._env = None
