"""The state dictionaries of the records and positions, which the engine persists
and gives back: a state written before reads back the same (its keys, their
order, the values and the kind of every number, nested ones included), and a
record holding those values writes that very state."""
import datetime as dt

import pytest

from orbisk.mod.stock.order import LimitOrder, Order
from orbisk.mod.stock.position_model.equity_holding import EquityHolding
from orbisk.mod.stock.position_model.futures_holding import FuturesHolding
from orbisk.mod.stock.position_model.option_holding import OptionHolding
from orbisk.mod.stock.trade import Trade
from orbisk.mod.stock.utils.const import POSITION_EFFECT
from pellix.const import SIDE
from trading_env import trading_env  # noqa: F401  (fixture)

WHEN = dt.datetime(2024, 3, 5, 10, 31)

# States as the records wrote them, key by key in their order.
ORDER_STATE = [
    ("order_id", 17), ("secondary_order_id", "S-9"), ("calendar_dt", WHEN), ("trading_dt", WHEN),
    ("order_book_id", "CU2405"), ("quantity", 3), ("side", "SELL"), ("position_effect", "CLOSE_ONLY_TODAY"),
    ("message", "partly"), ("filled_quantity", 2), ("status", "PENDING_NEW"), ("frozen_price", 70010.0),
    ("type", "LIMIT"), ("transaction_cost", 12.25), ("avg_price", 70005.5),
]
TRADE_STATE = [
    ("order_id", 17), ("calendar_dt", WHEN), ("trading_dt", WHEN), ("order_book_id", "CU2405"),
    ("price", 70005.5), ("amount", 2), ("side", "SELL"), ("position_effect", None), ("frozen_price", 70010),
    ("commission", 6), ("tax", 0.0), ("trade_id", 41), ("close_today_amount", 2),
]
EQUITY_STATE = [
    ("order_book_id", "000001.XSHE"), ("quantity", 300), ("avg_price", 10.25), ("non_closable", 100),
    ("frozen", 50), ("transaction_cost", 7.5), ("positions_days", dt.datetime(2024, 3, 1, 9, 31)),
    ("max_profit_rate", 0.125), ("last_price", 10.5),
]
FUTURES_STATE = [
    ("order_book_id", "CU2405"), ("buy_old_holding_list", [(70000, 2)]), ("sell_old_holding_list", []),
    ("buy_today_holding_list", [(70100.5, 1), (70050, 3)]), ("sell_today_holding_list", [(69990.0, 1)]),
    ("buy_transaction_cost", 12), ("sell_transaction_cost", 3.5), ("buy_avg_open_price", 70040.125),
    ("sell_avg_open_price", 69990.0), ("settle_price", 70020), ("is_settled", True), ("is_trading", False),
    ("positions_days", dt.datetime(2024, 3, 4, 21, 1)), ("max_profit_rate", 0.0625),
]
OPTION_STATE = [
    ("order_book_id", "10006789"), ("last_price", 0.3), ("buy_old_holding_list", [(0.125, 4)]),
    ("sell_old_holding_list", []), ("buy_today_holding_list", [(0.25, 1)]),
    ("sell_today_holding_list", [(0.5, 2), (0.375, 1)]), ("buy_avg_open_price", 0.2),
    ("sell_avg_open_price", 0.4375), ("buy_transaction_cost", 5), ("sell_transaction_cost", 7.5),
    ("history_buy_holding_list", [(0.25, 1, dt.datetime(2024, 3, 5, 10, 0), 2.5)]),
    ("history_sell_holding_list", []), ("is_settled", False), ("is_pre_before_trading", False),
    ("is_before_trading", False), ("buy_realized_pnl_before_settle", 1.5), ("sell_realized_pnl_before_settle", 0),
    ("buy_realized_pnl", -2.25), ("sell_realized_pnl", 3), ("buy_avg_holding_price_before_settle", 0.15),
    ("sell_avg_holding_price_before_settle", 0.45), ("old_buy_pnl", 10), ("old_sell_pnl", -4.5),
]


def kinds(value):
    """The value with the type of every part of it, so 1 and 1.0 (or a pair and
    a list) tell apart."""
    if isinstance(value, (list, tuple)):
        return type(value), [kinds(v) for v in value]
    return type(value), value


def order():
    o = Order.__from_create__("CU2405", 3, SIDE.SELL, LimitOrder(70010), POSITION_EFFECT.CLOSE_ONLY_TODAY)
    o._order_id, o._secondary_order_id, o._filled_quantity = 17, "S-9", 2
    o._avg_price, o._transaction_cost, o._message = 70005.5, 12.25, "partly"
    return o


def trade():
    return Trade.__from_create__(17, 70005.5, 2, SIDE.SELL, None, "CU2405", commission=6, tax=0.0, trade_id=41,
                                 close_today_amount=2, frozen_price=70010)


def with_fields(cls, order_book_id, **fields):
    def make():
        record = cls(order_book_id)
        for name, value in fields.items():
            setattr(record, name, value)
        return record
    return make


CASES = [
    (ORDER_STATE, Order, order),
    (TRADE_STATE, Trade, trade),
    (EQUITY_STATE, lambda: EquityHolding("000001.XSHE"), with_fields(
        EquityHolding, "000001.XSHE", _quantity=300, _avg_price=10.25, _non_closable=100, _frozen=50,
        _transaction_cost=7.5, _max_profit_rate=0.125, _last_price=10.5,
        _position_days=dt.datetime(2024, 3, 1, 9, 31))),
    (FUTURES_STATE, lambda: FuturesHolding("CU2405"), with_fields(
        FuturesHolding, "CU2405", _buy_old_holding_list=[(70000, 2)], _sell_today_holding_list=[(69990.0, 1)],
        _buy_today_holding_list=[(70100.5, 1), (70050, 3)], _buy_transaction_cost=12, _sell_transaction_cost=3.5,
        _buy_avg_open_price=70040.125, _sell_avg_open_price=69990.0, _buy_realized_pnl=250.0, _settle_price=70020,
        _is_settled=True, _max_profit_rate=0.0625, _position_days=dt.datetime(2024, 3, 4, 21, 1))),
    (OPTION_STATE, lambda: OptionHolding("10006789"), with_fields(
        OptionHolding, "10006789", _buy_old_holding_list=[(0.125, 4)], _buy_today_holding_list=[(0.25, 1)],
        _sell_today_holding_list=[(0.5, 2), (0.375, 1)],
        _history_buy_holding_list=[(0.25, 1, dt.datetime(2024, 3, 5, 10, 0), 2.5)],
        _buy_avg_open_price=0.2, _sell_avg_open_price=0.4375, _buy_transaction_cost=5, _sell_transaction_cost=7.5,
        _buy_realized_pnl_before_settle=1.5, _sell_realized_pnl_before_settle=0, _buy_realized_pnl=-2.25,
        _sell_realized_pnl=3, _buy_avg_holding_price_before_settle=0.15, _sell_avg_holding_price_before_settle=0.45,
        _old_buy_pnl=10, _old_sell_pnl=-4.5, _last_price=0.3)),
]
IDS = ["order", "trade", "equity", "futures", "option"]


@pytest.mark.parametrize("state, fresh, made", CASES, ids=IDS)
def test_a_state_written_before_reads_back_the_same(trading_env, state, fresh, made):
    record = fresh()
    record.set_state(dict(state))
    assert kinds(list(record.get_state().items())) == kinds(state)


@pytest.mark.parametrize("state, fresh, made", CASES, ids=IDS)
def test_records_write_the_state_they_always_wrote(trading_env, state, fresh, made):
    assert kinds(list(made().get_state().items())) == kinds(state)
