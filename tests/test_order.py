"""The order record: creation, order styles, fills, status changes, state and text form."""
import datetime as dt
import itertools
import logging

import pytest

from orbisk.mod.stock.decider.commission import StockCommission
from orbisk.mod.stock.decider.tax import StockTax
from orbisk.mod.stock.order import LimitOrder, MarketOrder, Order, OrderStyle, cal_style
from orbisk.mod.stock.trade import Trade
from pellix.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from pellix.utils.repr import properties
from trading_env import WHEN, kept_class_attr, trading_env  # noqa: F401  (fixture)

STOCK = "000001.XSHE"
LATER = dt.datetime(2024, 3, 5, 14, 2)


def new_order(quantity=300, side=SIDE.BUY, style=None, effect=None):
    return Order.__from_create__(STOCK, quantity, side, style, effect)


def fill_trade(order, quantity, price, commission=0.0, tax=0.0, when=None):
    trade = Trade.__from_create__(order.order_id, price, quantity, order.side, None, STOCK,
                                  commission=commission, tax=tax)
    if when is not None:
        trade._trading_dt = when
    return trade


@pytest.fixture
def user_log(caplog):
    caplog.set_level(logging.WARNING, logger="pellix.user_system_log")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "pellix.user_system_log"]


# --------------------------------------------------------------------------- creation

@pytest.mark.parametrize("style", [MarketOrder(), None, object()], ids=["market", "none", "other"])
def test_create_market_order(trading_env, style):
    o = Order.__from_create__(STOCK, 300, SIDE.SELL, style, None)
    assert o.type == ORDER_TYPE.MARKET and o.status == ORDER_STATUS.PENDING_NEW
    assert o.frozen_price == 0.0 and type(o.frozen_price) is float
    assert o.limit_price == 0 and type(o.limit_price) is int
    assert o.message == ""
    for value in (o.filled_quantity, o.avg_price, o.transaction_cost):
        assert value == 0 and type(value) is int
    assert (o.created, o.datetime) == (WHEN, WHEN)
    assert (o.order_book_id, o.symbol, o.quantity, o.amount, o.unfilled_quantity) == (
        STOCK, STOCK, 300, 300, 300)
    assert o.side is o.order_type is SIDE.SELL and o.offset_flag is None
    assert o.secondary_order_id is None and not hasattr(o, "position_effect")


def test_create_limit_order_follows_frozen_price(trading_env):
    o = Order.__from_create__("RB2405", 2, SIDE.BUY, LimitOrder(10), POSITION_EFFECT.OPEN)
    assert o.type == ORDER_TYPE.LIMIT and o.offset_flag is POSITION_EFFECT.OPEN
    assert o.frozen_price == o.limit_price == 10.0 and type(o.limit_price) is float
    o.set_frozen_price(12.5)
    assert o.frozen_price == o.limit_price == 12.5


def test_create_on_a_subclass_makes_the_subclass(trading_env):
    class MyOrder(Order):
        pass
    assert type(MyOrder.__from_create__(STOCK, 1, SIDE.BUY, None, None)) is MyOrder


def test_create_without_environment_fails():
    with pytest.raises(AttributeError):
        new_order()


def test_property_docstrings():
    assert Order.order_id.__doc__ == "[int] 唯一标识订单的id"
    assert Order.offset_flag.__doc__ == "[POSITION_EFFECT] 订单开平（期货专用）"
    assert Order.limit_price.__doc__ == "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义"
    assert not Order.quantity.__doc__ and not Order.side.__doc__


# --------------------------------------------------------------------------- ids

@pytest.fixture
def restore_id_gen():
    with kept_class_attr(Order, "_order_id_gen"):
        yield


def test_first_order_creates_the_id_iterator(trading_env, restore_id_gen):
    if "_order_id_gen" in Order.__dict__:
        del Order._order_id_gen
    first, second = new_order(), new_order()
    assert "_order_id_gen" in Order.__dict__
    assert second.order_id == first.order_id + 1


def test_ids_come_from_the_class_iterator_and_a_spent_one_is_replaced(trading_env, restore_id_gen):
    Order._order_id_gen = iter([7])
    assert new_order().order_id == 7
    fresh = new_order().order_id          # the spent iterator gave way to a new one from id_gen
    assert fresh != 7 and new_order().order_id == fresh + 1


