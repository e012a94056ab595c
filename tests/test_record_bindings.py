"""The record classes as the interpreter sees them: references the cycle collector
finds, arguments bound like a def's, foreign and half-made objects refused."""
import gc
import inspect
import weakref

import pytest

from orbisk.mod.stock.decider.commission import BaseCommission, FutureCommission, StockCommission
from orbisk.mod.stock.decider.tax import FutureTax, StockTax
from orbisk.mod.stock.order import LimitOrder, MarketOrder, Order
from orbisk.mod.stock.position_model.equity_holding import EquityHolding
from orbisk.mod.stock.trade import Trade
from pellix.const import POSITION_EFFECT, SIDE
from trading_env import trading_env  # noqa: F401  (fixture)

STOCK = "000001.XSHE"


def new_order():
    return Order.__from_create__(STOCK, 100, SIDE.BUY, None, POSITION_EFFECT.OPEN)


def new_trade():
    return Trade.__from_create__(1, 10.5, 100, SIDE.BUY, POSITION_EFFECT.OPEN, STOCK)


def self_cycle(obj, field):
    """Stores `obj` in its own `field` (directly, or inside a list for dict-like fields)."""
    box = [obj]
    setattr(obj, field, box)
    return obj


@pytest.mark.parametrize("make, field", [
    (new_order, "_message"),
    (new_trade, "_tax"),
    (lambda: LimitOrder(10), "limit_price"),
    (lambda: StockCommission(1), "cal_styles"),
    (lambda: FutureCommission(1), "hedge_type"),
    (lambda: StockTax(), "rate"),
    (lambda: FutureTax(), "rate"),
    (lambda: EquityHolding(STOCK), "_env"),
    (lambda: EquityHolding(STOCK), "_position_days"),
], ids=["order", "trade", "limit", "stock-commission", "future-commission", "stock-tax",
        "future-tax", "holding-env", "holding-days"])
def test_cycles_through_fields_are_collected(trading_env, make, field):
    gc.collect()
    ref = weakref.ref(self_cycle(make(), field))
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("call", [
    lambda o, t: o.fill(t),
    lambda o, t: o.fill(trade=t),
    lambda o, t: Order.fill(o, t),
])
def test_methods_bind_like_defs(trading_env, call):
    o, t = new_order(), new_trade()
    call(o, t)
    assert o.filled_quantity == 100


@pytest.mark.parametrize("call, message", [
    (lambda o, t: o.fill(), "missing required argument 'trade'"),
    (lambda o, t: o.fill(t, t), "takes 1 positional argument but 2 were given"),
    (lambda o, t: o.fill(t, trade=t), "multiple values for argument 'trade'"),
    (lambda o, t: o.fill(deal=t), "unexpected keyword argument 'deal'"),
    (lambda o, t: o.is_final(1), "takes 0 positional arguments"),
    (lambda o, t: Order.fill(t, t), "'fill' .*Order'.*Trade'"),
    (lambda o, t: Order.quantity.fget(t), "Order' object is required, not .*Trade'"),
])
def test_bad_calls_raise_type_error(trading_env, call, message):
    o, t = new_order(), new_trade()
    with pytest.raises(TypeError, match=message):
        call(o, t)
    assert o.filled_quantity == 0


@pytest.mark.parametrize("read", [
    lambda bare: bare.quantity, lambda bare: bare._quantity, lambda bare: bare.fill(None),
    lambda bare: setattr(bare, "_quantity", 1), lambda bare: bare.is_final(),
])
def test_records_made_by_new_alone_are_refused(read):
    bare = Order.__new__(Order)
    with pytest.raises((AttributeError, TypeError)):
        read(bare)


@pytest.mark.parametrize("cls, args", [(Trade, ()), (Order, ())])
def test_deleting_a_field_is_refused(trading_env, cls, args):
    record = new_order() if cls is Order else new_trade()
    with pytest.raises(AttributeError):
        del record._order_book_id
    assert record.order_book_id == STOCK