def test_subclass_shares_the_base_iterator_until_it_needs_its_own(trading_env, restore_id_gen):
    class MyOrder(Order):
        pass
    Order._order_id_gen = itertools.count(100)
    assert [MyOrder.__from_create__(STOCK, 1, SIDE.BUY, None, None).order_id, new_order().order_id] \
        == [100, 101]
    Order._order_id_gen = iter([])
    MyOrder.__from_create__(STOCK, 1, SIDE.BUY, None, None)
    assert "_order_id_gen" in MyOrder.__dict__


# --------------------------------------------------------------------------- fills

def test_two_fills_average_the_price_and_add_the_costs(trading_env):
    o = new_order()
    o.active()
    o.fill(fill_trade(o, 100, 10.0, commission=5, when=LATER))
    assert (o.filled_quantity, o.unfilled_quantity, o.status) == (100, 200, ORDER_STATUS.ACTIVE)
    assert o.datetime == LATER and o.created == WHEN
    o.fill(fill_trade(o, 200, 10.3, commission=5.15))
    assert o.filled_quantity == o.filled_amount == 300
    assert o.avg_price == 10.2 and o.transaction_cost == 10.15
    assert o.status == ORDER_STATUS.FILLED and o.is_final()


@pytest.mark.parametrize("start", [None, "active", "cancelled"])
def test_a_fill_of_the_whole_quantity_fills_whatever_the_status(trading_env, start):
    o = new_order(quantity=100)
    if start == "active":
        o.active()
    elif start == "cancelled":
        o.mark_cancelled("gone", user_warn=False)
    o.fill(fill_trade(o, 100, 9.5, commission=5.0, tax=0.95))
    assert o.status == ORDER_STATUS.FILLED
    assert (o.avg_price, o.transaction_cost) == (9.5, 5.95)


def test_a_partial_fill_keeps_the_status(trading_env):
    o = new_order()
    o.fill(fill_trade(o, 100, 10.0))
    assert o.status == ORDER_STATUS.PENDING_NEW and o.unfilled_quantity == 200


@pytest.mark.parametrize("prefilled, quantity, price, exc, args", [
    (50, 251, 10.0, AssertionError, ()),   # over-fill: no message
    (0, 0, 10.0, AssertionError, None),    # nothing filled yet: no average price
    (50, 0, 10.0, AssertionError, None),
    (50, -100, 10.0, AssertionError, None),
    (50, float("nan"), 10.0, AssertionError, None),
    (50, 100, None, TypeError, None),      # a price that cannot be averaged
])
def test_a_refused_fill_leaves_the_order_exactly_as_it_was(trading_env, prefilled, quantity,
                                                          price, exc, args):
    o = new_order()
    if prefilled:
        o.fill(fill_trade(o, prefilled, 10.0, commission=5.0))
    before = o.get_state()
    with pytest.raises(exc) as info:
        o.fill(fill_trade(o, quantity, price, commission=5.0, when=LATER))
    if args is not None:
        assert info.value.args == args
    assert o.get_state() == before


def test_refused_over_fill_after_partial_fill(trading_env):
    o = new_order(quantity=300)
    o.fill(fill_trade(o, 200, 10.0))
    with pytest.raises(AssertionError):
        o.fill(fill_trade(o, 101, 10.0))
    assert o.filled_quantity == 200 and o.datetime == WHEN


def test_fees_priced_by_the_deciders_reach_the_order(trading_env):
    o = new_order(quantity=1000, side=SIDE.SELL)
    trade = fill_trade(o, 1000, 10.5)
    commission = StockCommission(multiplier=1).get_commission(trade)
    tax = StockTax().get_tax(trade)
    o.fill(fill_trade(o, 1000, 10.5, commission=commission, tax=tax))
    assert (commission, tax) == (5.0, pytest.approx(10.5))   # 2.625 is below the minimum
    assert o.transaction_cost == commission + tax


# --------------------------------------------------------------------------- statuses

@pytest.mark.parametrize("start, op, status, message, logged", [
    ("new", lambda o: o.active(), ORDER_STATUS.ACTIVE, "", []),
    ("cancelled", lambda o: o.active(), ORDER_STATUS.ACTIVE, "first", []),
    ("new", lambda o: o.set_pending_cancel(), ORDER_STATUS.PENDING_CANCEL, "", []),
    ("pending_cancel", lambda o: o.set_pending_cancel(), ORDER_STATUS.PENDING_CANCEL, "", []),
    ("filled", lambda o: o.set_pending_cancel(), ORDER_STATUS.FILLED, "", []),
    ("active", lambda o: o.mark_rejected("no cash"), ORDER_STATUS.REJECTED, "no cash",
     ["no cash"]),
    ("pending_cancel", lambda o: o.mark_cancelled("by user"), ORDER_STATUS.CANCELLED, "by user",
     ["by user"]),
    ("active", lambda o: o.mark_cancelled("quiet", user_warn=False), ORDER_STATUS.CANCELLED,
     "quiet", []),
    ("filled", lambda o: o.mark_rejected("late"), ORDER_STATUS.FILLED, "", []),
    ("filled", lambda o: o.mark_cancelled("late"), ORDER_STATUS.FILLED, "", []),
    ("rejected", lambda o: o.mark_cancelled("again"), ORDER_STATUS.REJECTED, "first", []),
])
def test_status_changes(trading_env, user_log, start, op, status, message, logged):
    o = new_order(quantity=100)
    if start == "cancelled":
        o.mark_cancelled("first", user_warn=False)
    elif start == "active":
        o.active()
    elif start == "pending_cancel":
        o.set_pending_cancel()
    elif start == "filled":
        o.fill(fill_trade(o, 100, 10.0))
    elif start == "rejected":
        o.mark_rejected("first")
    logged_before = len(user_log())
    op(o)
    assert (o.status, o.message) == (status, message)
    assert user_log()[logged_before:] == logged
    assert o.is_active() is (status == ORDER_STATUS.ACTIVE)


def test_a_bare_order_counts_as_final(user_log):
    o = Order()
    assert o.is_final() and not o.is_active()
    o.mark_rejected("x")
    o.mark_cancelled("y")
    o.set_pending_cancel()
    assert o.status is None and o.message is None and user_log() == []


def test_secondary_order_id_is_stored_as_text(trading_env):
    o = new_order()
    o.set_secondary_order_id(12345)
    assert o.secondary_order_id == "12345"


# --------------------------------------------------------------------------- state

def test_state_round_trip_restores_members_by_name(trading_env):
    o = Order.__from_create__("RB2405", 4, SIDE.SELL, LimitOrder(3500), POSITION_EFFECT.CLOSE_TODAY)
    o.set_secondary_order_id("B-77")
    o.fill(fill_trade(o, 1, 3499.0, commission=1.05))
    state = o.get_state()
    assert list(state) == ["order_id", "secondary_order_id", "calendar_dt", "trading_dt",
                           "order_book_id", "quantity", "side", "position_effect", "message",
                           "filled_quantity", "status", "frozen_price", "type",
                           "transaction_cost", "avg_price"]
    assert (state["side"], state["position_effect"], state["status"], state["type"]) == (
        "SELL", "CLOSE_TODAY", "PENDING_NEW", "LIMIT")
    assert state["calendar_dt"] == WHEN       # kept as a date-time, not text
    restored = Order()
    restored.set_state(state)
    assert restored.get_state() == state
    assert restored.side is SIDE.SELL and restored.offset_flag is POSITION_EFFECT.CLOSE_TODAY
    assert restored.status is ORDER_STATUS.PENDING_NEW and restored.type is ORDER_TYPE.LIMIT


def test_state_restores_the_package_only_close_only_today(trading_env):
    from orbisk.mod.stock.utils.const import POSITION_EFFECT as PACKAGE_EFFECT
    o = Order.__from_create__("RB2405", 1, SIDE.SELL, None, PACKAGE_EFFECT.CLOSE_ONLY_TODAY)
    state = o.get_state()
    assert state["position_effect"] == "CLOSE_ONLY_TODAY"
    restored = Order()
    restored.set_state(state)
    assert restored.offset_flag == PACKAGE_EFFECT.CLOSE_ONLY_TODAY


def test_state_without_position_effect(trading_env):
    state = new_order().get_state()
    assert state["position_effect"] is None
    restored = Order()
    restored.set_state(state)
    assert restored.offset_flag is None


def test_set_state_keeps_the_secondary_id_when_the_key_is_absent(trading_env):
    o = new_order()
    o.set_secondary_order_id("S-1")
    state = new_order().get_state()
    del state["secondary_order_id"]
    o.set_state(state)
    assert o.secondary_order_id == "S-1" and o.order_id == state["order_id"]


@pytest.mark.parametrize("change", [
    lambda s: s.pop("message"),
    lambda s: s.update(status="DONE"),
    lambda s: s.update(position_effect="SIDEWAYS"),
])
def test_set_state_rejects_missing_keys_and_unknown_names(trading_env, change):
    state = new_order().get_state()
    change(state)
    with pytest.raises(KeyError):
        Order().set_state(state)
    # ... and changes nothing of the order it was asked to restore
    o = new_order(quantity=7)
    before = o.get_state()
    with pytest.raises(KeyError):
        o.set_state(state)
    assert o.get_state() == before