def test_positions_hold_no_dictionary_until_one_is_needed(trading_env):
    h = EquityHolding(STOCK)
    assert vars(h) == {} and h._order_book_id == STOCK
    h.note = "kept"
    assert vars(h) == {"note": "kept"}
    del h._position_days
    with pytest.raises(AttributeError):
        h._position_days


def test_engine_shaped_cycle_is_collected():
    """environment -> portfolio -> positions -> holding -> environment."""
    from types import SimpleNamespace
    from pellix.environment import Environment
    from trading_env import make_env
    gc.collect()
    env = make_env()
    holding = EquityHolding(STOCK)
    env.portfolio = SimpleNamespace(positions={STOCK: holding})
    assert holding._env is env
    refs = [weakref.ref(env), weakref.ref(holding)]
    Environment._env = None
    del env, holding
    gc.collect()
    assert [r() for r in refs] == [None, None]


def price_readers():
    """Each compiled reader of a trade's last_price, with what it makes of 10.5."""
    return [
        ("order fill", lambda t: (lambda o: (o.fill(t), o.avg_price)[1])(new_order())),
        ("position", lambda t: (lambda h: (h.apply_trade(t), h.avg_price)[1])(EquityHolding(STOCK))),
        ("commission", lambda t: StockCommission(1, min_commission=0).get_commission(t) / 100 / 0.00025),
        ("tax", lambda t: StockTax(rate=1).cal_tax(STOCK, t.last_price, 1, SIDE.SELL)),
    ]


@pytest.mark.parametrize("index", range(4))
def test_readers_of_trades_honour_subclasses_and_replaced_properties(trading_env, monkeypatch, index):
    name, read = price_readers()[index]

    class FixedPrice(Trade):
        @property
        def last_price(self):
            return 8.0

    assert read(new_trade()) == pytest.approx(10.5), name  # the compiled property, read again below
    fixed = FixedPrice.__from_create__(1, 10.5, 100, SIDE.BUY, POSITION_EFFECT.OPEN, STOCK)
    assert read(fixed) == pytest.approx(8.0), name
    assert read(new_trade()) == pytest.approx(10.5), name
    monkeypatch.setattr(Trade, "last_price", property(lambda self: 4.0))
    assert read(new_trade()) == pytest.approx(4.0), name


@pytest.mark.parametrize("read", [
    lambda holding: new_order()._calendar_dt,
    lambda holding: new_trade()._calendar_dt,
    lambda holding: holding.datetime,
])
def test_a_replaced_get_instance_takes_effect_at_once(trading_env, monkeypatch, read):
    import datetime as dt
    from types import SimpleNamespace

    from pellix.environment import Environment

    holding = EquityHolding(STOCK)
    assert read(holding) == trading_env.calendar_dt
    later = dt.datetime(2030, 1, 2, 9, 31)
    other = SimpleNamespace(calendar_dt=later, trading_dt=later)
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: other))
    assert read(holding) == later


def test_a_replaced_environment_global_takes_effect_at_once(trading_env, monkeypatch):
    from types import SimpleNamespace

    import orbisk.mod.stock.position_model.equity_holding as holding_module
    from pellix.environment import Environment

    class Replacement(Environment):
        @classmethod
        def get_instance(cls):
            return SimpleNamespace(calendar_dt="replaced")

    holding = EquityHolding(STOCK)
    assert holding.datetime == trading_env.calendar_dt
    monkeypatch.setattr(holding_module, "Environment", Replacement)
    assert holding.datetime == "replaced"


@pytest.mark.parametrize("cls, method, make", [
    (Order, "order_id_gen", lambda: new_order().order_id),
    (Trade, "trade_id_gen", lambda: new_trade().exec_id),
])
def test_a_replaced_id_source_is_used_at_once(trading_env, monkeypatch, cls, method, make):
    make()
    monkeypatch.setattr(cls, method, classmethod(lambda c: "replaced"))
    assert make() == "replaced"


@pytest.mark.parametrize("style, is_limit", [
    (MarketOrder(), False), (LimitOrder(10), True),
    (type("Subclassed", (LimitOrder,), {})(10), True),
    (type("Posing", (), {"__class__": LimitOrder, "get_limit_price": lambda self: 3.0})(), True),
])
def test_order_styles_are_told_apart_as_isinstance_does(trading_env, style, is_limit):
    o = Order.__from_create__(STOCK, 100, SIDE.BUY, style, POSITION_EFFECT.OPEN)
    assert (o.type.name == "LIMIT") is is_limit


def test_positions_read_replaced_side_and_instrument_kinds_at_once(trading_env, monkeypatch):
    import enum

    import orbisk.mod.stock.position_model.equity_holding as holding_module

    def bought(h):
        before = h.quantity
        h.apply_trade(new_trade())  # a buy of 100 shares
        return h.quantity - before, h.sellable

    h = EquityHolding(STOCK)
    assert bought(h) == (100, 0)                      # bought today: locked until settlement
    Flipped = enum.Enum("SIDE", {"BUY": "SELL", "SELL": "BUY"})
    plain = type("SIDE", (), {"BUY": SIDE.SELL, "SELL": SIDE.BUY})
    monkeypatch.setattr(holding_module, "SIDE", plain)
    assert bought(h)[0] == -100                       # taken as a sale now
    plain.BUY = SIDE.BUY
    assert bought(h)[0] == 100                        # the class changed: read again
    monkeypatch.setattr(holding_module, "SIDE", Flipped)
    with pytest.raises(ValueError, match="^side must be"):
        bought(h)                                     # an enumeration with no SIDE.BUY nor SIDE.SELL
    monkeypatch.undo()
    kinds = type("INSTRUMENT_TYPE", (), {"CBOND": type("Kind", (), {"value": h._instrument.type})})
    monkeypatch.setattr(holding_module, "INSTRUMENT_TYPE", kinds)
    h = EquityHolding(STOCK)
    assert bought(h) == (100, 100)                    # the stock is taken as a T+0 bond


@pytest.mark.parametrize("fn, defaults", [
    (Order.mark_cancelled, {"user_warn": True}),
    (Trade.__from_create__, {"commission": 0.0, "tax": 0.0, "trade_id": None, "close_today_amount": 0,
                             "frozen_price": 0}),
    (BaseCommission.get_symbol_cal_style, {"symbol": "default"}),
    (StockCommission, {"min_commission": 5.0}),
    (FutureCommission, {"hedge_type": None}),
    (StockTax, {"rate": None}),
    (FutureTax, {"rate": 0}),
    (EquityHolding.update_last_price, {"event": None}),
], ids=["mark_cancelled", "trade", "cal_style", "stock-commission", "future-commission", "stock-tax",
        "future-tax", "update_last_price"])
def test_signatures_show_the_defaults_a_left_out_argument_takes(fn, defaults):
    shown = {name: p.default for name, p in inspect.signature(fn).parameters.items()
             if p.default is not inspect.Parameter.empty}
    assert shown == defaults
    assert [type(v) for v in shown.values()] == [type(v) for v in defaults.values()]


def test_left_out_trade_costs_are_the_shown_defaults(trading_env):
    left_out = new_trade()
    given = Trade.__from_create__(1, 10.5, 100, SIDE.BUY, POSITION_EFFECT.OPEN, STOCK, 0.0, 0.0, None, 0, 0)
    for name in ("commission", "tax", "close_today_amount", "frozen_price"):
        assert (getattr(left_out, name), type(getattr(left_out, name))) == \
            (getattr(given, name), type(getattr(given, name))), name
    assert given.exec_id == left_out.exec_id + 1