def test_get_state_of_a_bare_order_fails():
    with pytest.raises(AttributeError):
        Order().get_state()


def test_enum_helpers():
    assert Order._enum_to_str(SIDE.SELL) == "SELL"
    assert Order._str_to_enum(ORDER_STATUS, "FILLED") is ORDER_STATUS.FILLED
    with pytest.raises(KeyError):
        Order._str_to_enum(ORDER_STATUS, "filled")


# --------------------------------------------------------------------------- text forms

@pytest.mark.parametrize("side, shown", [(SIDE.SELL, "SHORT"), (SIDE.BUY, "LONG")])
def test_text_form(trading_env, side, shown):
    o = Order.__from_create__("RB2405", 2, side, LimitOrder(3500), POSITION_EFFECT.OPEN)
    text = repr(o)
    assert text.startswith("Order({") and text.endswith("})")
    shown_dict = eval(text[len("Order("):-1], {"datetime": dt, "ORDER_TYPE": ORDER_TYPE,
                                               "ORDER_STATUS": ORDER_STATUS})
    assert list(shown_dict.items()) == [
        ("order_id", o.order_id), ("symbol", "RB2405"), ("created", WHEN),
        ("order_type", shown), ("limit_price", 3500.0), ("amount", 2), ("filled_amount", 0),
        ("type", ORDER_TYPE.LIMIT), ("transaction_cost", 0), ("avg_price", 0),
        ("status", ORDER_STATUS.PENDING_NEW), ("datetime", WHEN), ("offset_flag", "OPEN")]


def test_text_form_of_a_bare_order_does_not_fail():
    assert "'order_type': 'LONG'" in repr(Order())


def test_simple_object_is_the_engine_view(trading_env):
    o = new_order()
    view = o.__simple_object__()
    assert view == properties(o) and view["unfilled_quantity"] == 300


# --------------------------------------------------------------------------- order styles

def test_cal_style_without_price_or_style_makes_a_new_market_style():
    a, b = cal_style(None, None), cal_style(price=None, style=None)
    assert isinstance(a, MarketOrder) and a is not b


@pytest.mark.parametrize("price, limit", [(10, 10.0), ("10.5", 10.5), (0, 0.0), (9.75, 9.75)])
def test_cal_style_with_a_price_makes_a_limit_style(price, limit):
    style = cal_style(price, None)
    assert type(style) is LimitOrder and style.limit_price == limit
    assert type(style.limit_price) is float and style.get_limit_price() == limit


@pytest.mark.parametrize("price, style", [
    (10, MarketOrder()), (None, LimitOrder(9)), (10, LimitOrder(9)), (None, OrderStyle()),
])
def test_cal_style_returns_a_given_style_unchanged(price, style):
    assert cal_style(price, style) is style


def test_cal_style_takes_a_style_given_as_price():
    style = LimitOrder(9)
    assert cal_style(style, None) is style


def test_cal_style_refuses_a_style_of_another_kind():
    with pytest.raises(RuntimeError) as info:
        cal_style(10, "LIMIT")
    assert info.value.args == () and str(info.value) == ""


@pytest.mark.parametrize("price, exc", [("ten", ValueError), ([10], TypeError)])
def test_limit_price_that_is_no_number(price, exc):
    with pytest.raises(exc):
        cal_style(price, None)
    with pytest.raises(exc):
        LimitOrder(price)


@pytest.mark.parametrize("value", [7, "7.5", None])
def test_limit_price_is_a_plain_attribute(value):
    style = LimitOrder(5)
    style.limit_price = value
    assert style.get_limit_price() is value and repr(style) == repr(ORDER_TYPE.LIMIT)


@pytest.mark.parametrize("call", [
    lambda t: Order.fill(object(), t),
    lambda t: Order.fill(MarketOrder(), t),
])
def test_fill_called_on_another_object(trading_env, call):
    with pytest.raises(TypeError, match="Order"):
        call(fill_trade(new_order(), 1, 10.0))


def test_style_operations_and_text_forms():
    assert MarketOrder().get_limit_price() is None
    with pytest.raises(NotImplementedError) as info:
        OrderStyle().get_limit_price()
    assert info.value.args == ()
    assert repr(MarketOrder()) == repr(ORDER_TYPE.MARKET)
    assert repr(LimitOrder(10)) == repr(ORDER_TYPE.LIMIT)
    assert isinstance(LimitOrder(1), OrderStyle) and isinstance(MarketOrder(), OrderStyle)
